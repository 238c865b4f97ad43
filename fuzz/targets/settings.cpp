// The plain exchanges of the command channel: firmware version, settings and
// LED, with a monitor callback watching every report.
#include <atomic>
#include <memory>

#include "fuzz_reader.h"

namespace {

// Each fuzz input drives one fixed run of calls against a reader that is built from the same
// bytes. The monitor is installed first, so it checks the reports of all later exchanges, and
// every result must be in the set its call allows.
std::atomic<int> g_reportsSeen{0};

void TD_CALL Monitor(const uint8_t* report, int32_t length, int32_t direction) {
    fuzz::Require(report != nullptr && length == fuzz::kReportLength, "monitor: one whole report");
    fuzz::Require(direction == 0 || direction == 1, "monitor: direction");
    // Touches every byte, so a report shorter than its length is caught.
    int sum = 0;
    for (int32_t at = 0; at < length; ++at) sum += report[at];
    // Report bytes are unsigned, so the sum is not negative and each report adds 1; testing it
    // gives the reads above a use.
    g_reportsSeen.fetch_add(sum >= 0 ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    // Gives 11 to 18: a byte of 13 makes 11 + 5 = 16.
    const int32_t versionSize = 11 + input.Byte() % 8;
    fuzz::FuzzReader reader(input);
    fuzz::Require(tdUSBEnableMonitoring(reader.id(), &Monitor) == TD_OK, "monitor: enabled");

    auto version = std::make_unique<char[]>(static_cast<size_t>(versionSize));
    fuzz::RequireCodeIn(tdUSBGetFirmwareVersion(reader.id(), version.get(), versionSize), {TD_OK, TD_ERR_TIMEOUT},
                        "firmware version: result code");
    // make_unique zeroed the array, so a nonzero byte here was written by the call; at size 11
    // nothing is checked.
    for (int32_t at = 11; at < versionSize; ++at) {
        fuzz::Require(version[static_cast<size_t>(at)] == 0, "firmware version: at most 11 characters");
    }
    // A reply without the expected phrase gives TD_ERR_READ, which arbitrary input can cause.
    const std::initializer_list<int32_t> confirmed = {TD_OK, TD_ERR_TIMEOUT, TD_ERR_READ};
    fuzz::RequireCodeIn(tdUSBSetSettingmode(reader.id(), 1), confirmed, "setting mode on: result code");
    fuzz::RequireCodeIn(tdUSBSetSettingmode(reader.id(), 0), confirmed, "setting mode off: result code");
    fuzz::RequireCodeIn(tdUSBDeactivateTimeout(reader.id()), confirmed, "time-out: result code");
    // No reply is read, so input cannot excuse a failure.
    fuzz::RequireCodeIn(tdUSBSetLED(reader.id(), TD_LED_RED), {TD_OK}, "LED: result code");
    return 0;
}
