// The platform layer's device I/O: the HID devices the core talks to, in the
// core's own terms. Exactly one implementation is linked into each library
// (sim/, hidraw/, win32/); nothing outside it knows which.
//
// Every function may be called from any thread unless its comment says
// otherwise. A handle carries at most one read and one write at a time: the
// core's exchange lock keeps exchanges apart, and while a reader is watched
// its event thread is the only one that reads, while an exchange may write.
// WakeRead may be called while another thread is blocked in ReadReport on
// the same handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/io_result.h"

namespace td::platform {

using td::IoResult;

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

struct HidAttributes {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t versionNumber = 0;
};

// One HID interface found by enumeration.
struct InterfaceInfo {
    std::string path;                              // opens the device; unique per device
    std::optional<std::string> friendlyName;       // absent: the property cannot be read
    std::optional<std::string> deviceDescription;  // absent: the property cannot be read
    // The device's IDs, read without taking or writing the device (other
    // programs' devices among them); absent when they cannot be read so.
    std::optional<HidAttributes> attributes;
};

// Appends the present HID interfaces to `out`, in the system's order.
// Returns false when the set of devices cannot be had at all.
bool EnumerateHidInterfaces(std::vector<InterfaceInfo>& out);

struct Device;  // an open device; owned by whoever opened it until CloseDevice

enum class Access { ReadWrite, ReadOnly };

// Opens a path exclusively (no other handle, in this or another process, while
// it is open). Returns null when the path cannot be opened.
Device* OpenDevice(const std::string& path, Access access);

// Releases the handle. Must not be called while another thread uses it.
void CloseDevice(Device* device);

bool GetAttributes(Device* device, HidAttributes& attributes);

// The HID product string as UTF-16 code units with a terminating zero, at
// most `maxBytes` bytes (the Windows HidD_GetProductString limit).
bool GetProductString(Device* device, std::u16string& text, size_t maxBytes);

// Report lengths in bytes, the report ID byte included (65 for a reader).
bool GetReportLengths(Device* device, int32_t& inputLength, int32_t& outputLength);

// The longest report, report ID included, that the library holds: the core's
// report buffers and the layers' own are this long, no transfer asks for
// more, and discovery passes over a device that declares a longer report.
constexpr size_t kMaxReportLength = 1024;

// Writes one output report of exactly `length` bytes (byte 0 the report ID),
// waiting at most `timeoutMs` for completion. On TimedOut the write has been
// cancelled.
IoResult WriteReport(Device* device, const uint8_t* report, size_t length, uint32_t timeoutMs);

// Reads one input report into `buffer` (report ID in byte 0), waiting at most
// `timeoutMs` (kWaitForever: no limit). `bytesRead` is what arrived. On
// TimedOut nothing is left outstanding: a report that arrives later waits for
// the next read. Only an `interruptible` read returns Interrupted: it ends as
// soon as WakeRead is called, also when the call came just before the read
// started.
IoResult ReadReport(Device* device, uint8_t* buffer, size_t length, size_t& bytesRead, uint32_t timeoutMs,
                    bool interruptible);

// Takes one input report that is already waiting, without blocking; its
// length in `bytesRead` when asked for. Returns false when none is waiting
// (or the device has failed).
bool TakeWaitingReport(Device* device, uint8_t* buffer, size_t length, size_t* bytesRead = nullptr);

// Wakes an interruptible ReadReport on this device (now or the next one).
void WakeRead(Device* device);

// Sleeps on the platform's clock (the simulator shortens it).
void Sleep(uint32_t milliseconds);

// A time-out on the platform's clock, for the core's own waits on the
// steady clock (the simulator shortens it as it does its reads' time-outs).
std::chrono::steady_clock::duration TimeoutDuration(uint32_t milliseconds);

}  // namespace td::platform
