// Faults at every step: each operation that talks to a reader, with the
// reader unplugged, gone silent or stalling its writes before the 1st, 2nd,
// ... report of the operation, until the operation gets through without
// meeting the fault. Each time the result must be one of the operation's
// codes, the call must end, and the library must go on working with another
// reader. (Leaks and bad memory are the sanitizer builds' part.)
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

using namespace std::chrono_literals;
using Codes = std::set<int32_t>;

// The time-outs of the operations are long; divided, a missing answer costs
// a few milliseconds. The reader model answers inside the write, so no
// answer that does come is late.
constexpr int32_t kFaultTimeDivisor = 500;
// A hang guard, far above any operation's time-outs at this divisor; not a
// speed requirement.
constexpr auto kHangLimit = 60s;
constexpr int kMostReports = 100;

constexpr int32_t kFaultySerial = 7001;
constexpr int32_t kHealthySerial = 7002;
constexpr int32_t kNewcomerSerial = 7003;

constexpr const char* kFamily = "23";  // 16 pages of 32 bytes
constexpr const char* kKeyId = "0000012345AB";
constexpr const char* kKeyCrc = "7E";

// The channel's codes when a transfer fails or an answer is missing, which
// every operation that talks to the reader may give.
const Codes kChannel = {TD_OK, TD_ERR_NOT_CONNECTED, TD_ERR_DEVICE_NOT_FOUND, TD_ERR_UNKNOWN, TD_ERR_TIMEOUT};

Codes With(Codes codes, std::initializer_list<int32_t> more) {
    codes.insert(more);
    return codes;
}

enum class Mode {
    Firmware,    // the ordinary firmware, a key on the reader
    Bootloader,  // the reader runs its bootloader
    Newcomer,    // a reader that the operation itself finds (the scan)
};

// What an operation runs on.
struct Target {
    int32_t id = -1;
    tdSimReader* reader = nullptr;
};

struct Operation {
    std::string name;
    Mode mode;
    std::function<int32_t(const Target&)> run;
    Codes codes;                                     // results its failure list allows
    int32_t normal = TD_OK;                          // its result on a healthy reader
    std::function<void(const Target&)> before = {};  // untouched by the fault
    std::function<void(const Target&)> after = {};   // tidies up, fault or not
};

// Test names and failure messages show the operation's name.
void PrintTo(const Operation& operation, std::ostream* out) {
    *out << operation.name;
}

void TD_CALL IgnoreKey(int32_t, KeyIdentity*) {}
void TD_CALL IgnoreEnd(int32_t) {}

void SwitchEventModeOff(const Target& target) {
    tdUSBSetEventmode(target.id, 0, 0, nullptr, nullptr);
}
void SwitchEventModeOn(const Target& target) {
    ASSERT_EQ(tdUSBSetEventmode(target.id, 1, 1, IgnoreKey, IgnoreEnd), TD_OK);
}

std::vector<Operation> Operations() {
    static const uint8_t kAddress[3] = {0x40, 0x00, 0x00};
    static const uint8_t kData[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto page = [](const Target& t) {
        uint8_t buffer[64];
        return tdUSBReadPageFromKey(t.id, 5, buffer, sizeof buffer);
    };
    auto key = [](const Target& t) {
        KeyIdentity identity{};
        return tdUSBGetKeyID(t.id, &identity);
    };
    return {
        {"GetKeyID", Mode::Firmware, key, kChannel},
        {"GetKeyPageSize",
         Mode::Firmware,
         [](const Target& t) { return tdUSBGetKeyPageSize(t.id); },
         {32, 0, TD_ERR_NO_KEY, TD_ERR_NOT_CONNECTED, TD_ERR_DEVICE_NOT_FOUND},
         32},
        {"GetNrOfPages",
         Mode::Firmware,
         [](const Target& t) { return tdUSBGetNrOfPages(t.id); },
         {16, 0, TD_ERR_NOT_CONNECTED, TD_ERR_DEVICE_NOT_FOUND},
         16},
        {"ReadPageFromKey", Mode::Firmware, page,
         With(kChannel, {TD_ERR_NO_DEVICE, TD_ERR_ILLEGAL_PAGE, TD_ERR_BUFFER_TOO_SMALL, TD_ERR_WRONG_KEY_TYPE,
                         TD_ERR_READ, TD_ERR_EVENT_MODE, TD_ERR_CORRUPT_DATA})},
        {"WritePagesToKey", Mode::Firmware, [](const Target& t) { return tdUSBWritePagesToKey(t.id, 2, kData, 64); },
         With(kChannel, {TD_ERR_WRONG_KEY_TYPE, TD_ERR_WRONG_PAGE_SIZE, TD_ERR_WRONG_PAGE_COUNT, TD_ERR_TOO_FEW_DATA})},
        {"SetEventmode on",
         Mode::Firmware,
         [](const Target& t) { return tdUSBSetEventmode(t.id, 1, 1, IgnoreKey, IgnoreEnd); },
         With(kChannel, {TD_ERR_READ}),
         TD_OK,
         {},
         SwitchEventModeOff},
        {"SetEventmode off", Mode::Firmware,
         [](const Target& t) { return tdUSBSetEventmode(t.id, 0, 0, nullptr, nullptr); }, With(kChannel, {TD_ERR_READ}),
         TD_OK, SwitchEventModeOn},
        {"SetLED", Mode::Firmware, [](const Target& t) { return tdUSBSetLED(t.id, TD_LED_RED); }, kChannel},
        {"SetSettingmode", Mode::Firmware, [](const Target& t) { return tdUSBSetSettingmode(t.id, 1); },
         With(kChannel, {TD_ERR_READ})},
        {"DeactivateTimeout", Mode::Firmware, [](const Target& t) { return tdUSBDeactivateTimeout(t.id); },
         With(kChannel, {TD_ERR_READ})},
        {"GetFirmwareVersion", Mode::Firmware,
         [](const Target& t) {
             char version[32];
             return tdUSBGetFirmwareVersion(t.id, version, sizeof version);
         },
         kChannel},
        {"GetSerialNumber",
         Mode::Firmware,
         [](const Target& t) {
             char serial[64];
             return tdUSBGetSerialNumber(t.id, serial, sizeof serial);
         },
         {TD_OK, TD_ERR_READ, TD_ERR_NOT_CONNECTED, TD_ERR_DEVICE_NOT_FOUND}},
        {"ReadDataFromEEPROM", Mode::Firmware,
         [](const Target& t) {
             uint8_t image[64];
             return tdUSBReadDataFromEEPROM(t.id, image, sizeof image);
         },
         With(kChannel, {TD_ERR_READ, TD_ERR_CORRUPT_DATA})},
        {"WriteDataToEEPROM", Mode::Firmware, [](const Target& t) { return tdUSBWriteDataToEEPROM(t.id, kData, 64); },
         With(kChannel, {TD_ERR_ILLEGAL_PAGE, TD_ERR_WRITE})},
        {"DeleteEEPROM", Mode::Firmware, [](const Target& t) { return tdUSBDeleteEEPROM(t.id, "tdsim-erase"); },
         With(kChannel, {TD_ERR_WRONG_PASSWORD})},
        {"ReadBootLoaderVersion", Mode::Bootloader,
         [](const Target& t) {
             char version[16];
             return tdUSBReadBootLoaderVersion(t.id, version, sizeof version);
         },
         With(kChannel, {TD_ERR_READ})},
        {"SetSoftwareUpdateFlag", Mode::Bootloader, [](const Target& t) { return tdUSBSetSoftwareUpdateFlag(t.id); },
         With(kChannel, {TD_ERR_READ})},
        {"DeleteProgramMemory", Mode::Bootloader,
         [](const Target& t) { return tdUSBDeleteProgramMemory(t.id, kAddress); }, With(kChannel, {TD_ERR_READ})},
        {"WriteDataToProgramMemory", Mode::Bootloader,
         [](const Target& t) { return tdUSBWriteDataToProgramMemory(t.id, kAddress, kData, 16); },
         With(kChannel, {TD_ERR_WRITE})},
        {"ReadDataFromProgramMemory", Mode::Bootloader,
         [](const Target& t) {
             uint8_t buffer[61];
             return tdUSBReadDataFromProgramMemory(t.id, kAddress, buffer, sizeof buffer);
         },
         With(kChannel, {TD_ERR_READ})},
        {"ResetTallidor", Mode::Bootloader, [](const Target& t) { return tdUSBResetTallidor(t.id); }, kChannel},
        {"ScanDevices", Mode::Newcomer, [](const Target&) { return tdUSBScanDevices(); }, {TD_OK}},
    };
}

struct Fault {
    const char* name;
    int32_t action;
};
constexpr Fault kFaults[] = {
    {"unplug", TD_SIM_TRIGGER_UNPLUG},
    {"stop answering", TD_SIM_TRIGGER_STOP_ANSWERING},
    {"stall writes", TD_SIM_TRIGGER_STALL_WRITES},
};

// Runs the call on a thread of its own and gives its result; a call that
// does not end in time is a hang, and the process cannot go on after it.
int32_t RunGuarded(const std::function<int32_t()>& call, const std::string& what) {
    std::packaged_task<int32_t()> task(call);
    std::future<int32_t> result = task.get_future();
    std::thread runner(std::move(task));
    if (result.wait_for(kHangLimit) != std::future_status::ready) {
        std::fprintf(stderr, "%s: the call did not end\n", what.c_str());
        std::abort();
    }
    runner.join();
    return result.get();
}

class FaultMatrix : public SimTest, public ::testing::WithParamInterface<Operation> {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        tdSimSetTimeDivisor(kFaultTimeDivisor);
    }

    // A reader in the operation's mode, registered and (but for the scan)
    // connected. Readers plugged here are released by the caller.
    static Target Prepare(Mode mode, int32_t serialNumber) {
        Target target;
        target.reader = tdSimPlugReader(serialNumber);
        if (mode == Mode::Newcomer) return target;
        tdSimReaderPlaceKey(target.reader, kFamily, kKeyId, kKeyCrc);
        if (mode == Mode::Bootloader) tdSimReaderEnterBootloader(target.reader);
        EXPECT_EQ(tdUSBScanDevices(), TD_OK);
        // The reader found last heads the list (in its bootloader it has no
        // serial number to be told apart by).
        DeviceListEntry newest{};
        EXPECT_EQ(tdUSBGetDeviceListIndex(&newest, 0), TD_OK);
        target.id = newest.deviceId;
        EXPECT_EQ(tdUSBConnectToDevice(target.id), TD_OK);
        return target;
    }

    // The healthy reader answers as it should.
    void ExpectWorking(const Target& healthy, Mode mode) {
        if (mode == Mode::Bootloader) {
            char version[4] = {};
            EXPECT_EQ(tdUSBReadBootLoaderVersion(healthy.id, version, sizeof version), TD_OK);
            EXPECT_STREQ(version, "1.0");
            return;
        }
        KeyIdentity identity{};
        EXPECT_EQ(tdUSBGetKeyID(healthy.id, &identity), TD_OK);
        EXPECT_EQ(identity.keyPresent, 1);
        EXPECT_STREQ(identity.id, kKeyId);
        char serial[64] = {};
        EXPECT_EQ(tdUSBGetSerialNumber(healthy.id, serial, sizeof serial), TD_OK);
        EXPECT_EQ(std::string(serial), std::to_string(kHealthySerial));
    }

    // Only the healthy reader is left, under the same ID, and it is open.
    static void ExpectOnlyHealthyLeft(const Target& healthy) {
        ASSERT_EQ(tdUSBGetNumberOfDevices(), 1);
        DeviceListEntry entry{};
        ASSERT_EQ(tdUSBGetDevice(healthy.id, &entry), TD_OK);
        EXPECT_EQ(entry.connectionState, TD_STATE_OPEN);
    }
};

TEST_P(FaultMatrix, EveryReportCanFail) {
    const Operation& operation = GetParam();
    // The other reader: never faulted, and in the same mode (a scan's
    // newcomer is checked against an ordinary reader).
    const Mode healthyMode = operation.mode == Mode::Newcomer ? Mode::Firmware : operation.mode;
    Target healthy = Prepare(healthyMode, kHealthySerial);
    ASSERT_GE(healthy.id, 0);

    for (const Fault& fault : kFaults) {
        bool struck = true;
        for (int report = 1; struck; ++report) {
            ASSERT_LE(report, kMostReports) << "the operation never got through";
            const std::string what = operation.name + ", " + fault.name + " before report " + std::to_string(report);
            SCOPED_TRACE(what);
            Target faulty = Prepare(operation.mode, operation.mode == Mode::Newcomer ? kNewcomerSerial : kFaultySerial);
            if (operation.before) operation.before(faulty);
            tdSimDevice* device = tdSimReaderDevice(faulty.reader);
            tdSimSetReportTrigger(device, report, fault.action);

            const int32_t code = RunGuarded([&] { return operation.run(faulty); }, what);
            struck = tdSimReportCount(device) >= report;
            EXPECT_TRUE(operation.codes.count(code)) << "unexpected result " << code;
            if (!struck) {
                EXPECT_EQ(code, operation.normal) << "the fault never struck, so the call should succeed";
            }
            if (operation.after) operation.after(faulty);

            // Whatever the fault did, the reader can go and the registry mends.
            tdSimReleaseReader(faulty.reader);
            EXPECT_EQ(tdUSBScanDevices(), TD_OK);
            ExpectOnlyHealthyLeft(healthy);
            ExpectWorking(healthy, healthyMode);
            if (HasFatalFailure()) return;
        }
    }
    // The operation itself still works on the other reader.
    if (operation.before) operation.before(healthy);
    const int32_t code = operation.mode == Mode::Newcomer ? tdUSBScanDevices() : operation.run(healthy);
    EXPECT_EQ(code, operation.normal);
    if (operation.after) operation.after(healthy);
    tdSimReleaseReader(healthy.reader);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultMatrix, ::testing::ValuesIn(Operations()),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                             std::string name;
                             for (char c : info.param.name) {
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             }
                             return name;
                         });

}  // namespace
