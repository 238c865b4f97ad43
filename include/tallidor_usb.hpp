// TallidorUSB for C++: a header-only C++20 interface over tallidor_usb.h.
//
//   tallidor::Connection reader(tallidor::Scan().at(0).deviceId);
//   std::cout << reader.Key().id << '\n';
//   std::vector<uint8_t> page = reader.ReadPage(0);
//
// Failures throw an exception of the result code's family, derived from
// tallidor::Error, which carries the code and the library's message.
// Connections, event watches and monitors are RAII objects. The callbacks a
// watch or a monitor runs are owned by it; what they throw is kept and
// rethrown by Stop(), never passed into the library.
//
// Arguments go to the library, which checks them and gives its own codes in
// its own order. Where the wrapper refuses something itself, the function
// says so and why: such a refusal comes before any call and stores no last
// error.
//
// The wrapper needs C++20 (std::span, defaulted comparisons). CMake users
// link TallidorUSB::Cxx beside TallidorUSB::TallidorUSB or
// TallidorUSB::Simulator, which asks for it; others compile with -std=c++20
// (MSVC: /std:c++20). An older standard gets the one error below from this
// header, none from inside it: C and older C++ use tallidor_usb.h.
#ifndef TALLIDOR_USB_HPP
#define TALLIDOR_USB_HPP

// MSVC keeps __cplusplus at 199711L unless told otherwise; _MSVC_LANG is true.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) <= 201703L
#error "tallidor_usb.hpp needs C++20 (-std=c++20, /std:c++20 or TallidorUSB::Cxx); older C++ uses tallidor_usb.h"
#else

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallidor_usb.h"

namespace tallidor {

// ---- Errors -------------------------------------------------------------

class Error : public std::runtime_error {
  public:
    Error(int32_t code, std::string message, std::string_view operation)
        : std::runtime_error(std::string(operation) + (operation.empty() ? "" : ": ") + message + " (" +
                             std::to_string(code) + ")"),
          code_(code),
          message_(std::move(message)) {}
    int32_t code() const noexcept { return code_; }
    // The library's message for the code.
    const std::string& message() const noexcept { return message_; }

  private:
    int32_t code_;
    std::string message_;
};

// A size, a page, an index or a colour was refused.
class BadArgumentError : public Error {
    using Error::Error;
};
// The reader is unknown, gone, not connected, or in the wrong mode.
class ConnectionStateError : public Error {
    using Error::Error;
};
// No key lies on the reader, or its type has no usable memory.
class KeyAccessError : public Error {
    using Error::Error;
};
// The reader refused a request or answered with something unusable.
class DeviceError : public Error {
    using Error::Error;
};
// A reply did not come in time, or a transfer failed.
class TransferError : public Error {
    using Error::Error;
};
// Another thread holds the reader (a call from inside a monitor callback).
class BusyError : public Error {
    using Error::Error;
};
// The library does not implement the function.
class UnsupportedError : public Error {
    using Error::Error;
};

// The library's message for a result code.
inline std::string ErrorMessage(int32_t code) {
    char text[100] = {};  // the minimum the library accepts; every message fits
    if (tdUSBGetErrorString(code, text, sizeof text) != TD_OK) return {};
    return std::string(text, std::find(text, text + sizeof text, '\0'));
}

[[noreturn]] inline void ThrowError(int32_t code, std::string_view operation = {}) {
    std::string message = ErrorMessage(code);
    switch (code) {
        case TD_ERR_WRONG_PAGE_SIZE:
        case TD_ERR_BUFFER_TOO_SMALL:
        case TD_ERR_WRONG_DATA_SIZE:
        case TD_ERR_WRONG_PAGE_COUNT:
        case TD_ERR_ILLEGAL_PAGE:
        case TD_ERR_TOO_FEW_DATA:
        case TD_ERR_INDEX_OUT_OF_RANGE:
        case TD_ERR_ILLEGAL_COLOR:
        case TD_ERR_NULL_POINTER:
            throw BadArgumentError(code, std::move(message), operation);
        case TD_ERR_NO_DEVICE:
        case TD_ERR_CANNOT_CONNECT:
        case TD_ERR_NOT_CONNECTED:
        case TD_ERR_DEVICE_NOT_FOUND:
        case TD_ERR_ILLEGAL_DEVICE:
        case TD_ERR_EVENT_MODE:
        case TD_ERR_MULTIPLE_BOOTLOADERS:
            throw ConnectionStateError(code, std::move(message), operation);
        case TD_ERR_WRONG_KEY_TYPE:
        case TD_ERR_NO_KEY:
            throw KeyAccessError(code, std::move(message), operation);
        case TD_ERR_WRONG_PASSWORD:
        case TD_ERR_READ:
        case TD_ERR_WRITE:
        case TD_ERR_CORRUPT_DATA:
            throw DeviceError(code, std::move(message), operation);
        case TD_ERR_TIMEOUT:
        case TD_ERR_UNKNOWN:
            throw TransferError(code, std::move(message), operation);
        case TD_ERR_BUSY:
            throw BusyError(code, std::move(message), operation);
        case TD_ERR_NOT_IMPLEMENTED:
            throw UnsupportedError(code, std::move(message), operation);
        default:
            throw Error(code, std::move(message), operation);
    }
}

// The result of a call; a negative one throws.
inline int32_t Check(int32_t result, std::string_view operation) {
    if (result < 0) ThrowError(result, operation);
    return result;
}

inline int32_t LastError() {
    return tdUSBGetLastError();
}

namespace detail {

// A text from a fixed array of the library: up to its first NUL, if any.
template <size_t N>
std::string Text(const char (&field)[N]) {
    return std::string(field, std::find(field, field + N, '\0'));
}

inline std::string TextOf(int32_t(TD_CALL* get)(char*, int32_t), std::string_view operation) {
    char text[1024] = {};
    Check(get(text, sizeof text), operation);
    return Text(text);
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
inline std::string Utf8(const uint16_t* units, size_t count) {
    std::string text;
    for (size_t i = 0; i < count && units[i] != 0; ++i) {
        uint32_t point = units[i];
        if (point >= 0xD800 && point < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            point = 0x10000 + ((point - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (point >= 0xD800 && point < 0xE000) {
            point = 0xFFFD;
        }
        if (point < 0x80) {
            text += static_cast<char>(point);
        } else if (point < 0x800) {
            text += static_cast<char>(0xC0 | (point >> 6));
            text += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            text += static_cast<char>(0xE0 | (point >> 12));
            text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (point >> 18));
            text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return text;
}

// A caller's text as a C string; a NUL inside would cut it short.
inline std::string CText(std::string_view text, const char* what) {
    if (text.find('\0') != std::string_view::npos) throw std::invalid_argument(std::string(what) + " contains a NUL");
    return std::string(text);
}

// A span's size as the library takes it: at most INT32_MAX, which under-states
// a longer span, so the library never reads past it. Every function given
// INT32_MAX refuses it as too large.
inline int32_t Size(std::span<const uint8_t> data) {
    return static_cast<int32_t>(std::min(data.size(), static_cast<size_t>(INT32_MAX)));
}

// A span's bytes for the library. An empty span may have no pointer: the
// library gets one anyway and judges the size, as it would a C caller's.
inline const uint8_t* Bytes(std::span<const uint8_t> data) {
    static constexpr uint8_t kNone = 0;
    return data.empty() ? &kNone : data.data();
}

// A program memory address as the three bytes the bootloader takes, low byte first.
inline std::array<uint8_t, 3> Address(uint32_t address) {
    if (address >= (1u << 24)) throw std::invalid_argument("a program memory address has 24 bits");
    return {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address >> 16)};
}

}  // namespace detail

inline std::string LibraryVersion() {
    return detail::TextOf(tdUSBGetLibraryVersion, "tdUSBGetLibraryVersion");
}
// The file the library was loaded from.
inline std::string LibraryPath() {
    return detail::TextOf(tdUSBGetLibraryPath, "tdUSBGetLibraryPath");
}

// ---- Readers ------------------------------------------------------------

enum class Led : int32_t { Green = TD_LED_GREEN, Red = TD_LED_RED, Off = TD_LED_OFF };

// How the library sees a reader.
struct ReaderInfo {
    int32_t deviceId = -1;
    std::string serialNumber;
    ConnectionState connectionState = TD_STATE_LOST;
    int32_t vendorId = 0;
    int32_t productId = 0;
    int32_t versionNumber = 0;
    std::string friendlyName;
    std::string deviceDescription;
    std::string productString;  // UTF-8

    static ReaderInfo From(const DeviceListEntry& entry) {
        return {entry.deviceId,
                detail::Text(entry.serialNumber),
                entry.connectionState,
                entry.vendorId,
                entry.productId,
                entry.versionNumber,
                detail::Text(entry.friendlyName),
                detail::Text(entry.deviceDescription),
                detail::Utf8(entry.productString, std::size(entry.productString))};
    }
};

// The readers the library knows now, newest first, without a scan.
inline std::vector<ReaderInfo> Readers() {
    for (;;) {
        const int32_t count = tdUSBGetNumberOfDevices();
        std::vector<DeviceListEntry> entries(static_cast<size_t>(count > 0 ? count : 1));
        const int32_t result = tdUSBGetDeviceList(entries.data(), count);
        if (result == TD_ERR_BUFFER_TOO_SMALL) continue;  // a reader came meanwhile
        Check(result, "tdUSBGetDeviceList");
        std::vector<ReaderInfo> readers;
        for (int32_t i = 0; i < count; ++i) {
            // Slots behind the readers (one went meanwhile) are zero; a reader has its vendor ID.
            if (entries[static_cast<size_t>(i)].vendorId != 0) {
                readers.push_back(ReaderInfo::From(entries[static_cast<size_t>(i)]));
            }
        }
        return readers;
    }
}

// Looks for readers attached and gives all the library knows.
inline std::vector<ReaderInfo> Scan() {
    tdUSBScanDevices();
    return Readers();
}

inline ReaderInfo FindReader(int32_t deviceId) {
    DeviceListEntry entry;
    Check(tdUSBGetDevice(deviceId, &entry), "tdUSBGetDevice");
    return ReaderInfo::From(entry);
}

// A reader that came or went between two polls of ReaderChanges.
struct ReaderChange {
    bool arrived = false;  // false: it went
    ReaderInfo reader;     // as the list holds it; one that went, as the poll before saw it
};

// Readers arriving and departing, on top of the scan: each Poll() is one
// tdUSBScanDevices() and gives what changed since the poll before, readers
// that went first, then the new ones in the order the scan found them. The
// first poll gives every reader there is as arrived. The library tells of
// no arrival by itself: poll as often as a new reader must be noticed.
//
//   tallidor::ReaderChanges changes;
//   for (;;) {
//       for (const tallidor::ReaderChange& change : changes.Poll()) ...;
//       std::this_thread::sleep_for(1s);
//   }
//
// A poll costs what the scan costs:
//  - Readers it knows get nothing sent and are not waited for: the scan
//    lists the system's HID interfaces and opens and closes each known
//    reader without an open connection (read-only), so a poll that finds
//    nothing new takes as long as that listing (with the simulator, about a
//    microsecond for one reader; bench/RESULTS.md).
//  - Each new reader is greeted with "evl", which switches its event mode
//    off, and its serial number is read with "ree": a few reports from a
//    reader that answers at once, up to about 1.3 s from one that does not.
//  - A reader that went leaves the list: an open connection to it is closed
//    and, if it was watched, its end callback runs.
//  - One scan runs at a time in the process: a poll waits for another
//    thread's scan. It stores TD_OK as the last error.
//
// Readers are told apart by device ID and serial number. A reader whose
// serial number changes in the list (read anew by SerialNumber() after an
// EEPROM write) is reported as gone and come. A reader that goes and comes
// back between two polls with the same ID and serial number is not
// reported: that takes its record removed by something other than a scan
// (its event thread, when it is unplugged while watched) and the next scan
// giving it the same ID again.
//
// One thread at a time uses an object; objects of their own may poll on
// different threads.
class ReaderChanges {
  public:
    std::vector<ReaderChange> Poll() {
        std::vector<ReaderInfo> readers = Scan();
        std::vector<ReaderChange> changes;
        for (const ReaderInfo& reader : known_) {
            if (!Holds(readers, reader)) changes.push_back({false, reader});
        }
        // The list is newest first.
        for (auto reader = readers.rbegin(); reader != readers.rend(); ++reader) {
            if (!Holds(known_, *reader)) changes.push_back({true, *reader});
        }
        known_ = std::move(readers);
        return changes;
    }

  private:
    static bool Holds(const std::vector<ReaderInfo>& readers, const ReaderInfo& reader) {
        return std::any_of(readers.begin(), readers.end(), [&](const ReaderInfo& other) {
            return other.deviceId == reader.deviceId && other.serialNumber == reader.serialNumber;
        });
    }

    std::vector<ReaderInfo> known_;
};

struct KeyIdentity {
    bool present = false;
    std::string status;  // "KEY_PRESENT", "KEY_REMOVED" or ""
    std::string id;      // 12 characters
    std::string familyCode;
    std::string crc;

    static KeyIdentity From(const ::KeyIdentity& record) {
        return {record.keyPresent == 1, detail::Text(record.status), detail::Text(record.id),
                detail::Text(record.familyCode), detail::Text(record.crc)};
    }
    bool operator==(const KeyIdentity&) const = default;
};

struct Geometry {
    int32_t pageSize = 0;  // bytes; 0 for a key type without usable memory
    int32_t pageCount = 0;
    bool operator==(const Geometry&) const = default;
};

inline constexpr size_t kEepromSize = 64;
inline constexpr size_t kProgramWriteLimit = 16;  // data bytes of one bootloader write
inline constexpr int32_t kProgramReadLimit = 61;  // data bytes one bootloader answer carries

// An open connection to a reader: connects when made, disconnects when it goes.
class Connection {
  public:
    explicit Connection(int32_t deviceId) : deviceId_(deviceId) {
        Check(tdUSBConnectToDevice(deviceId), "tdUSBConnectToDevice");
    }
    ~Connection() {
        if (deviceId_ >= 0) tdUSBDisconnectFromDevice(deviceId_);
    }
    Connection(Connection&& other) noexcept : deviceId_(std::exchange(other.deviceId_, -1)) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            if (deviceId_ >= 0) tdUSBDisconnectFromDevice(deviceId_);
            deviceId_ = std::exchange(other.deviceId_, -1);
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int32_t DeviceId() const noexcept { return deviceId_; }

    // Disconnects now; reports what the destructor would not.
    void Disconnect() { Check(tdUSBDisconnectFromDevice(std::exchange(deviceId_, -1)), "tdUSBDisconnectFromDevice"); }

    void SetDebugMode(bool on) const { Check(tdUSBSetDebugMode(deviceId_, on ? 1 : 0), "tdUSBSetDebugMode"); }

    // ---- Keys

    KeyIdentity Key() const {
        ::KeyIdentity record{};
        Check(tdUSBGetKeyID(deviceId_, &record), "tdUSBGetKeyID");
        return KeyIdentity::From(record);
    }
    int32_t PageSize() const { return Check(tdUSBGetKeyPageSize(deviceId_), "tdUSBGetKeyPageSize"); }
    int32_t PageCount() const { return Check(tdUSBGetNrOfPages(deviceId_), "tdUSBGetNrOfPages"); }
    Geometry KeyGeometry() const { return {PageSize(), PageCount()}; }

    // One page of the key. The library checks the page and the key: a page
    // outside the key, or no key of a family it knows, is
    // TD_ERR_ILLEGAL_PAGE (-20).
    std::vector<uint8_t> ReadPage(int32_t page) const { return ReadPage(page, tdUSBGetKeyPageSize(deviceId_)); }

    // The key's whole memory, page after page. With no key, or one without
    // memory the library knows, the read of page 0 fails as ReadPage(0) does.
    std::vector<uint8_t> ReadAll() const {
        const int32_t pageCount = tdUSBGetNrOfPages(deviceId_);
        const int32_t pageSize = tdUSBGetKeyPageSize(deviceId_);
        std::vector<uint8_t> memory;
        for (int32_t page = 0; page < std::max(pageCount, 1); ++page) {
            const std::vector<uint8_t> bytes = ReadPage(page, pageSize);
            memory.insert(memory.end(), bytes.begin(), bytes.end());
        }
        return memory;
    }

    // Writes whole pages from page 0 on: as many as the data holds, so its
    // size is a multiple of the key's page size. The library checks the data
    // against the key. Data beyond INT32_MAX bytes, more than any key holds,
    // is given to it as INT32_MAX bytes, which it refuses as no multiple of a
    // page (TD_ERR_WRONG_PAGE_SIZE, -6).
    void Write(std::span<const uint8_t> data) const {
        const int32_t pageSize = tdUSBGetKeyPageSize(deviceId_);  // for the page count; the library asks again
        const int32_t size = detail::Size(data);
        const int32_t pages = pageSize > 0 ? size / pageSize : 0;
        Check(tdUSBWritePagesToKey(deviceId_, pages, detail::Bytes(data), size), "tdUSBWritePagesToKey");
    }

    // ---- Reader settings and memory

    void SetLed(Led color) const { Check(tdUSBSetLED(deviceId_, static_cast<int32_t>(color)), "tdUSBSetLED"); }
    void SetConfigMode(bool on) const { Check(tdUSBSetSettingmode(deviceId_, on ? 1 : 0), "tdUSBSetSettingmode"); }
    void DeactivateTimeout() const { Check(tdUSBDeactivateTimeout(deviceId_), "tdUSBDeactivateTimeout"); }
    std::string FirmwareVersion() const { return DeviceText(tdUSBGetFirmwareVersion, "tdUSBGetFirmwareVersion"); }
    // Reads the serial number from the reader's EEPROM.
    std::string SerialNumber() const { return DeviceText(tdUSBGetSerialNumber, "tdUSBGetSerialNumber"); }

    std::array<uint8_t, kEepromSize> ReadEeprom() const {
        std::array<uint8_t, kEepromSize> image{};
        Check(tdUSBReadDataFromEEPROM(deviceId_, image.data(), static_cast<int32_t>(image.size())),
              "tdUSBReadDataFromEEPROM");
        return image;
    }
    // Writes the whole EEPROM, 64 bytes (bytes 32-33 are the serial number);
    // the library refuses another size (TD_ERR_WRONG_PAGE_SIZE, -6).
    void WriteEeprom(std::span<const uint8_t> image) const {
        Check(tdUSBWriteDataToEEPROM(deviceId_, detail::Bytes(image), detail::Size(image)), "tdUSBWriteDataToEEPROM");
    }
    // The password goes to the reader only. One with a NUL in it would reach
    // the library cut short, so the wrapper refuses it: std::invalid_argument.
    void EraseEeprom(std::string_view password) const {
        const std::string text = detail::CText(password, "the password");
        Check(tdUSBDeleteEEPROM(deviceId_, text.c_str()), "tdUSBDeleteEEPROM");
    }

    // ---- Bootloader

    std::string BootloaderVersion() const {
        return DeviceText(tdUSBReadBootLoaderVersion, "tdUSBReadBootLoaderVersion");
    }
    void SetUpdateFlag() const { Check(tdUSBSetSoftwareUpdateFlag(deviceId_), "tdUSBSetSoftwareUpdateFlag"); }
    void Reset() const { Check(tdUSBResetTallidor(deviceId_), "tdUSBResetTallidor"); }
    // Addresses have 24 bits, the three bytes the library takes, low byte
    // first; a larger one cannot be given to it, and the wrapper refuses it:
    // std::invalid_argument.
    void EraseProgramMemory(uint32_t address) const {
        const auto bytes = detail::Address(address);
        Check(tdUSBDeleteProgramMemory(deviceId_, bytes.data()), "tdUSBDeleteProgramMemory");
    }
    // Writes up to 16 bytes; the library refuses more, sending nothing
    // (TD_ERR_WRONG_DATA_SIZE, -14).
    void WriteProgramMemory(uint32_t address, std::span<const uint8_t> data) const {
        const auto bytes = detail::Address(address);
        Check(tdUSBWriteDataToProgramMemory(deviceId_, bytes.data(), detail::Bytes(data), detail::Size(data)),
              "tdUSBWriteDataToProgramMemory");
    }
    // Reads 1 to 61 bytes; the library refuses 0 or fewer
    // (TD_ERR_BUFFER_TOO_SMALL, -7). No answer carries more than 61: the
    // library would send the request and give TD_ERR_READ (-15) when the
    // answer came. The wrapper refuses such a count at once with that code,
    // before the connection is looked at, sends nothing and waits for nothing.
    std::vector<uint8_t> ReadProgramMemory(uint32_t address, int32_t count) const {
        constexpr std::string_view operation = "tdUSBReadDataFromProgramMemory";
        if (count > kProgramReadLimit) ThrowError(TD_ERR_READ, operation);
        const auto bytes = detail::Address(address);
        // Never empty: the library judges the count, not a missing buffer.
        std::vector<uint8_t> data(static_cast<size_t>(std::max(count, 1)));
        Check(tdUSBReadDataFromProgramMemory(deviceId_, bytes.data(), data.data(), count), operation);
        return data;
    }

  private:
    // A page into a buffer of the page size learnt before (a result below 1:
    // one byte, never an empty buffer, which the library would refuse before
    // it looks at the connection). The library queries the key again and
    // checks the page, the key and the buffer against it.
    std::vector<uint8_t> ReadPage(int32_t page, int32_t pageSize) const {
        std::vector<uint8_t> bytes(static_cast<size_t>(std::max(pageSize, 1)));
        Check(tdUSBReadPageFromKey(deviceId_, page, bytes.data(), static_cast<int32_t>(bytes.size())),
              "tdUSBReadPageFromKey");
        return bytes;
    }

    std::string DeviceText(int32_t(TD_CALL* get)(int32_t, char*, int32_t), std::string_view operation) const {
        char text[256] = {};  // larger than every text of a reader
        Check(get(deviceId_, text, sizeof text), operation);
        return detail::Text(text);
    }

    int32_t deviceId_;
};

// ---- Callbacks ----------------------------------------------------------

struct KeyEvent {
    int32_t deviceId = -1;
    KeyIdentity identity;
    bool Placed() const { return identity.status == "KEY_PRESENT"; }
};

namespace detail {

// What a callback threw, kept for the caller.
struct KeptError {
    std::mutex mutex;
    std::exception_ptr error;

    void Keep(std::exception_ptr thrown) {
        std::lock_guard lock(mutex);
        if (!error) error = std::move(thrown);
    }
    void Rethrow() {
        std::exception_ptr thrown;
        {
            std::lock_guard lock(mutex);
            thrown = std::exchange(error, nullptr);
        }
        if (thrown) std::rethrow_exception(thrown);
    }
};

struct WatchState {
    int32_t deviceId;
    std::function<void(const KeyEvent&)> onKey;
    std::function<void()> onEnd;
    std::atomic<bool> ended{false};
    KeptError kept;
};

// The library's callbacks carry a device ID only: the watch of each reader
// is found by it. A callback holds its state while it runs.
struct WatchTable {
    std::mutex mutex;
    std::map<int32_t, std::shared_ptr<WatchState>> watches;
};
inline WatchTable& Watches() {
    static WatchTable table;
    return table;
}
inline std::shared_ptr<WatchState> FindWatch(int32_t deviceId) {
    WatchTable& table = Watches();
    std::lock_guard lock(table.mutex);
    const auto found = table.watches.find(deviceId);
    return found == table.watches.end() ? nullptr : found->second;
}

inline void TD_CALL OnKeyEvent(int32_t deviceId, ::KeyIdentity* identity) noexcept {
    const std::shared_ptr<WatchState> state = FindWatch(deviceId);
    if (!state || identity == nullptr) return;
    try {
        if (state->onKey) state->onKey(KeyEvent{deviceId, KeyIdentity::From(*identity)});
    } catch (...) {
        state->kept.Keep(std::current_exception());
    }
}

inline void TD_CALL OnWatchEnd(int32_t deviceId) noexcept {
    const std::shared_ptr<WatchState> state = FindWatch(deviceId);
    if (!state) return;
    state->ended.store(true);
    try {
        if (state->onEnd) state->onEnd();
    } catch (...) {
        state->kept.Keep(std::current_exception());
    }
}

using ReportFunction = std::function<void(std::span<const uint8_t> report, bool sent)>;

struct MonitorState {
    ReportFunction onReport;
    KeptError kept;
};

// The monitor callback carries no device ID: each monitor takes one of a
// fixed set of callback functions, each with its own slot.
inline constexpr size_t kMonitorSlots = 16;
struct MonitorTable {
    std::mutex mutex;
    std::array<std::shared_ptr<MonitorState>, kMonitorSlots> slots;
};
inline MonitorTable& Monitors() {
    static MonitorTable table;
    return table;
}

template <size_t Slot>
void TD_CALL OnReport(const uint8_t* report, int32_t length, int32_t direction) noexcept {
    std::shared_ptr<MonitorState> state;
    {
        MonitorTable& table = Monitors();
        std::lock_guard lock(table.mutex);
        state = table.slots[Slot];
    }
    if (!state || report == nullptr || length < 0) return;
    try {
        state->onReport(std::span<const uint8_t>(report, static_cast<size_t>(length)), direction == 1);
    } catch (...) {
        state->kept.Keep(std::current_exception());
    }
}

template <size_t... Slots>
constexpr std::array<MonitorCallback, sizeof...(Slots)> ReportCallbacks(std::index_sequence<Slots...>) {
    return {&OnReport<Slots>...};
}
inline constexpr std::array<MonitorCallback, kMonitorSlots> kReportCallbacks =
    ReportCallbacks(std::make_index_sequence<kMonitorSlots>{});

}  // namespace detail

// Event mode with a thread that reports keys put on and taken off: switched
// on when made, off when it goes. The functions run on the library's thread.
class EventWatch {
  public:
    // onEnd runs when the watch ends by itself (the reader went).
    EventWatch(const Connection& connection, std::function<void(const KeyEvent&)> onKey,
               std::function<void()> onEnd = {})
        : state_(std::make_shared<detail::WatchState>()) {
        state_->deviceId = connection.DeviceId();
        state_->onKey = std::move(onKey);
        state_->onEnd = std::move(onEnd);
        {
            detail::WatchTable& table = detail::Watches();
            std::lock_guard lock(table.mutex);
            table.watches[state_->deviceId] = state_;
        }
        const int32_t result =
            tdUSBSetEventmode(state_->deviceId, 1, 1, state_->onKey ? detail::OnKeyEvent : nullptr, detail::OnWatchEnd);
        if (result != TD_OK) {
            Forget();
            ThrowError(result, "tdUSBSetEventmode");
        }
    }
    ~EventWatch() {
        try {
            Stop();
        } catch (...) {
            // Nothing may leave a destructor; Stop() reports to whoever calls it.
        }
    }
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;

    bool Ended() const noexcept { return state_->ended.load(); }

    // Switches event mode off (unless the watch ended by itself, or another
    // watch of the reader took over) and rethrows what a function threw.
    void Stop() {
        if (Forget() && !state_->ended.load()) {
            Check(tdUSBSetEventmode(state_->deviceId, 0, 0, nullptr, nullptr), "tdUSBSetEventmode");
        }
        state_->kept.Rethrow();
    }

  private:
    // Takes this watch out of the table; false when it was no longer there.
    bool Forget() {
        detail::WatchTable& table = detail::Watches();
        std::lock_guard lock(table.mutex);
        const auto found = table.watches.find(state_->deviceId);
        if (found == table.watches.end() || found->second != state_) return false;
        table.watches.erase(found);
        return true;
    }

    std::shared_ptr<detail::WatchState> state_;
};

// Every report sent to (sent = true) or received from the reader, to a
// function that runs inside the transfer, on the thread doing it.
class Monitor {
  public:
    Monitor(const Connection& connection, detail::ReportFunction onReport)
        : deviceId_(connection.DeviceId()), state_(std::make_shared<detail::MonitorState>()) {
        state_->onReport = std::move(onReport);
        detail::MonitorTable& table = detail::Monitors();
        {
            std::lock_guard lock(table.mutex);
            while (slot_ < detail::kMonitorSlots && table.slots[slot_]) ++slot_;
            if (slot_ == detail::kMonitorSlots) throw std::length_error("every monitor slot is in use");
            table.slots[slot_] = state_;
        }
        const int32_t result = tdUSBEnableMonitoring(deviceId_, detail::kReportCallbacks[slot_]);
        if (result != TD_OK) {
            Release();
            ThrowError(result, "tdUSBEnableMonitoring");
        }
    }
    ~Monitor() {
        try {
            Stop();
        } catch (...) {
            // Nothing may leave a destructor; Stop() reports to whoever calls it.
        }
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Ends monitoring and rethrows what the function threw.
    void Stop() {
        if (slot_ < detail::kMonitorSlots) {
            tdUSBDisableMonitoring(deviceId_);
            Release();
        }
        state_->kept.Rethrow();
    }

  private:
    void Release() {
        detail::MonitorTable& table = detail::Monitors();
        std::lock_guard lock(table.mutex);
        table.slots[slot_].reset();
        slot_ = detail::kMonitorSlots;
    }

    int32_t deviceId_;
    std::shared_ptr<detail::MonitorState> state_;
    size_t slot_ = 0;
};

}  // namespace tallidor

#endif  // C++20
#endif
