// Many threads: 8 threads make random calls of every export on 4 readers
// for a bounded time, while readers are unplugged, plugged again, keys come
// and go and readers enter their bootloader. Afterwards the registry and the
// readers must be consistent and work as usual. (Data races and bad memory
// are the sanitizer builds' part; this test runs in each of them.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kReaders = 4;
constexpr int32_t kFirstSerial = 8001;
// Time-outs are divided, so a call that waits for a missing answer costs
// milliseconds and the threads get through many calls.
constexpr int32_t kStressTimeDivisor = 1000;
constexpr const char* kKeyId = "0000012345AB";

// How long the threads run: TD_STRESS_SECONDS, else 10 s.
std::chrono::milliseconds StressTime() {
    const char* seconds = std::getenv("TD_STRESS_SECONDS");
    const double value = seconds != nullptr ? std::atof(seconds) : 10.0;
    return std::chrono::milliseconds(static_cast<long>((value > 0 ? value : 10.0) * 1000));
}

bool IsKnownCode(int32_t code) {
    return code == 0 || (code >= -29 && code < 0 && code != -2 && code != -3 && code != -9);
}

// What the callbacks saw; they run on event threads and in transfers.
std::atomic<long> g_keyEvents{0};
std::atomic<long> g_endEvents{0};
std::atomic<long> g_monitored{0};

// Callbacks may call the library: the key callback sometimes switches its
// own watch off, the others look the reader up.
void TD_CALL OnKey(int32_t deviceId, KeyIdentity* identity) {
    if (identity == nullptr || identity->status[0] == '\0') return;
    if (g_keyEvents.fetch_add(1) % 3 == 0) tdUSBSetEventmode(deviceId, 0, 0, nullptr, nullptr);
}
void TD_CALL OnEnd(int32_t deviceId) {
    g_endEvents.fetch_add(1);
    tdUSBDoesDeviceExist(deviceId);
}
void TD_CALL OnReport(const uint8_t* report, int32_t length, int32_t) {
    if (report == nullptr || length <= 0) return;
    if (g_monitored.fetch_add(1) % 16 == 0) {
        DeviceListEntry entry{};
        tdUSBGetDeviceListIndex(&entry, 0);
    }
}

// One of the four readers. The simulated reader is replaced when it is
// plugged again, so it is only touched under the slot's lock.
struct Slot {
    std::mutex mutex;
    tdSimReader* reader = nullptr;
    int32_t serial = 0;
};

class StressTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        tdSimSetTimeDivisor(kStressTimeDivisor);
        for (int i = 0; i < kReaders; ++i) {
            slots_[i].serial = kFirstSerial + i;
            slots_[i].reader = PlugFresh(slots_[i].serial);
        }
    }

    void TearDown() override {
        for (Slot& slot : slots_) tdSimReleaseReader(slot.reader);
        SimTest::TearDown();
    }

    static tdSimReader* PlugFresh(int32_t serial) {
        tdSimReader* reader = tdSimPlugReader(serial);
        tdSimReaderPlaceKey(reader, "23", kKeyId, "7E");
        return reader;
    }

    // A device ID worth calling: mostly a registered one, sometimes one
    // that no record carries.
    static int32_t SomeId(std::mt19937& random) {
        const int32_t count = tdUSBGetNumberOfDevices();
        DeviceListEntry entry{};
        if (count > 0 && random() % 8 != 0 && tdUSBGetDeviceListIndex(&entry, int32_t(random() % count)) == TD_OK)
            return entry.deviceId;
        return int32_t(random() % 12);
    }

    // Takes the key off the reader with this device ID and puts it back.
    void ToggleKeyOf(int32_t id) {
        DeviceListEntry entry{};
        if (tdUSBGetDevice(id, &entry) != TD_OK) return;
        for (Slot& slot : slots_) {
            if (std::to_string(slot.serial) != entry.serialNumber) continue;
            std::lock_guard lock(slot.mutex);
            tdSimReaderRemoveKey(slot.reader);
            tdSimReaderPlaceKey(slot.reader, "23", kKeyId, "7E");
        }
    }

    // One random call; returns its result (a code, or a size or count).
    int32_t RandomCall(std::mt19937& random) {
        static const uint8_t kAddress[3] = {0x40, 0x01, 0x00};
        static const uint8_t kData[64] = {0x10, 0x20, 0x30, 0x40};
        const int32_t id = SomeId(random);
        Slot& slot = slots_[random() % kReaders];
        uint8_t buffer[128];
        char text[256];
        KeyIdentity identity{};
        DeviceListEntry entries[kReaders + 2];
        switch (random() % 34) {
            case 0:
                return tdUSBScanDevices();
            case 1:
                return tdUSBConnectToDevice(id);
            case 2:
                return tdUSBDisconnectFromDevice(id);
            case 3:
                return tdUSBGetKeyID(id, &identity);
            case 4:
                return tdUSBGetKeyPageSize(id);
            case 5:
                return tdUSBGetNrOfPages(id);
            case 6:
                return tdUSBReadPageFromKey(id, int32_t(random() % 17), buffer, 64);
            case 7:
                return tdUSBWritePagesToKey(id, 1, kData, 32);
            case 8: {
                // Watched, the reader gets a key event to report at once.
                const int32_t code = tdUSBSetEventmode(id, 1, 1, OnKey, OnEnd);
                if (code == TD_OK) ToggleKeyOf(id);
                return code;
            }
            case 9:
                return tdUSBSetEventmode(id, 0, 0, nullptr, nullptr);
            case 10:
                return tdUSBSetEventmode(id, 1, 0, nullptr, nullptr);
            case 11:
                return tdUSBSetLED(id, int32_t(random() % 4));
            case 12:
                return tdUSBSetSettingmode(id, int32_t(random() % 2));
            case 13:
                return tdUSBDeactivateTimeout(id);
            case 14:
                return tdUSBGetFirmwareVersion(id, text, 64);
            case 15:
                return tdUSBGetSerialNumber(id, random() % 2 ? text : nullptr, 64);
            case 16:
                return tdUSBReadDataFromEEPROM(id, buffer, 64);
            case 17:
                return tdUSBWriteDataToEEPROM(id, kData, 64);
            case 18:
                return tdUSBDeleteEEPROM(id, random() % 2 ? "tdsim-erase" : "wrong");
            case 19:
                return tdUSBReadBootLoaderVersion(id, text, 16);
            case 20:
                return tdUSBSetSoftwareUpdateFlag(id);
            case 21:
                return tdUSBResetTallidor(id);
            case 22:
                return tdUSBDeleteProgramMemory(id, kAddress);
            case 23:
                return tdUSBWriteDataToProgramMemory(id, kAddress, kData, 16);
            case 24:
                return tdUSBReadDataFromProgramMemory(id, kAddress, buffer, 32);
            case 25:
                return tdUSBSetDebugMode(id, random() % 4 == 0 ? 1 : 0);
            case 26:
                return random() % 2 ? tdUSBEnableMonitoring(id, OnReport) : tdUSBDisableMonitoring(id);
            case 27:
                switch (random() % 6) {
                    case 0:
                        return tdUSBGetNumberOfDevices() >= 0 ? TD_OK : -1;
                    case 1:
                        return tdUSBGetDeviceList(entries, kReaders + 2);
                    case 2:
                        return tdUSBGetDeviceListIndex(entries, int32_t(random() % 6));
                    case 3:
                        return tdUSBGetDevice(id, entries);
                    case 4:
                        return tdUSBDoesDeviceExist(id);
                    default:
                        return tdUSBGetFreeDeviceID() >= 0 ? TD_OK : -1;
                }
            case 28:
                switch (random() % 7) {
                    case 0:
                        return tdUSBGetLastError();
                    case 1:
                        return tdUSBGetErrorString(int32_t(random() % 32) - 30, text, 100);
                    case 2:
                        return tdUSBGetLibraryVersion(text, 64);
                    case 3:
                        return tdUSBGetLibraryPath(text, 256);
                    case 4:
                        return tdUSBSetSerialisation(id);
                    case 5:
                        return tdUSBResetSerialisation(id);
                    default:
                        return tdUSBWriteRawData(id, 0, 0);
                }
            case 29: {
                std::lock_guard lock(slot.mutex);
                if (random() % 2) {
                    tdSimReaderPlaceKey(slot.reader, random() % 2 ? "23" : "37", kKeyId, "7E");
                } else {
                    tdSimReaderRemoveKey(slot.reader);
                }
                return TD_OK;
            }
            case 30: {
                std::lock_guard lock(slot.mutex);
                tdSimUnplugReader(slot.reader);
                return TD_OK;
            }
            case 31: {
                std::lock_guard lock(slot.mutex);
                tdSimReleaseReader(slot.reader);
                slot.reader = PlugFresh(slot.serial);
                return TD_OK;
            }
            case 32: {
                std::lock_guard lock(slot.mutex);
                if (random() % 4 == 0) tdSimReaderEnterBootloader(slot.reader);
                return TD_OK;
            }
            default: {
                // A key comes or goes on a reader that may be watched.
                std::lock_guard lock(slot.mutex);
                tdSimReaderRemoveKey(slot.reader);
                tdSimReaderPlaceKey(slot.reader, "23", kKeyId, "7E");
                return TD_OK;
            }
        }
    }

    // The registry agrees with itself: count, list, lookups, unique IDs.
    static void ExpectRegistryConsistent() {
        const int32_t count = tdUSBGetNumberOfDevices();
        ASSERT_GE(count, 0);
        std::vector<DeviceListEntry> entries(static_cast<size_t>(count) + 1);
        ASSERT_EQ(tdUSBGetDeviceList(entries.data(), count + 1), TD_OK);
        EXPECT_EQ(entries[static_cast<size_t>(count)].deviceId, 0) << "the slot beyond the list is zero";
        std::set<int32_t> ids;
        for (int32_t i = 0; i < count; ++i) {
            const DeviceListEntry& entry = entries[static_cast<size_t>(i)];
            EXPECT_TRUE(ids.insert(entry.deviceId).second) << "device ID " << entry.deviceId << " twice";
            EXPECT_EQ(tdUSBDoesDeviceExist(entry.deviceId), TD_OK);
            DeviceListEntry single{};
            EXPECT_EQ(tdUSBGetDevice(entry.deviceId, &single), TD_OK);
            EXPECT_EQ(single.deviceId, entry.deviceId);
            EXPECT_GE(entry.connectionState, TD_STATE_LOST);
            EXPECT_LE(entry.connectionState, TD_STATE_OPEN);
            EXPECT_NE(std::memchr(entry.serialNumber, 0, sizeof entry.serialNumber), nullptr);
        }
        EXPECT_EQ(ids.count(tdUSBGetFreeDeviceID()), 0u) << "the free ID is taken";
    }

    Slot slots_[kReaders];
};

TEST_F(StressTest, RandomCallsOfEveryExportLeaveAConsistentLibrary) {
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    const auto deadline = std::chrono::steady_clock::now() + StressTime();
    std::atomic<long> calls{0};
    std::atomic<int32_t> strangeResult{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(1234u + unsigned(t));
            while (std::chrono::steady_clock::now() < deadline) {
                const int32_t result = RandomCall(random);
                // Sizes and counts are positive; everything else must be a code.
                if (result < 0 && !IsKnownCode(result)) strangeResult.store(result);
                calls.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(strangeResult.load(), 0) << "a result that is no code";
    EXPECT_GT(calls.load(), kThreads) << "the threads made hardly any calls";
    ExpectRegistryConsistent();

    // Quiet the library: no watch, no debug mode, no monitor, nothing open.
    for (int round = 0; round < 2; ++round) {
        std::vector<DeviceListEntry> entries(static_cast<size_t>(tdUSBGetNumberOfDevices()) + 1);
        ASSERT_EQ(tdUSBGetDeviceList(entries.data(), int32_t(entries.size())), TD_OK);
        for (const DeviceListEntry& entry : entries) {
            if (entry.vendorId == 0) continue;
            tdUSBSetDebugMode(entry.deviceId, 0);
            tdUSBDisableMonitoring(entry.deviceId);
            tdUSBSetEventmode(entry.deviceId, 0, 0, nullptr, nullptr);
            tdUSBDisconnectFromDevice(entry.deviceId);
        }
    }
    // Every reader as it was: plugged, its ordinary firmware, its serial number.
    for (Slot& slot : slots_) {
        tdSimReleaseReader(slot.reader);
        slot.reader = PlugFresh(slot.serial);
    }
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    ExpectRegistryConsistent();
    ASSERT_EQ(tdUSBGetNumberOfDevices(), kReaders) << "exactly the plugged readers";

    for (const Slot& slot : slots_) {
        SCOPED_TRACE(slot.serial);
        const int32_t id = DeviceIdOf(slot.serial);
        ASSERT_GE(id, 0) << "the reader is registered under its serial number";
        DeviceListEntry entry{};
        ASSERT_EQ(tdUSBGetDevice(id, &entry), TD_OK);
        EXPECT_EQ(entry.connectionState, TD_STATE_CLOSED);
        ASSERT_EQ(tdUSBConnectToDevice(id), TD_OK);
        KeyIdentity identity{};
        EXPECT_EQ(tdUSBGetKeyID(id, &identity), TD_OK);
        EXPECT_EQ(identity.keyPresent, 1);
        EXPECT_STREQ(identity.id, kKeyId);
        char serial[64] = {};
        EXPECT_EQ(tdUSBGetSerialNumber(id, serial, sizeof serial), TD_OK);
        EXPECT_EQ(std::string(serial), std::to_string(slot.serial));
        EXPECT_EQ(tdUSBDisconnectFromDevice(id), TD_OK);
    }
    // Event mode works on every reader as before.
    for (Slot& slot : slots_) {
        SCOPED_TRACE(slot.serial);
        const int32_t id = DeviceIdOf(slot.serial);
        ASSERT_EQ(tdUSBConnectToDevice(id), TD_OK);
        const long before = g_keyEvents.load();
        ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, OnKey, OnEnd), TD_OK);
        tdSimReaderRemoveKey(slot.reader);
        const auto patience = std::chrono::steady_clock::now() + 20s;  // a hang guard, not a speed requirement
        while (g_keyEvents.load() == before && std::chrono::steady_clock::now() < patience)
            std::this_thread::sleep_for(1ms);
        EXPECT_GT(g_keyEvents.load(), before) << "the key event reached the callback";
        EXPECT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK);
        EXPECT_EQ(tdUSBDisconnectFromDevice(id), TD_OK);
    }
    std::printf("%ld calls by %d threads; %ld key events, %ld ends of watches, %ld reports monitored\n", calls.load(),
                kThreads, g_keyEvents.load(), g_endEvents.load(), g_monitored.load());
}

}  // namespace
