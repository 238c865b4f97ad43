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
    std::deque<std::vector<uint8_t>> input;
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

}  // namespace td::sim
