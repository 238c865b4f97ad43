// The call frame of every export on a connected reader, whichever side runs
// the operations: the core's frame pins the reader and checks the process's
// own state for it (core/call_frame.h); the session is the daemon's when the
// reader is one of the daemon's.
#pragma once

#include <cstdint>
#include <memory>

#include "client/reader_choice.h"
#include "core/call_frame.h"

namespace td {

class ReaderFrame {
  public:
    explicit ReaderFrame(int32_t deviceId) : frame_(deviceId) {
        if (frame_.code() == TD_OK) daemonSession_ = DaemonSessionFor(frame_.pinned());
    }
    ReaderFrame(const ReaderFrame&) = delete;
    ReaderFrame& operator=(const ReaderFrame&) = delete;

    ErrorCode code() const { return frame_.code(); }
    ReaderSession& session() { return daemonSession_ ? *daemonSession_ : frame_.session(); }
    const CallerContext& caller() const { return frame_.caller(); }
    RememberedKey& rememberedKey() { return frame_.rememberedKey(); }

  private:
    DeviceFrame frame_;
    std::shared_ptr<ReaderSession> daemonSession_;
};

}  // namespace td
