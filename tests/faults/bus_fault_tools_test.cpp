// The bus's tools for the fault matrix and the benchmarks, seen through the
// library: USB timing changes no result, and the report trigger strikes
// exactly before the report it names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

// One call and what it gave the caller, as text to compare.
struct Call {
    const char* name;
    std::function<std::string(int32_t id)> run;
};

// Joins code and raw bytes as "code:bytes". The append takes an explicit length, so zero bytes
// inside or after a string count too: code 0 with a 16-byte buffer gives 18 characters. Without
// data, only the code is compared.
std::string Result(int32_t code, const void* data = nullptr, size_t size = 0) {
    std::string text = std::to_string(code);
    if (data != nullptr) text.append(":").append(static_cast<const char*>(data), size);
    return text;
}

// The entries run in order on both readers. The write comes last because it changes the key's
// memory, which the page entry reads.
const std::vector<Call>& Calls() {
    static const std::vector<Call> calls = {
        {"key",
         [](int32_t id) {
             KeyIdentity identity{};
             const int32_t code = tdUSBGetKeyID(id, &identity);
             return Result(code, &identity, sizeof identity);
         }},
        {"page",
         [](int32_t id) {
             // Zeroed so that bytes the call leaves alone are equal for both readers; leftovers
             // from the stack would differ by chance.
             uint8_t page[64] = {};
             const int32_t code = tdUSBReadPageFromKey(id, 3, page, sizeof page);
             return Result(code, page, sizeof page);
         }},
        {"serial",
         [](int32_t id) {
             char serial[50] = {};
             const int32_t code = tdUSBGetSerialNumber(id, serial, sizeof serial);
             return Result(code, serial, sizeof serial);
         }},
        {"eeprom",
         [](int32_t id) {
             uint8_t image[64] = {};
             const int32_t code = tdUSBReadDataFromEEPROM(id, image, sizeof image);
             return Result(code, image, sizeof image);
         }},
        {"version",
         [](int32_t id) {
             char version[16] = {};
             const int32_t code = tdUSBGetFirmwareVersion(id, version, sizeof version);
             return Result(code, version, sizeof version);
         }},
        {"write pages",
         [](int32_t id) {
             std::vector<uint8_t> data(16 * 32);
             // The cast keeps the low byte, so i = 37 gives 259 - 256 = 3. The pattern repeats
             // only every 256 bytes, so neighbouring 32-byte pages differ and a swapped pair would
             // show.
             for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
             return Result(tdUSBWritePagesToKey(id, 16, data.data(), static_cast<int32_t>(data.size())));
         }},
    };
    return calls;
}

class BusFaultTools : public SimTest {};

TEST_F(BusFaultTools, UsbTimingChangesNoResult) {
    tdSimReader* instant = nullptr;
    tdSimReader* timed = nullptr;
    const int32_t instantId = ConnectedReader(11, &instant);
    const int32_t timedId = ConnectedReader(12, &timed);
    // Applies to this one device and comes after connecting, so only the calls compared below run
    // with the frame time.
    tdSimSetFrameTime(tdSimReaderDevice(timed), TD_SIM_FULL_SPEED_FRAME_US);
    for (tdSimReader* reader : {instant, timed}) {
        // Both readers get the same key and serial number, leaving the timing as the only intended
        // difference between their answers.
        tdSimReaderPlaceKey(reader, "23", "0000012345AB", "7E");
        tdSimReaderSetSerialNumber(reader, 4660);
    }
    for (const Call& call : Calls()) {
        SCOPED_TRACE(call.name);
        EXPECT_EQ(call.run(timedId), call.run(instantId));
    }
    // 512 bytes are the 16 pages of 32 that the last call wrote. Comparing them checks what was
    // stored, which the write's result code alone does not show.
    std::vector<uint8_t> instantMemory(512), timedMemory(512);
    tdSimReaderGetKeyMemory(instant, instantMemory.data(), 512);
    tdSimReaderGetKeyMemory(timed, timedMemory.data(), 512);
    EXPECT_EQ(timedMemory, instantMemory);
}

TEST_F(BusFaultTools, ADefaultFrameTimeReachesDevicesPluggedLater) {
    // A null device sets the default, so this must come before the reader is plugged in.
    tdSimSetFrameTime(nullptr, TD_SIM_FULL_SPEED_FRAME_US);
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(13, &reader);
    // Puts the default back to 0, so that devices plugged in later do not inherit the frame time.
    tdSimSetFrameTime(nullptr, 0);
    tdSimReaderPlaceKey(reader, "37", "00000ABCDEF1", "3C");
    EXPECT_EQ(tdUSBGetKeyPageSize(id), 64);
}

TEST_F(BusFaultTools, CountsTheReportsOfAnOperationBothWays) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(14, &reader);
    tdSimDevice* device = tdSimReaderDevice(reader);
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t reports;
    };
    char text[64];
    const Case cases[] = {
        {"LED: one write", [&] { return tdUSBSetLED(id, TD_LED_GREEN); }, 1},
        {"version: a write and its reply", [&] { return tdUSBGetFirmwareVersion(id, text, sizeof text); }, 2},
        {"serial number: a write and three replies", [&] { return tdUSBGetSerialNumber(id, text, sizeof text); }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Setting a trigger, even one with no action, restarts the count. The expected 1, 2 and 4
        // are therefore per call, not the running totals 1, 3 and 7.
        tdSimSetReportTrigger(device, 0, TD_SIM_TRIGGER_NONE);
        EXPECT_EQ(c.call(), TD_OK);
        EXPECT_EQ(tdSimReportCount(device), c.reports);
    }
    // -1 cannot be mistaken for a device that has seen 0 reports.
    EXPECT_EQ(tdSimReportCount(nullptr), -1);
}

TEST_F(BusFaultTools, EachActionStrikesBeforeTheReportItNames) {
    // Reports are numbered from 1, and the one the fault strikes is counted: a fault at report 2
    // leaves a count of 2. A trigger at 3 is never reached, so the count also stays at 2 but the
    // call succeeds.
    struct Case {
        const char* name;
        int32_t action;
        int32_t report;
        int32_t expected;
        int32_t counted;  // reports the exchange reached
    };
    // The version exchange is report 1 (the command) and report 2 (the reply).
    const Case cases[] = {
        {"unplugged before the command: the write finds it gone", TD_SIM_TRIGGER_UNPLUG, 1, TD_ERR_DEVICE_NOT_FOUND, 1},
        {"unplugged before the reply: the read finds it gone", TD_SIM_TRIGGER_UNPLUG, 2, TD_ERR_DEVICE_NOT_FOUND, 2},
        {"silent from the command on", TD_SIM_TRIGGER_STOP_ANSWERING, 1, TD_ERR_TIMEOUT, 1},
        {"silent from the reply on", TD_SIM_TRIGGER_STOP_ANSWERING, 2, TD_ERR_TIMEOUT, 2},
        {"the command's write stalls", TD_SIM_TRIGGER_STALL_WRITES, 1, TD_ERR_TIMEOUT, 1},
        {"stalls from the reply on: nothing left to write", TD_SIM_TRIGGER_STALL_WRITES, 2, TD_OK, 2},
        {"a report the exchange does not reach", TD_SIM_TRIGGER_UNPLUG, 3, TD_OK, 2},
    };
    // Each case plugs in a fresh reader, numbered 21 to 27, because a fault outlasts the call it
    // struck.
    int32_t serial = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdSimReader* reader = nullptr;
        const int32_t id = ConnectedReader(++serial, &reader);
        tdSimDevice* device = tdSimReaderDevice(reader);
        // Set after connecting, so that report 1 is the version command and not something sent
        // during the connection.
        tdSimSetReportTrigger(device, c.report, c.action);
        char version[16] = {};
        EXPECT_EQ(tdUSBGetFirmwareVersion(id, version, sizeof version), c.expected);
        EXPECT_EQ(tdSimReportCount(device), c.counted);
        // After the fault the reader has either gone or stays as the action left it.
        if (c.action == TD_SIM_TRIGGER_STALL_WRITES) {
            // The stall persists. Even where the version call succeeded, with the stall starting
            // at report 2, the next write times out.
            EXPECT_EQ(tdUSBSetLED(id, TD_LED_RED), TD_ERR_TIMEOUT);
        }
        if (c.action == TD_SIM_TRIGGER_STOP_ANSWERING) {
            // Setting the LED is a single write that expects no reply, so a silent reader does not
            // make it fail.
            EXPECT_EQ(tdUSBSetLED(id, TD_LED_RED), TD_OK);
            EXPECT_EQ(tdSimReaderLedState(reader), TD_LED_RED) << "writes still reach a silent reader";
        }
    }
}

// A device whose handler is slow once armed: its owner must be able to free
// the context as soon as releasing the device returns.
struct SlowHandler {
    // Stays false during the scan and connection, so that reports sent then pass through the
    // handler without the delay.
    std::atomic<bool> armed{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};

    static void TD_CALL OnOutput(void* context, tdSimDevice*, const uint8_t*, int32_t) {
        auto* self = static_cast<SlowHandler*>(context);
        if (!self->armed.load()) return;
        // Tells the test thread that the handler is running, before the sleep opens the window for
        // the release.
        self->entered.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // gives a release the time to overtake
        // Touches the context after the sleep. If the release returned early and the owner freed
        // the context, this store would hit freed memory.
        self->finished.store(true);
    }
};

TEST_F(BusFaultTools, ReleasingADeviceWaitsForItsHandler) {
    SlowHandler slow;
    tdSimDeviceInfo info{0x04D8, 0xFE2B, 0x0100, 65, 65, "Slow", "HID", "Slow"};
    tdSimDevice* device = tdSimPlugDevice(&info, &SlowHandler::OnOutput, &slow);
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    const int32_t id = DeviceIdOf(0);
    ASSERT_EQ(tdUSBConnectToDevice(id), TD_OK);
    slow.armed.store(true);
    // Runs on its own thread so that this one can release the device in mid-call. The result is
    // ignored, since the device goes away underneath it.
    std::thread writer([&] { tdUSBSetLED(id, TD_LED_OFF); });
    while (!slow.entered.load()) std::this_thread::yield();
    tdSimReleaseDevice(device);
    // Checked before the join, because waiting for the writer could give the handler time to
    // finish and hide an early return.
    EXPECT_TRUE(slow.finished.load()) << "the handler still ran when the release returned";
    // Needed before the thread object goes out of scope, as destroying a joinable std::thread ends
    // the process. The ASSERT checks above return before the thread exists.
    writer.join();
}

}  // namespace
