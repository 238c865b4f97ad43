// The seam's implementation for a reader of the daemon's: each operation is
// one request to the daemon, which runs the core's operation on its reader
// with this process's settings of the call, and its reply.
#pragma once

#include <optional>

#include "client/daemon_readers.h"
#include "core/device_record.h"
#include "protocol/reader_session.h"

namespace td::client {

class RemoteSession final : public ReaderSession {
  public:
    RemoteSession(DaemonReaders& readers, std::optional<PinnedReader>& pinned) : readers_(readers), pinned_(pinned) {}

    ErrorCode QueryKey(const CallerContext& caller, RememberedKey& remembered, KeyIdentity& identity) override;
    int32_t KeyPageSize(const CallerContext& caller, RememberedKey& remembered) override;
    int32_t KeyPageCount(const CallerContext& caller, RememberedKey& remembered) override;
    ErrorCode ReadKeyPage(const CallerContext& caller, RememberedKey& remembered, int32_t page, uint8_t* buffer,
                          int32_t size) override;
    ErrorCode WriteKeyPages(const CallerContext& caller, RememberedKey& remembered, int32_t pageCount,
                            const uint8_t* data, int32_t size) override;
    ErrorCode SetEventMode(const CallerContext& caller, bool enable, bool startThread, KeyEventCallback keyCallback,
                           EventEndCallback endCallback) override;

    ErrorCode SetLed(const CallerContext& caller, int32_t color) override;
    ErrorCode SetSettingMode(const CallerContext& caller, bool on) override;
    ErrorCode DeactivateTimeout(const CallerContext& caller) override;
    ErrorCode ReadFirmwareVersion(const CallerContext& caller, char* version) override;
    ErrorCode ReadSerialNumber(const CallerContext& caller, char* serial) override;
    ErrorCode ReadEeprom(const CallerContext& caller, uint8_t* data) override;
    ErrorCode WriteEeprom(const CallerContext& caller, const uint8_t* data) override;
    ErrorCode DeleteEeprom(const CallerContext& caller, const char* password) override;

    ErrorCode ReadBootloaderVersion(const CallerContext& caller, char* version) override;
    ErrorCode SetSoftwareUpdateFlag(const CallerContext& caller) override;
    ErrorCode ResetReader(const CallerContext& caller) override;
    ErrorCode DeleteProgramMemory(const CallerContext& caller, const uint8_t* address) override;
    ErrorCode WriteProgramMemory(const CallerContext& caller, const uint8_t* address, const uint8_t* data,
                                 int32_t size) override;
    ErrorCode ReadProgramMemory(const CallerContext& caller, const uint8_t* address, uint8_t* buffer,
                                int32_t count) override;

  private:
    DeviceRecord& record() { return pinned_->record(); }
    wire::ReaderCall CallOf(const CallerContext& caller);
    // Sends the request and gives the reply if it is of type `Reply`, with
    // its result code in `code` (TD_ERR_TIMEOUT: the daemon cannot be
    // reached; TD_ERR_UNKNOWN: a reply of another kind). A code that says the
    // daemon's reader is gone marks the process's record of it lost.
    template <typename Reply>
    std::optional<Reply> Run(const wire::Request& request, const CallerContext& caller, int32_t& code);
    ErrorCode RunForResult(const wire::Request& request, const CallerContext& caller);
    ErrorCode ReadText(wire::MessageType type, const CallerContext& caller, std::string& text);

    DaemonReaders& readers_;
    std::optional<PinnedReader>& pinned_;
};

}  // namespace td::client
