// The reader as the fuzzer plays it: a device on the simulated bus that
// answers every output report the library writes with the next batch of
// input reports taken from the fuzz input.
//
// Input layout, one batch per output report, in the order the writes come:
//   one byte      the number of reports in the batch (the byte modulo 8)
//   per report    one byte n (modulo 66), then n bytes: the first n bytes of
//                 a 65-byte input report, the rest zero
// Once the input runs out, writes are answered with nothing (or a fixed
// answer a target sets). Time-outs are
// divided by a large factor, so a missing answer costs microseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tallidor_usb.h"
#include "tallidor_usb_sim.h"

namespace fuzz {

constexpr int32_t kReportLength = 65;
constexpr int32_t kTimeDivisor = 1000000;

using Report = std::vector<uint8_t>;

// A finding: the fuzzer records the input and the stack.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void Require(bool holds, const char* what) {
    if (!holds) Fail(what);
}

// The result codes the library has; anything else is a finding.
inline bool IsKnownCode(int32_t code) {
    if (code == 0) return true;
    if (code < -29 || code > 0) return false;
    return code != -2 && code != -3 && code != -9;
}

inline void RequireCode(int32_t code, const char* what) {
    Require(IsKnownCode(code), what);
}

inline void RequireCodeIn(int32_t code, std::initializer_list<int32_t> allowed, const char* what) {
    for (int32_t value : allowed) {
        if (code == value) return;
    }
    Fail(what);
}

// A text field holds its terminator within its size.
template <size_t N>
bool Terminated(const char (&field)[N]) {
    return std::memchr(field, 0, N) != nullptr;
}

// An input report carrying `text` as the reader frames it.
inline Report TextReport(const std::string& text) {
    Report report(kReportLength, 0);
    report[1] = 1;
    report[2] = static_cast<uint8_t>(text.size());
    std::memcpy(&report[3], text.data(), std::min<size_t>(text.size(), kReportLength - 3));
    return report;
}

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }

    uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }

    Report NextReport() {
        Report report(kReportLength, 0);
        const size_t length = Byte() % (kReportLength + 1);
        for (size_t i = 0; i < length && !Empty(); ++i) report[i] = Byte();
        return report;
    }

    std::vector<Report> NextBatch() {
        std::vector<Report> batch;
        if (Empty()) return batch;
        const int count = Byte() % 8;
        for (int i = 0; i < count; ++i) batch.push_back(NextReport());
        return batch;
    }

    // Up to `count` raw bytes.
    std::vector<uint8_t> Bytes(size_t count) {
        std::vector<uint8_t> bytes;
        while (bytes.size() < count && !Empty()) bytes.push_back(Byte());
        return bytes;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// One reader on the bus, scanned and connected; the fuzz input answers from
// the moment the constructor returns. The destructor unplugs it and checks
// that the registry is empty again.
class FuzzReader {
  public:
    explicit FuzzReader(FuzzInput& input) : input_(input) {
        tdSimSetTimeDivisor(kTimeDivisor);
        tdSimDeviceInfo info{};
        info.vendorId = 0x04D8;
        info.productId = 0xFE2B;
        info.versionNumber = 0x0100;
        info.inputReportLength = kReportLength;
        info.outputReportLength = kReportLength;
        info.friendlyName = "Fuzzed reader";
        info.deviceDescription = "USB Input Device";
        info.productString = "Tallidor Reader";
        device_ = tdSimPlugDevice(&info, &OnOutput, this);
        Require(device_ != nullptr, "the device plugs");
        tdUSBScanDevices();
        Require(tdUSBGetNumberOfDevices() == 1, "the scan finds the reader");
        DeviceListEntry entry{};
        Require(tdUSBGetDeviceListIndex(&entry, 0) == TD_OK, "the reader is listed");
        id_ = entry.deviceId;
        Require(tdUSBConnectToDevice(id_) == TD_OK, "the reader connects");
        std::lock_guard lock(mutex_);
        answering_ = true;
    }

    ~FuzzReader() {
        {
            std::lock_guard lock(mutex_);
            answering_ = false;
        }
        tdSimReleaseDevice(device_);
        tdUSBScanDevices();
        Require(tdUSBGetNumberOfDevices() == 0, "the registry is empty after the reader went");
    }

    FuzzReader(const FuzzReader&) = delete;
    FuzzReader& operator=(const FuzzReader&) = delete;

    int32_t id() const { return id_; }
    tdSimDevice* device() const { return device_; }

    // The answer to every write once the input has run out (none by default).
    void AnswerWhenExhausted(std::vector<Report> batch) {
        std::lock_guard lock(mutex_);
        whenExhausted_ = std::move(batch);
    }

    // Reports the reader sends unasked (event mode), from the rest of the input.
    int SendRestUnasked() {
        std::vector<Report> reports;
        {
            std::lock_guard lock(mutex_);
            while (!input_.Empty()) reports.push_back(input_.NextReport());
        }
        for (const Report& report : reports) tdSimSendInput(device_, report.data(), kReportLength);
        return static_cast<int>(reports.size());
    }

  private:
    static void TD_CALL OnOutput(void* context, tdSimDevice* device, const uint8_t*, int32_t) {
        auto* self = static_cast<FuzzReader*>(context);
        std::vector<Report> batch;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->answering_) return;
            batch = self->input_.Empty() ? self->whenExhausted_ : self->input_.NextBatch();
        }
        for (const Report& report : batch) tdSimSendInput(device, report.data(), kReportLength);
    }

    FuzzInput& input_;
    std::mutex mutex_;
    bool answering_ = false;
    std::vector<Report> whenExhausted_;
    tdSimDevice* device_ = nullptr;
    int32_t id_ = -1;
};

}  // namespace fuzz
