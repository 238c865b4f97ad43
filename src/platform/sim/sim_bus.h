// The simulated HID bus, shared by the bus's exported functions and its
// device I/O. A device lives in shared ownership: the bus holds it from plug
// to release, and every open handle and every transfer in progress holds it
// too, so releasing a device that a handle still refers to frees nothing that
// handle can reach.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tallidor_usb_sim.h"

namespace td::sim {

using Clock = std::chrono::steady_clock;

// An input report and the time from which the host can read it.
struct QueuedReport {
    std::vector<uint8_t> bytes;
    Clock::time_point readyAt;
};

}  // namespace td::sim

struct tdSimDevice {
    // Fixed at plug time; read without the lock.
    std::string path;
    int32_t vendorId = 0, productId = 0, versionNumber = 0;
    int32_t inputReportLength = 0, outputReportLength = 0;
    std::optional<std::string> friendlyName, deviceDescription, productString;
    tdSimOutputHandler handler = nullptr;
    void* context = nullptr;

    // Guarded by `mutex`; `changed` is signalled whenever any of it changes.
    std::mutex mutex;
    std::condition_variable changed;
    bool plugged = true;
    bool heldOpen = false;
    bool writesStalled = false;
    bool openByHost = false;
    int32_t readWriteOpens = 0, readOnlyOpens = 0;  // opens by the host that succeeded
    std::deque<td::sim::QueuedReport> input;

    // USB timing: one frame per report (0: none, reports go at once).
    std::chrono::microseconds frameTime{0};  // undivided
    td::sim::Clock::time_point lastWriteDoneAt{}, lastInputReadyAt{};

    // The report trigger: an action before report number `triggerAt`.
    int32_t triggerAt = 0;
    int32_t triggerAction = TD_SIM_TRIGGER_NONE;
    int32_t reportCount = 0;
    bool answersStopped = false;

    // Output handler calls in progress: releasing the device waits for them,
    // so a handler never runs on a context its owner has already freed.
    int handlersRunning = 0;
};

namespace td::sim {

using DevicePtr = std::shared_ptr<tdSimDevice>;

// The device with this handle if it has not been released; null otherwise.
DevicePtr FindDevice(const tdSimDevice* device);

// The device with this path if it has not been released; null otherwise.
DevicePtr FindDeviceByPath(const std::string& path);

// Every device not yet released, in plug order.
std::vector<DevicePtr> AllDevices();

// A wait or sleep of the library as the bus's clock runs it: divided by the
// time divisor.
std::chrono::microseconds ScaledDuration(uint32_t milliseconds);
// One frame of the device, divided by the time divisor. Call with the
// device's lock held.
std::chrono::microseconds ScaledFrame(const tdSimDevice& device);

// Counts one report between the device and the host and, when it is the
// one the trigger waits for, applies the trigger's action. Call with the
// device's lock held.
void CountReport(tdSimDevice& device);

// The device's output handler is running on this thread for a write that
// completed at `at`: answers it gives from inside count their frame from then.
// The caller has counted the call in `handlersRunning` (under the device's
// lock, with the device found plugged); the scope's end takes it off again.
struct HandlerScope {
    HandlerScope(tdSimDevice& device, Clock::time_point at);
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

  private:
    tdSimDevice& device_;
};

// The bus's side of the simulator interface (tallidor_usb_sim.h), for its
// exported functions: each does what the function of that name does there,
// and may throw.
tdSimDevice* PlugDevice(const tdSimDeviceInfo* info, tdSimOutputHandler handler, void* context);
int32_t SendInput(tdSimDevice* handle, const uint8_t* report, int32_t length);
void UnplugDevice(tdSimDevice* handle);
void ReleaseDevice(tdSimDevice* handle);
void HoldOpen(tdSimDevice* handle, int32_t held);
void StallWrites(tdSimDevice* handle, int32_t stalled);
// The text is read through the bus's own share of the device, which lasts
// until the device is released; a share taken here could be the last one
// and free the text as this call returns.
const char* DevicePath(tdSimDevice* handle);
void SetTimeDivisor(int32_t divisor);
void SetFrameTime(tdSimDevice* handle, int32_t microseconds);
void SetReportTrigger(tdSimDevice* handle, int32_t report, int32_t action);
int32_t ReportCount(tdSimDevice* handle);
int32_t OpenCount(tdSimDevice* handle, int32_t access);

}  // namespace td::sim
