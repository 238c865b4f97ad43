// Helpers shared by the benchmark sections: clocks, heap use, readers on the
// simulated bus, and the table printer.
#pragma once

#if !defined(_WIN32)
#include <malloc.h>
#include <time.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tallidor_usb.h"
#include "tallidor_usb_sim.h"

namespace bench {

using WallClock = std::chrono::steady_clock;

inline double SecondsSince(WallClock::time_point start) {
    return std::chrono::duration<double>(WallClock::now() - start).count();
}

// The process's processor time and its heap's count come from Linux: the
// sections that read them (cost, rest, scan, steady) are built there only.
// Under wine, 64-bit programs see the process times move in 10 ms steps, and
// the C runtime's heap walk misses large blocks.
#if !defined(_WIN32)
// Processor time of the whole process (every thread), in seconds.
inline double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Bytes the heap has handed out and not taken back.
inline size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
#endif

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The device ID of the registered reader with this serial number, or -1.
inline int32_t DeviceIdOf(int32_t serialNumber) {
    const std::string serial = std::to_string(serialNumber);
    std::vector<DeviceListEntry> entries(static_cast<size_t>(tdUSBGetNumberOfDevices()) + 1);
    if (tdUSBGetDeviceList(entries.data(), static_cast<int32_t>(entries.size())) != TD_OK) return -1;
    for (const auto& entry : entries) {
        if (serial == entry.serialNumber) return entry.deviceId;
    }
    return -1;
}

// Scans and connects the reader with this serial number; its device ID.
inline int32_t ScanAndConnect(int32_t serialNumber) {
    tdUSBScanDevices();
    const int32_t id = DeviceIdOf(serialNumber);
    if (id < 0 || tdUSBConnectToDevice(id) != TD_OK) {
        std::fprintf(stderr, "reader %d could not be connected\n", serialNumber);
        std::exit(1);
    }
    return id;
}

// Fails the benchmark run: a figure taken from a failing call means nothing.
inline void Expect(int32_t code, int32_t expected, const char* what) {
    if (code != expected) {
        std::fprintf(stderr, "%s returned %d, expected %d\n", what, code, expected);
        std::exit(1);
    }
}

// Prints rows of a markdown table.
inline void PrintRow(const std::vector<std::string>& cells) {
    std::string line = "|";
    for (const auto& cell : cells) line += " " + cell + " |";
    std::puts(line.c_str());
}

inline void PrintHeader(const std::vector<std::string>& cells) {
    PrintRow(cells);
    std::vector<std::string> rule;
    for (size_t i = 0; i < cells.size(); ++i) rule.emplace_back("---");
    PrintRow(rule);
}

inline std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The sections, in the order the program runs them.
void RunFloorBench();
void RunParallelBench();
#if !defined(_WIN32)
void RunCostBench();
void RunRestBench();
void RunScanBench();
void RunSteadyStateBench();
#endif
#if defined(TD_BENCH_DAEMON_SECTION)
void RunDaemonBench();
#endif

}  // namespace bench
