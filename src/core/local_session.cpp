// The seam's local implementation: each operation is the core's own, run on
// the pinned reader with the caller's context.
#include "core/local_session.h"

#include <cstring>

#include "core/bootloader_control.h"
#include "core/discovery.h"
#include "core/eeprom.h"
#include "core/error_model.h"
#include "core/event_mode.h"
#include "core/key_geometry.h"
#include "core/key_identity.h"
#include "core/pages.h"
#include "core/program_memory.h"
#include "core/registry.h"
#include "core/serial_number.h"
#include "core/settings.h"
#include "support/immortal.h"

namespace td {

// The "td::" in front is needed here and in the methods below that share their name with a core
// function: without it the lookup stops at the member itself, whose parameters do not match. The
// core clears keyPresent in both outputs before it sends anything, so a failed query does not
// leave an old key reported as present.
ErrorCode LocalSession::QueryKey(const CallerContext& caller, RememberedKey& remembered, KeyIdentity& identity) {
    return td::QueryKey(reader(), caller, remembered, identity);
}

// Page size and error code share the one return value, so a caller has to rule out TD_ERR_NO_KEY
// and 0 before it calculates with the result.
int32_t LocalSession::KeyPageSize(const CallerContext& caller, RememberedKey& remembered) {
    return td::KeyPageSize(reader(), caller, remembered);
}

int32_t LocalSession::KeyPageCount(const CallerContext& caller, RememberedKey& remembered) {
    return td::KeyPageCount(reader(), caller, remembered);
}

// Pages count from 0, so a key with 128 pages takes 0 to 127. The core queries the key twice, for
// the count and then for the size, and checks the page before the buffer: with 64-byte pages a
// size of 63 gives TD_ERR_BUFFER_TOO_SMALL before any read command goes out.
ErrorCode LocalSession::ReadKeyPage(const CallerContext& caller, RememberedKey& remembered, int32_t page,
                                    uint8_t* buffer, int32_t size) {
    return td::ReadKeyPage(reader(), caller, remembered, page, buffer, size);
}

// `size` must be a multiple of the page size and may exceed what is written: with 32-byte pages,
// 96 bytes and a pageCount of 2, the first 64 bytes are sent and the rest is ignored. An error in
// the middle of the run does not take back pages already sent.
ErrorCode LocalSession::WriteKeyPages(const CallerContext& caller, RememberedKey& remembered, int32_t pageCount,
                                      const uint8_t* data, int32_t size) {
    return td::WriteKeyPages(reader(), caller, remembered, pageCount, data, size);
}

ErrorCode LocalSession::SetEventMode(const CallerContext& caller, bool enable, bool startThread,
                                     KeyEventCallback keyCallback, EventEndCallback endCallback) {
    // Hands over the optional itself, not reader(), because event mode lets go of the pin. Once it
    // is empty, reader() has nothing to dereference, so no other operation of this session may
    // follow.
    return td::SetEventMode(pinned_, caller, enable, startThread, keyCallback, endCallback);
}

ErrorCode LocalSession::SetLed(const CallerContext& caller, int32_t color) {
    return td::SetLed(reader(), caller, color);
}

// Only the phrase that matches the switch counts.
ErrorCode LocalSession::SetSettingMode(const CallerContext& caller, bool on) {
    return on ? ConfirmedCommand(reader(), caller, "ems", "OK Config Mode on")
              : ConfirmedCommand(reader(), caller, "eml", "OK Config Mode off");
}

ErrorCode LocalSession::DeactivateTimeout(const CallerContext& caller) {
    return ConfirmedCommand(reader(), caller, "sto", "Timeout OFF");
}

ErrorCode LocalSession::ReadFirmwareVersion(const CallerContext& caller, char* version) {
    return td::ReadFirmwareVersion(reader(), caller, version);
}

ErrorCode LocalSession::ReadSerialNumber(const CallerContext& caller, char* serial) {
    // The core leaves the number in the reader's record, not in a buffer. The copy below runs
    // whatever the result is, so after a failed read `serial` gets what the record then holds; a
    // null `serial` asks for the result alone.
    const ErrorCode result = td::ReadSerialNumber(reader(), caller);
    if (serial != nullptr) {
        // The text and zeros behind it: bytes an earlier, longer number left
        // in the field never reach the caller.
        const DeviceListEntry entry = EntryOf(reader().record());
        // strncpy always writes kSerialBufferMin bytes, so the caller's buffer needs that much
        // room, and equal sizes keep the read inside the entry.
        static_assert(sizeof entry.serialNumber == kSerialBufferMin);
        std::strncpy(serial, entry.serialNumber, kSerialBufferMin);
    }
    return result;
}

ErrorCode LocalSession::ReadEeprom(const CallerContext& caller, uint8_t* data) {
    return td::ReadEeprom(reader(), caller, data);
}

ErrorCode LocalSession::WriteEeprom(const CallerContext& caller, const uint8_t* data) {
    return td::WriteEeprom(reader(), caller, data);
}

ErrorCode LocalSession::DeleteEeprom(const CallerContext& caller, const char* password) {
    return td::DeleteEeprom(reader(), caller, password);
}

ErrorCode LocalSession::ReadBootloaderVersion(const CallerContext& caller, char* version) {
    return CopyBootloaderVersion(reader(), caller, version);
}

ErrorCode LocalSession::SetSoftwareUpdateFlag(const CallerContext& caller) {
    return td::SetSoftwareUpdateFlag(reader(), caller);
}

ErrorCode LocalSession::ResetReader(const CallerContext& /*caller*/) {
    return td::ResetReader(reader());  // a frame written as it stands: nothing is monitored
}

ErrorCode LocalSession::DeleteProgramMemory(const CallerContext& caller, const uint8_t* address) {
    return td::DeleteProgramMemory(reader(), caller, address);
}

ErrorCode LocalSession::WriteProgramMemory(const CallerContext& caller, const uint8_t* address, const uint8_t* data,
                                           int32_t size) {
    return td::WriteProgramMemory(reader(), caller, address, data, size);
}

ErrorCode LocalSession::ReadProgramMemory(const CallerContext& caller, const uint8_t* address, uint8_t* buffer,
                                          int32_t count) {
    return td::ReadProgramMemory(reader(), caller, address, buffer, count);
}

namespace {

// Connect and disconnect run no call frame: they pin the record themselves.
class LocalBackend final : public ReaderBackend {
  public:
    void Enumerate() override { ScanDevices(); }

    // The pin is held until the return, so it covers the whole connect. Without a pin, the code
    // PinById was given to fill is the result.
    ErrorCode Open(int32_t deviceId) override {
        ErrorCode code = TD_OK;
        auto reader = PinById(deviceId, code);
        return reader ? ConnectRecord(*reader) : code;
    }

    ErrorCode Close(int32_t deviceId) override {
        ErrorCode code = TD_OK;
        auto reader = PinById(deviceId, code);
        return reader ? DisconnectRecord(*reader) : code;
    }
};

}  // namespace

// One object serves all callers, as the backend has no fields of its own, and it is never
// destroyed, so the reference stays usable during teardown.
ReaderBackend& LocalReaders() {
    return Immortal<LocalBackend>();
}

}  // namespace td
