// The device I/O of the platform layer over the virtual bus.
#include <algorithm>
#include <optional>
#include <thread>

#include "platform/device_io.h"
#include "platform/sim/sim_bus.h"
#include "platform/system.h"
#include "protocol/utf16.h"

namespace td::platform {

struct Device {
    sim::DevicePtr device;
    Access access;
    bool wakePending = false;  // guarded by device->mutex
};

namespace {

using Lock = std::unique_lock<std::mutex>;
using sim::Clock;

// The Windows C++ runtime's timed condition wait counts whole milliseconds
// and ends one to two of them late, far coarser than the bus's frames; there
// the last stretch of a timed wait yields instead of sleeping.
#if defined(_WIN32)
constexpr Clock::duration kCoarseWaitSlack = std::chrono::milliseconds(2);
#else
constexpr Clock::duration kCoarseWaitSlack{0};
#endif

// Waits on the device for a change, but not past `until`. Called with
// `lock` held on the device; may return early, as any condition wait.
void WaitOnce(tdSimDevice& device, Lock& lock, Clock::time_point until) {
    if (until - Clock::now() > kCoarseWaitSlack) {
        device.changed.wait_until(lock, until - kCoarseWaitSlack);
        return;
    }
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
}

// Waits on the device until `ready` holds or `until` passes. Returns whether
// `ready` holds. Called with `lock` held on the device.
template <typename Ready>
bool WaitUntil(tdSimDevice& device, Lock& lock, Clock::time_point until, Ready ready) {
    while (!ready()) {
        // What `ready` waits for may be the time itself: asked once more.
        if (Clock::now() >= until) return ready();
        WaitOnce(device, lock, until);
    }
    return true;
}

// The same for a (scaled) time-out.
template <typename Ready>
bool WaitFor(tdSimDevice& device, Lock& lock, uint32_t timeoutMs, Ready ready) {
    if (timeoutMs == kWaitForever) {
        device.changed.wait(lock, ready);
        return true;
    }
    return WaitUntil(device, lock, Clock::now() + sim::ScaledDuration(timeoutMs), ready);
}

// Whether the report at the front of the queue may be read now.
bool FrontIsReady(const tdSimDevice& device, Clock::time_point now) {
    return !device.input.empty() && device.input.front().readyAt <= now;
}

void TakeFront(tdSimDevice& device, uint8_t* buffer, size_t length, size_t& bytesRead) {
    const std::vector<uint8_t>& report = device.input.front().bytes;
    bytesRead = std::min(length, report.size());
    std::copy_n(report.begin(), bytesRead, buffer);
    device.input.pop_front();
}

// Notes a failed call for the diagnostics, with what the bus says in place
// of a system error, and gives its result.
IoResult Failure(IoCall call, IoResult result) {
    const char* detail = "refused: a read-only handle, or not a whole output report";
    if (result == IoResult::NotConnected) detail = "the simulated device is unplugged";
    if (result == IoResult::TimedOut) detail = "timed out";
    NoteIoFailure(call, 0, detail);
    return result;
}

bool IsPlugged(tdSimDevice& device) {
    std::lock_guard lock(device.mutex);
    return device.plugged;
}

}  // namespace

bool EnumerateHidInterfaces(std::vector<InterfaceInfo>& out) {
    for (const sim::DevicePtr& device : sim::AllDevices()) {
        if (!IsPlugged(*device)) continue;
        const HidAttributes attributes{uint16_t(device->vendorId), uint16_t(device->productId),
                                       uint16_t(device->versionNumber)};
        out.push_back({device->path, device->friendlyName, device->deviceDescription, attributes});
    }
    return true;
}

Device* OpenDevice(const std::string& path, Access access) {
    sim::DevicePtr device = sim::FindDeviceByPath(path);
    if (!device) {
        NoteIoFailure(IoCall::Open, 0, "no such simulated device", path);
        return nullptr;
    }
    std::lock_guard lock(device->mutex);
    if (!device->plugged || device->heldOpen || device->openByHost) {
        const char* const detail = !device->plugged   ? "the simulated device is unplugged"
                                   : device->heldOpen ? "held open by another program"
                                                      : "open already";
        NoteIoFailure(IoCall::Open, 0, detail, path);
        return nullptr;
    }
    auto* handle = new Device{device, access};
    device->openByHost = true;
    ++(access == Access::ReadWrite ? device->readWriteOpens : device->readOnlyOpens);
    return handle;
}

void CloseDevice(Device* handle) {
    if (handle == nullptr) return;
    {
        std::lock_guard lock(handle->device->mutex);
        handle->device->openByHost = false;
    }
    delete handle;
}

bool GetAttributes(Device* handle, HidAttributes& attributes) {
    const tdSimDevice& device = *handle->device;
    if (!IsPlugged(*handle->device)) return false;
    attributes = {uint16_t(device.vendorId), uint16_t(device.productId), uint16_t(device.versionNumber)};
    return true;
}

bool GetProductString(Device* handle, std::u16string& text, size_t maxBytes) {
    const tdSimDevice& device = *handle->device;
    const size_t maxUnits = maxBytes / sizeof(char16_t);
    if (!IsPlugged(*handle->device) || !device.productString || maxUnits == 0) return false;
    text = Utf8ToUtf16(*device.productString);
    if (text.size() >= maxUnits) {
        text.resize(maxUnits - 1);
        // Never leave half of a surrogate pair at the cut.
        if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
    }
    text.push_back(u'\0');
    return true;
}

bool GetReportLengths(Device* handle, int32_t& inputLength, int32_t& outputLength) {
    if (!IsPlugged(*handle->device)) return false;
    inputLength = handle->device->inputReportLength;
    outputLength = handle->device->outputReportLength;
    return true;
}

IoResult WriteReport(Device* handle, const uint8_t* report, size_t length, uint32_t timeoutMs) {
    tdSimDevice& device = *handle->device;
    Clock::time_point doneAt;
    {
        Lock lock(device.mutex);
        if (!device.plugged) return Failure(IoCall::Write, IoResult::NotConnected);
        // As a HID class driver does: only whole output reports, only on a writable handle.
        if (handle->access != Access::ReadWrite || length != size_t(device.outputReportLength) || length == 0)
            return Failure(IoCall::Write, IoResult::Failed);
        sim::CountReport(device);
        const auto deadline = Clock::now() + sim::ScaledDuration(timeoutMs);
        const bool goesOut = WaitFor(device, lock, timeoutMs, [&] { return !device.writesStalled || !device.plugged; });
        if (!device.plugged) return Failure(IoCall::Write, IoResult::NotConnected);
        if (!goesOut) return Failure(IoCall::Write, IoResult::TimedOut);  // cancelled: the device never sees it
        // The report takes the next free frame on the bus.
        doneAt = std::max(Clock::now(), device.lastWriteDoneAt) + sim::ScaledFrame(device);
        device.lastWriteDoneAt = doneAt;
        const bool sent = WaitUntil(device, lock, std::min(doneAt, deadline),
                                    [&] { return !device.plugged || Clock::now() >= doneAt; });
        if (!device.plugged) return Failure(IoCall::Write, IoResult::NotConnected);
        if (!sent) return Failure(IoCall::Write, IoResult::TimedOut);  // a frame longer than the time-out
        if (device.handler != nullptr) ++device.handlersRunning;
    }
    // The handler may answer, unplug or release at once, so no lock is held here;
    // the handle's share keeps the device alive meanwhile.
    if (device.handler != nullptr) {
        sim::HandlerScope scope(device, doneAt);
        device.handler(device.context, &device, report, int32_t(length));
    }
    return IoResult::Done;
}

IoResult ReadReport(Device* handle, uint8_t* buffer, size_t length, size_t& bytesRead, uint32_t timeoutMs,
                    bool interruptible) {
    tdSimDevice& device = *handle->device;
    bytesRead = 0;
    Lock lock(device.mutex);
    const bool forever = timeoutMs == kWaitForever;
    const auto deadline = Clock::now() + (forever ? std::chrono::microseconds(0) : sim::ScaledDuration(timeoutMs));
    for (;;) {
        if (!device.plugged) return Failure(IoCall::Read, IoResult::NotConnected);
        // A wake goes before a waiting report: the report is kept for whoever woke the reader.
        if (interruptible && handle->wakePending) {
            handle->wakePending = false;
            return IoResult::Interrupted;
        }
        const auto now = Clock::now();
        if (FrontIsReady(device, now)) {
            sim::CountReport(device);
            if (!device.plugged) return Failure(IoCall::Read, IoResult::NotConnected);
            if (FrontIsReady(device, now)) {  // the trigger may have taken it
                TakeFront(device, buffer, length, bytesRead);
                return IoResult::Done;
            }
            continue;
        }
        if (!forever && now >= deadline) return Failure(IoCall::Read, IoResult::TimedOut);
        // Sleep until something changes, the next report becomes readable or the time is up.
        std::optional<Clock::time_point> wakeAt;
        if (!forever) wakeAt = deadline;
        if (!device.input.empty()) {
            const auto readyAt = device.input.front().readyAt;
            wakeAt = wakeAt ? std::min(*wakeAt, readyAt) : readyAt;
        }
        if (wakeAt)
            WaitOnce(device, lock, *wakeAt);
        else
            device.changed.wait(lock);
    }
}

bool TakeWaitingReport(Device* handle, uint8_t* buffer, size_t length, size_t* bytesRead) {
    tdSimDevice& device = *handle->device;
    std::lock_guard lock(device.mutex);
    const auto now = Clock::now();
    if (!device.plugged || !FrontIsReady(device, now)) return false;
    sim::CountReport(device);
    if (!device.plugged || !FrontIsReady(device, now)) return false;
    size_t received = 0;
    TakeFront(device, buffer, length, received);
    if (bytesRead != nullptr) *bytesRead = received;
    return true;
}

void WakeRead(Device* handle) {
    tdSimDevice& device = *handle->device;
    std::lock_guard lock(device.mutex);
    handle->wakePending = true;
    device.changed.notify_all();
}

void Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(sim::ScaledDuration(milliseconds));
}

std::chrono::steady_clock::duration TimeoutDuration(uint32_t milliseconds) {
    return sim::ScaledDuration(milliseconds);
}

}  // namespace td::platform
