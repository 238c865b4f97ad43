// A raw device on the simulated bus that answers text commands from a
// script, for replies the reader model does not give. Records every output
// report it receives.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tallidor_usb_sim.h"

// Text arriving in output reports is joined in `pending_` until its last report, then looked up
// whole in `script_`. The mutex guards script and logs, so a test may use them while the bus
// delivers reports.
class ScriptedDevice {
  public:
    // An input report carrying `text` with the length byte set to its size.
    static std::vector<uint8_t> TextReport(const std::string& text) {
        std::vector<uint8_t> report(65, 0);
        report[1] = 1;
        report[2] = static_cast<uint8_t>(text.size());
        // 65 bytes less the three before the text leave room for 62 characters. "key" gives 00 01
        // 03 6B 65 79, then zeros.
        std::memcpy(&report[3], text.data(), std::min<size_t>(text.size(), 62));
        return report;
    }

    ScriptedDevice(int32_t vendorId = 0x04D8, int32_t productId = 0xFE2B) {
        tdSimDeviceInfo info{};
        info.vendorId = vendorId;
        info.productId = productId;
        info.versionNumber = 0x0203;
        info.inputReportLength = 65;
        info.outputReportLength = 65;
        info.friendlyName = "Scripted device";
        info.deviceDescription = "HID-compliant device";
        info.productString = "Scripted";
        // The bus keeps `this` as callback context, so the object must not move; hence no copying.
        // A report arriving before `device_` is set finds an empty script and triggers no send.
        device_ = tdSimPlugDevice(&info, &OnOutput, this);
    }
    ~ScriptedDevice() { tdSimReleaseDevice(device_); }
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    tdSimDevice* device() const { return device_; }

    // The reports sent when the complete command text `command` arrives.
    void Answer(const std::string& command, std::vector<std::vector<uint8_t>> reports) {
        std::lock_guard lock(mutex_);
        script_[command] = std::move(reports);
    }
    void AnswerText(const std::string& command, const std::vector<std::string>& texts) {
        std::vector<std::vector<uint8_t>> reports;
        for (const auto& text : texts) reports.push_back(TextReport(text));
        Answer(command, std::move(reports));
    }

    void Send(const std::vector<uint8_t>& report) {
        tdSimSendInput(device_, report.data(), static_cast<int32_t>(report.size()));
    }

    std::vector<std::vector<uint8_t>> OutputReports() const {
        std::lock_guard lock(mutex_);
        return outputs_;
    }
    std::vector<std::string> Commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // The script and a half-received text in `pending_` survive this.
    void ClearLog() {
        std::lock_guard lock(mutex_);
        outputs_.clear();
        commands_.clear();
    }

  private:
    static void TD_CALL OnOutput(void* context, tdSimDevice*, const uint8_t* report, int32_t length) {
        static_cast<ScriptedDevice*>(context)->Receive(report, length);
    }

    void Receive(const uint8_t* report, int32_t length) {
        std::vector<std::vector<uint8_t>> answer;
        {
            std::lock_guard lock(mutex_);
            // Logged before the length check, so reports too short to hold text are recorded too.
            outputs_.emplace_back(report, report + length);
            if (length < 3) return;
            // Bounds the length byte by what arrived: 200 in a 65-byte report yields 62
            // characters.
            const size_t count = std::min<size_t>(report[2], static_cast<size_t>(length) - 3);
            pending_.append(reinterpret_cast<const char*>(report + 3), count);
            if (report[1] > 1) return;  // more reports of this text follow
            commands_.push_back(pending_);
            const auto found = script_.find(pending_);
            if (found != script_.end()) answer = found->second;
            pending_.clear();
        }
        // Sent from a copy after the lock is released: if a send led back into `Receive` on this
        // thread, the non-recursive mutex would deadlock.
        for (const auto& input : answer) Send(input);
    }

    tdSimDevice* device_ = nullptr;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::vector<uint8_t>>> script_;
    std::vector<std::vector<uint8_t>> outputs_;
    std::vector<std::string> commands_;
    std::string pending_;
};
