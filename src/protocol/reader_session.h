// The seam between the exports and the readers: what touches a physical
// reader, as one interface per pinned reader (ReaderSession) and one for the
// readers of the machine (ReaderBackend). The exports call nothing else to
// reach a reader; the local core implements both today
// (core/local_session.h), and a backend that runs the operations in another
// process implements the same. Declarations only: no I/O, no locks.
//
// What belongs to the calling process stays above the seam (device IDs,
// connection state, the last error, debug mode, the monitor callback, the
// remembered key); each call carries the part of it that acts on the reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tallidor_usb.h"

namespace td {

// The sizes of the sessions' buffers.
constexpr size_t kFirmwareVersionChars = 11;   // the firmware's version text, exactly
constexpr int32_t kSerialBufferMin = 50;       // the serial number: the entry's field, the least a caller gives
constexpr size_t kEepromBytes = 64;            // the EEPROM image
constexpr size_t kBootloaderVersionChars = 3;  // the bootloader's version text, exactly
constexpr int32_t kMaxWriteBytes = 16;         // the most bytes one program-memory write carries

// The caller's settings that act on every report, passed with every
// operation: where the calling process keeps them, read at each report, so a
// change made during a call (from inside the monitor callback, say) holds
// from the next report on. None given: off.
struct CallerContext {
    // Not 0: commands are not written, reads with text count as timed out.
    const std::atomic<int32_t>* debugMode = nullptr;
    // Shown every command report and every report read, inside its transfer.
    const std::atomic<MonitorCallback>* monitor = nullptr;

    bool InDebugMode() const { return debugMode != nullptr && debugMode->load() != 0; }
    MonitorCallback Monitor() const { return monitor != nullptr ? monitor->load() : nullptr; }
};

// The last key the reader named to the calling process; the key-reply parser
// completes a reply that names the same key again from it.
using RememberedKey = std::optional<KeyIdentity>;

// The operations on one reader, pinned for one exported call: its exchange is
// the caller's alone until the call returns. Each mirrors one operation of the
// core; the result is the code the export stores or returns. Buffers are the
// caller's, checked and zeroed by the export before the call.
class ReaderSession {
  public:
    // The key query; `identity` is given the remembered key it leaves.
    virtual ErrorCode QueryKey(const CallerContext& caller, RememberedKey& remembered, KeyIdentity& identity) = 0;
    // Geometry, each from a fresh key query: a page size (TD_ERR_NO_KEY
    // without a key, 0 for an unknown family), a page count (0 for none).
    virtual int32_t KeyPageSize(const CallerContext& caller, RememberedKey& remembered) = 0;
    virtual int32_t KeyPageCount(const CallerContext& caller, RememberedKey& remembered) = 0;
    virtual ErrorCode ReadKeyPage(const CallerContext& caller, RememberedKey& remembered, int32_t page, uint8_t* buffer,
                                  int32_t size) = 0;
    virtual ErrorCode WriteKeyPages(const CallerContext& caller, RememberedKey& remembered, int32_t pageCount,
                                    const uint8_t* data, int32_t size) = 0;
    // Switches event mode and, on with `startThread`, watches the reader with
    // the caller's callbacks. The call's hold on the reader ends inside it,
    // before it waits for a watch it stopped: the session is not used again
    // in the same call.
    virtual ErrorCode SetEventMode(const CallerContext& caller, bool enable, bool startThread,
                                   KeyEventCallback keyCallback, EventEndCallback endCallback) = 0;

    virtual ErrorCode SetLed(const CallerContext& caller, int32_t color) = 0;
    virtual ErrorCode SetSettingMode(const CallerContext& caller, bool on) = 0;
    virtual ErrorCode DeactivateTimeout(const CallerContext& caller) = 0;
    // The firmware's version text (kFirmwareVersionChars, unterminated) into `version`.
    virtual ErrorCode ReadFirmwareVersion(const CallerContext& caller, char* version) = 0;
    // Reads the serial number into the reader's entry; with `serial`
    // (kSerialBufferMin bytes), also gives the entry's text there, zeros behind it.
    virtual ErrorCode ReadSerialNumber(const CallerContext& caller, char* serial) = 0;
    // The EEPROM image (kEepromBytes): read, written, erased with the password.
    virtual ErrorCode ReadEeprom(const CallerContext& caller, uint8_t* data) = 0;
    virtual ErrorCode WriteEeprom(const CallerContext& caller, const uint8_t* data) = 0;
    virtual ErrorCode DeleteEeprom(const CallerContext& caller, const char* password) = 0;

    // Bootloader frames: its version (kBootloaderVersionChars into `version`), the
    // update flag, the reset, and program memory at a three-byte address.
    virtual ErrorCode ReadBootloaderVersion(const CallerContext& caller, char* version) = 0;
    virtual ErrorCode SetSoftwareUpdateFlag(const CallerContext& caller) = 0;
    virtual ErrorCode ResetReader(const CallerContext& caller) = 0;
    virtual ErrorCode DeleteProgramMemory(const CallerContext& caller, const uint8_t* address) = 0;
    virtual ErrorCode WriteProgramMemory(const CallerContext& caller, const uint8_t* address, const uint8_t* data,
                                         int32_t size) = 0;
    virtual ErrorCode ReadProgramMemory(const CallerContext& caller, const uint8_t* address, uint8_t* buffer,
                                        int32_t count) = 0;

  protected:
    ReaderSession() = default;
    ~ReaderSession() = default;  // sessions live in their call frame, never deleted through the interface
    ReaderSession(const ReaderSession&) = default;
    ReaderSession& operator=(const ReaderSession&) = default;
};

// The readers of the machine: finding them, and opening and closing one.
class ReaderBackend {
  public:
    // Brings the list of readers up to date with those present.
    virtual void Enumerate() = 0;
    // Opens the reader's connection: TD_OK (also when open), TD_ERR_CANNOT_CONNECT,
    // TD_ERR_DEVICE_NOT_FOUND, or TD_ERR_BUSY from inside another reader's exchange.
    virtual ErrorCode Open(int32_t deviceId) = 0;
    // Closes it: TD_OK, TD_ERR_NO_DEVICE when not open, or the codes of Open.
    virtual ErrorCode Close(int32_t deviceId) = 0;

  protected:
    ReaderBackend() = default;
    ~ReaderBackend() = default;
    ReaderBackend(const ReaderBackend&) = default;
    ReaderBackend& operator=(const ReaderBackend&) = default;
};

}  // namespace td
