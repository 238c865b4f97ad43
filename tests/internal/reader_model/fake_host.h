// A host for the reader model without any transport: it frames texts and
// frames as the library does and collects what the model sends back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_internal.h"

namespace td::sim {

// A bootloader request as the library builds it.
inline Report Frame(uint8_t command, uint8_t size = 0, uint32_t address = 0, const std::vector<uint8_t>& data = {}) {
    // Starts zeroed, so byte 0 and everything behind the data stay 0.
    Report frame{};
    frame[1] = 1;
    // The 5 covers the command, the size and three address bytes, so a write of 16 has length 21.
    // The size argument is independent of data: a read of 8 passes size 8 with no data and keeps
    // length 5.
    frame[2] = static_cast<uint8_t>(5 + data.size());
    frame[3] = command;
    frame[4] = size;
    // The address goes low byte first, and bits above the 24th are dropped: 0x7FF1 becomes F1 7F
    // 00.
    frame[5] = static_cast<uint8_t>(address & 0xFF);
    frame[6] = static_cast<uint8_t>(address >> 8 & 0xFF);
    frame[7] = static_cast<uint8_t>(address >> 16 & 0xFF);
    // Data starts at byte 8, and the caller must keep it short enough for the rest of the report.
    std::copy(data.begin(), data.end(), frame.begin() + 8);
    return frame;
}

// The texts a run of input reports carries, each finished by its report
// with byte 1 <= 1.
inline std::vector<std::string> TextsOf(const std::vector<Report>& reports) {
    std::vector<std::string> texts;
    std::string text;
    for (const Report& report : reports) {
        // Byte 2 holds the number of characters, which start at byte 3. Reports with byte 1 of 3,
        // 2 and 1 join into one text; a text whose last report is not in the list is left out.
        text.append(reinterpret_cast<const char*>(report.data() + 3), report[2]);
        if (report[1] <= 1) {
            texts.push_back(std::move(text));
            // A moved-from string has no specified content, so it is emptied before the next text
            // is appended.
            text.clear();
        }
    }
    return texts;
}

// Sends go straight into the model, whose callbacks store reports and count reenumerations here.
// Late replies come from the model's worker, so that data is guarded by lock_. The callbacks hold
// this object's address, so it must stay in place while the model lives.
class FakeHost {
  public:
    explicit FakeHost(uint16_t serialNumber = 4660)
        : model_(MakeReaderModel(
              {[this](const uint8_t* report, size_t length) { Receive(report, length); }, [this] { Reenumerated(); }},
              serialNumber)) {}

    ReaderModel& model() { return *model_; }

    // Sends a text in reports of 62 characters, byte 1 counting down.
    void Send(const std::string& text) {
        // Rounds up: 62 characters need one report, 63 need two, and 128 need three of 62, 62 and
        // 4 with byte 1 at 3, 2, 1. An empty text still sends one report, with byte 1 and the
        // length both 0.
        const size_t count = text.empty() ? 1 : (text.size() + 61) / 62;
        for (size_t index = 0; index < count; ++index) {
            Report report{};
            const size_t offset = index * 62;
            const size_t chars = std::min<size_t>(62, text.size() - std::min(offset, text.size()));
            report[1] = static_cast<uint8_t>(text.empty() ? 0 : count - index);
            report[2] = static_cast<uint8_t>(chars);
            std::memcpy(report.data() + 3, text.data() + std::min(offset, text.size()), chars);
            HandleOutputReport(*model_, report.data(), report.size());
        }
    }

    void SendFrame(const Report& frame) { HandleOutputReport(*model_, frame.data(), frame.size()); }

    std::vector<Report> TakeReports() {
        std::lock_guard<std::mutex> hold(lock_);
        // Taking and emptying the list under one lock means that no report arriving in between is
        // lost.
        return std::exchange(received_, {});
    }

    std::vector<std::string> TakeTexts() { return TextsOf(TakeReports()); }

    // Returns what has arrived by the time Send is done, including leftovers from earlier sends. A
    // delayed reply needs WaitForReports first.
    std::vector<std::string> Exchange(const std::string& text) {
        Send(text);
        return TakeTexts();
    }

    std::vector<Report> ExchangeFrame(const Report& frame) {
        SendFrame(frame);
        return TakeReports();
    }

    // Waits (without limit in practice) until `count` reports have arrived.
    bool WaitForReports(size_t count) {
        std::unique_lock<std::mutex> hold(lock_);
        // Counts reports, not texts, and leaves them in place for TakeReports. It gives false
        // after 30 seconds.
        return arrived_.wait_for(hold, std::chrono::seconds(30), [&] { return received_.size() >= count; });
    }

    int reenumerations() {
        std::lock_guard<std::mutex> hold(lock_);
        return reenumerations_;
    }

    ReaderState State() {
        // The caller gets a snapshot: later changes in the model do not show in it, and editing it
        // does not reach the model. Change is the way to edit.
        ReaderState copy;
        WithState(*model_, [&](ReaderState& state) { copy = state; });
        return copy;
    }

    void Change(const std::function<void(ReaderState&)>& change) { WithState(*model_, change); }

    // Received reports stay readable afterwards, but nothing may be sent and model() may not be
    // called any more.
    void ResetModel() { model_.reset(); }

  private:
    void Receive(const uint8_t* report, size_t length) {
        EXPECT_EQ(length, kReportLength);
        Report copy{};
        // A wrong length is reported above without stopping, so the copy is limited to the size of
        // the report. A shorter one leaves zeros at the end.
        std::memcpy(copy.data(), report, std::min(length, kReportLength));
        std::lock_guard<std::mutex> hold(lock_);
        received_.push_back(copy);
        arrived_.notify_all();
    }

    void Reenumerated() {
        std::lock_guard<std::mutex> hold(lock_);
        ++reenumerations_;
    }

    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Report> received_;
    int reenumerations_ = 0;
    ReaderModelPtr model_;  // last: it goes first, while the fields above still live
};

inline std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : bytes) {
        // High half first, so 0x3C becomes "3C".
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

}  // namespace td::sim
