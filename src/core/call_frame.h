// The call frame of every operation on a connected reader: it pins the
// reader and hands the export the seam's session for it, with the caller's
// context.
#pragma once

#include <cstdint>
#include <optional>

#include "core/device_record.h"
#include "core/local_session.h"

namespace td {

// Checks once that a record carries the ID (TD_ERR_DEVICE_NOT_FOUND) and that
// its connection is open (TD_ERR_NOT_CONNECTED), and stores that outcome,
// TD_OK included, as the last error. Then pins the record: takes its
// exchange lock (TD_ERR_BUSY, not stored, when the calling thread holds
// another reader's lock and this one is busy) and checks again under it that
// the record is still registered (TD_ERR_DEVICE_NOT_FOUND: the reader went,
// and its ID may be another reader's by now) and still open
// (TD_ERR_NOT_CONNECTED). Codes found under the lock are not stored.
//
// With code() TD_OK, session() runs the operations on the pinned reader, and
// caller() and rememberedKey() are the process's state for it: where its
// debug mode and monitor are kept (read at each report), and the key the
// reader last named.
class DeviceFrame {
  public:
    explicit DeviceFrame(int32_t deviceId);
    DeviceFrame(const DeviceFrame&) = delete;
    DeviceFrame& operator=(const DeviceFrame&) = delete;

    ErrorCode code() const { return code_; }
    ReaderSession& session() { return session_; }
    const CallerContext& caller() const { return caller_; }
    RememberedKey& rememberedKey() { return reader_->record().rememberedKey; }
    // The pin, held with code() TD_OK; event mode lets go of it inside the call.
    std::optional<PinnedReader>& pinned() { return reader_; }

  private:
    ErrorCode code_ = TD_OK;
    std::optional<PinnedReader> reader_;
    CallerContext caller_;
    LocalSession session_{reader_};
};

}  // namespace td
