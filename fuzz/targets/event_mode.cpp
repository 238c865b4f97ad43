// Event mode: the answer to "evs", then whatever the reader sends unasked,
// handed to the watcher thread, then the switch-off.
#include <atomic>
#include <chrono>
#include <thread>

#include "fuzz_reader.h"

namespace {

std::atomic<int> g_keyEvents{0};
std::atomic<int> g_ends{0};

void TD_CALL OnKey(int32_t, KeyIdentity* identity) {
    fuzz::Require(identity != nullptr, "event: an identity");
    fuzz::Require(fuzz::Terminated(identity->status) && fuzz::Terminated(identity->id) &&
                      fuzz::Terminated(identity->familyCode) && fuzz::Terminated(identity->crc),
                  "event: every text terminated in its field");
    const std::string status = identity->status;
    fuzz::Require(status == "KEY_PRESENT" || status == "KEY_REMOVED" || status.empty(), "event: status text");
    g_keyEvents.fetch_add(1);
}

void TD_CALL OnEnd(int32_t) {
    g_ends.fetch_add(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const bool withKeyCallback = input.Byte() % 4 != 0;
    fuzz::FuzzReader reader(input);
    tdSimSetReportTrigger(reader.device(), 0, TD_SIM_TRIGGER_NONE);  // counts the reports
    const int endsBefore = g_ends.load();
    const int32_t on = tdUSBSetEventmode(reader.id(), 1, 1, withKeyCallback ? &OnKey : nullptr, &OnEnd);
    fuzz::RequireCodeIn(on, {TD_OK, TD_ERR_TIMEOUT, TD_ERR_READ}, "event mode on: result code");
    if (on == TD_OK) {
        const int32_t before = tdSimReportCount(reader.device());
        const int sent = reader.SendRestUnasked();
        // The watcher takes the reports one by one, unless its watch ends
        // (at the first report when there is no key callback).
        for (int wait = 0;
             wait < 1000 && g_ends.load() == endsBefore && tdSimReportCount(reader.device()) < before + sent; ++wait) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    // Once the input is used up the switch-off gets the reader's own answer,
    // and the caller must get it, not the watcher.
    reader.AnswerWhenExhausted({fuzz::TextReport("Eventmode off")});
    const int32_t off = tdUSBSetEventmode(reader.id(), 0, 0, nullptr, nullptr);
    if (on == TD_OK) fuzz::Require(off == TD_OK, "event mode off: the caller gets the reply");
    fuzz::RequireCodeIn(off, {TD_OK, TD_ERR_TIMEOUT, TD_ERR_READ}, "event mode off: result code");
    return 0;
}
