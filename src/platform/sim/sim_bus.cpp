// The virtual bus's own interface: plugging, unplugging and steering devices.
#include "platform/sim/sim_bus.h"

#include <algorithm>
#include <atomic>

#include "support/immortal.h"

namespace td::sim {
namespace {

// The bus's mutex guards the list and the counter only; each device's state has its own mutex. The
// functions here let go of the bus's lock before they take a device's, so the two are not held
// together and cannot deadlock.
struct Bus {
    std::mutex mutex;
    std::vector<DevicePtr> devices;  // plug order; a released device leaves
    uint64_t pathsIssued = 0;        // never reused, so paths stay unique
};

// Never destroyed, so devices may still be released while the process exits.
Bus& TheBus() {
    return Immortal<Bus>();
}

// The bus's entry for a device handle; call with the bus's lock held.
std::vector<DevicePtr>::iterator Locate(Bus& bus, const tdSimDevice* handle) {
    // Compares addresses without reading through the handle, so one that matches no entry, null
    // included, just gives end().
    return std::find_if(bus.devices.begin(), bus.devices.end(),
                        [handle](const DevicePtr& device) { return device.get() == handle; });
}

// Read without a lock by the scaling functions; SetTimeDivisor keeps it at 1 or more, so they
// never divide by zero.
std::atomic<int32_t> timeDivisor{1};
std::atomic<int32_t> defaultFrameMicroseconds{0};

// The write whose output handler runs on this thread, if any.
struct HandlerTime {
    const tdSimDevice* device = nullptr;
    Clock::time_point at{};
};
// Per thread, so an answer sent from another thread while the handler runs is timed from the
// moment it is queued.
thread_local HandlerTime handlerTime;

// When an input report queued now becomes readable. Call with the device's
// lock held.
Clock::time_point ReadyTime(tdSimDevice& device) {
    const auto frame = ScaledFrame(device);
    // The clock's epoch counts as already past when the reader compares it with now, so the report
    // is readable at once.
    if (frame.count() == 0) return Clock::time_point{};
    const Clock::time_point queuedAt = handlerTime.device == &device ? handlerTime.at : Clock::now();
    // Reports queue up behind each other, one frame apart: with a 1000 µs frame, two queued at
    // time 0 become readable at 1000 and 2000 µs.
    device.lastInputReadyAt = std::max(queuedAt, device.lastInputReadyAt) + frame;
    return device.lastInputReadyAt;
}

std::optional<std::string> TextOrNothing(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

void SetFlag(tdSimDevice* handle, bool tdSimDevice::*flag, bool value) {
    DevicePtr device = FindDevice(handle);
    if (!device) return;
    std::lock_guard lock(device->mutex);
    (*device).*flag = value;
    // Wakes waits that depend on the flag, such as a write held back by writesStalled.
    device->changed.notify_all();
}

void Unplug(tdSimDevice& device) {
    std::lock_guard lock(device.mutex);
    device.plugged = false;
    // Reports the host has not read yet are lost with the plug.
    device.input.clear();
    device.changed.notify_all();
}

}  // namespace

DevicePtr FindDevice(const tdSimDevice* handle) {
    if (handle == nullptr) return nullptr;
    Bus& bus = TheBus();
    std::lock_guard lock(bus.mutex);
    auto found = Locate(bus, handle);
    // The share is copied while the lock is still held, so a release on another thread cannot free
    // the device under the caller.
    return found == bus.devices.end() ? nullptr : *found;
}

DevicePtr FindDeviceByPath(const std::string& path) {
    Bus& bus = TheBus();
    std::lock_guard lock(bus.mutex);
    auto found = std::find_if(bus.devices.begin(), bus.devices.end(),
                              [&path](const DevicePtr& device) { return device->path == path; });
    return found == bus.devices.end() ? nullptr : *found;
}

std::vector<DevicePtr> AllDevices() {
    Bus& bus = TheBus();
    std::lock_guard lock(bus.mutex);
    // A snapshot: callers walk it without the bus's lock, and it may contain devices that are
    // unplugged but not released.
    return bus.devices;
}

std::chrono::microseconds ScaledDuration(uint32_t milliseconds) {
    // Widened to 64 bits before multiplying, since large time-outs in microseconds overflow 32.
    // Multiplying first also keeps fractions: 5 ms at divisor 10 gives 500 µs, not 0.
    return std::chrono::microseconds(uint64_t{milliseconds} * 1000u / uint64_t(timeDivisor.load()));
}

std::chrono::microseconds ScaledFrame(const tdSimDevice& device) {
    // Whole microseconds: a 1000 µs frame at divisor 2000 becomes 0, which means no frame delay at
    // all.
    return device.frameTime / timeDivisor.load();
}

// Runs before the report is passed on, so the action can hit that very report. Callers must look
// at `plugged` and the queue again afterwards, as either may have changed.
void CountReport(tdSimDevice& device) {
    ++device.reportCount;
    // Equality makes the trigger fire once: with triggerAt 3, reports 1 and 2 pass, the third sets
    // it off, and later ones are only counted.
    if (device.triggerAt <= 0 || device.reportCount != device.triggerAt) return;
    switch (device.triggerAction) {
        case TD_SIM_TRIGGER_UNPLUG:
            device.plugged = false;
            device.input.clear();
            break;
        case TD_SIM_TRIGGER_STOP_ANSWERING:
            device.answersStopped = true;
            device.input.clear();
            break;
        case TD_SIM_TRIGGER_STALL_WRITES:
            device.writesStalled = true;
            break;
        default:
            break;
    }
    device.changed.notify_all();
}

HandlerScope::HandlerScope(tdSimDevice& device, Clock::time_point at) : device_(device) {
    handlerTime = {&device, at};
}

HandlerScope::~HandlerScope() {
    handlerTime = {};
    std::lock_guard lock(device_.mutex);
    // Lowered and signalled under the device's lock, because ReleaseDevice waits for this count.
    --device_.handlersRunning;
    device_.changed.notify_all();
}

tdSimDevice* PlugDevice(const tdSimDeviceInfo* info, tdSimOutputHandler handler, void* context) {
    auto device = std::make_shared<tdSimDevice>();
    device->vendorId = info->vendorId;
    device->productId = info->productId;
    device->versionNumber = info->versionNumber;
    device->inputReportLength = info->inputReportLength;
    device->outputReportLength = info->outputReportLength;
    device->friendlyName = TextOrNothing(info->friendlyName);
    device->deviceDescription = TextOrNothing(info->deviceDescription);
    device->productString = TextOrNothing(info->productString);
    device->handler = handler;
    device->context = context;
    device->frameTime = std::chrono::microseconds(defaultFrameMicroseconds.load());
    Bus& bus = TheBus();
    std::lock_guard lock(bus.mutex);
    // The device is filled in before it joins the list, so nobody can find it half set up. The
    // first path is "sim:hid#1".
    device->path = "sim:hid#" + std::to_string(++bus.pathsIssued);
    bus.devices.push_back(device);
    return device.get();
}

int32_t SendInput(tdSimDevice* handle, const uint8_t* report, int32_t length) {
    DevicePtr device = FindDevice(handle);
    if (!device) return -1;
    // A report shorter than the input report length is accepted, and so is an empty one with a
    // null pointer.
    if (length < 0 || length > device->inputReportLength || (report == nullptr && length > 0)) return -2;
    std::vector<uint8_t> queued(report, report + length);
    std::lock_guard lock(device->mutex);
    // Checked under the lock, as the device may have been unplugged since it was found.
    if (!device->plugged) return -1;
    if (device->answersStopped) return 0;  // lost on the way, as the trigger wants
    device->input.push_back({std::move(queued), ReadyTime(*device)});
    device->changed.notify_all();
    return 0;
}

void UnplugDevice(tdSimDevice* handle) {
    if (DevicePtr device = FindDevice(handle)) Unplug(*device);
}

void ReleaseDevice(tdSimDevice* handle) {
    DevicePtr released;  // dropped after the bus's lock is let go
    {
        Bus& bus = TheBus();
        std::lock_guard lock(bus.mutex);
        auto found = Locate(bus, handle);
        if (found == bus.devices.end()) return;
        // Moving leaves a null entry in the list, which the erase removes under the same lock.
        released = std::move(*found);
        bus.devices.erase(found);
        // The bus's storage goes with the library at its unload; what it
        // holds on the heap must be gone by then.
        if (bus.devices.empty()) std::vector<DevicePtr>().swap(bus.devices);
    }
    Unplug(*released);
    // Unplugged, it gets no new handler calls; wait for those under way
    // (but for the one this call may come from).
    std::unique_lock lock(released->mutex);
    // A handler that releases its own device must not wait for itself: with two calls running,
    // this waits until one is left.
    const int own = handlerTime.device == released.get() ? 1 : 0;
    // The wait gives up the device's mutex, which the ending handler calls need to lower the
    // count. On return `lock` goes before `released`, so the mutex is unlocked before the device
    // can be freed.
    released->changed.wait(lock, [&] { return released->handlersRunning <= own; });
}

void HoldOpen(tdSimDevice* handle, int32_t held) {
    SetFlag(handle, &tdSimDevice::heldOpen, held != 0);
}

void StallWrites(tdSimDevice* handle, int32_t stalled) {
    SetFlag(handle, &tdSimDevice::writesStalled, stalled != 0);
}

const char* DevicePath(tdSimDevice* handle) {
    Bus& bus = TheBus();
    std::lock_guard lock(bus.mutex);
    auto found = Locate(bus, handle);
    return found == bus.devices.end() ? nullptr : (*found)->path.c_str();
}

void SetTimeDivisor(int32_t divisor) {
    timeDivisor.store(std::max<int32_t>(divisor, 1));
}

void SetFrameTime(tdSimDevice* handle, int32_t microseconds) {
    const int32_t frame = std::max<int32_t>(microseconds, 0);
    if (handle == nullptr) {
        defaultFrameMicroseconds.store(frame);
        return;
    }
    DevicePtr device = FindDevice(handle);
    if (!device) return;
    std::lock_guard lock(device->mutex);
    // Reports already queued keep the time they were given.
    device->frameTime = std::chrono::microseconds(frame);
    device->changed.notify_all();
}

void SetReportTrigger(tdSimDevice* handle, int32_t report, int32_t action) {
    DevicePtr device = FindDevice(handle);
    if (!device) return;
    std::lock_guard lock(device->mutex);
    device->triggerAt = action == TD_SIM_TRIGGER_NONE ? 0 : report;
    device->triggerAction = action;
    // Report numbers count from this call, so the trigger's position is relative to it.
    device->reportCount = 0;
}

int32_t ReportCount(tdSimDevice* handle) {
    DevicePtr device = FindDevice(handle);
    if (!device) return -1;
    std::lock_guard lock(device->mutex);
    return device->reportCount;
}

int32_t OpenCount(tdSimDevice* handle, int32_t access) {
    DevicePtr device = FindDevice(handle);
    if (!device) return -1;
    std::lock_guard lock(device->mutex);
    switch (access) {
        case TD_SIM_OPEN_READ_WRITE:
            return device->readWriteOpens;
        case TD_SIM_OPEN_READ_ONLY:
            return device->readOnlyOpens;
        default:
            // An unknown access gives the same -1 as an unknown device.
            return -1;
    }
}

}  // namespace td::sim
