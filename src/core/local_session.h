// The seam's local implementation: the operations run in this process, on a
// reader the call frame has pinned, by the core's operation code.
#pragma once

#include <optional>

#include "core/device_record.h"
#include "protocol/reader_session.h"

namespace td {

// The operations on one pinned reader. Lives in its call frame, beside the
// pin it works on; event mode lets go of the pin (ReaderSession::SetEventMode).
class LocalSession final : public ReaderSession {
  public:
    explicit LocalSession(std::optional<PinnedReader>& pinned) : pinned_(pinned) {}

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
    PinnedReader& reader() { return *pinned_; }

    std::optional<PinnedReader>& pinned_;
};

// The readers of this machine, found, opened and closed by this process.
ReaderBackend& LocalReaders();

}  // namespace td
