// Several threads on several readers, and readers that go while in use.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

class ConcurrencyTest : public SimTest {};

// Codes an operation may give when its reader goes while it runs.
bool IsGoneCode(int32_t code) {
    static const std::set<int32_t> codes = {TD_OK, TD_ERR_DEVICE_NOT_FOUND, TD_ERR_NOT_CONNECTED, TD_ERR_READ};
    return codes.count(code) != 0;
}

TEST_F(ConcurrencyTest, ReadersRunInParallelAndEachGetsItsOwnReplies) {
    constexpr int kReaders = 4;
    std::vector<int32_t> ids;
    for (int i = 0; i < kReaders; ++i) PlugReader(100 + i);
    tdUSBScanDevices();
    for (int i = 0; i < kReaders; ++i) {
        ids.push_back(DeviceIdOf(100 + i));
        ASSERT_EQ(tdUSBConnectToDevice(ids.back()), TD_OK);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Two threads per reader: exchanges on one reader take turns.
    for (int t = 0; t < 2 * kReaders; ++t) {
        threads.emplace_back([&, t] {
            const int reader = t % kReaders;
            const std::string expected = std::to_string(100 + reader);
            for (int round = 0; round < 40; ++round) {
                char serial[50];
                if (tdUSBGetSerialNumber(ids[reader], serial, sizeof serial) != TD_OK || expected != serial) ++wrong;
                DeviceListEntry entry{};
                if (tdUSBGetDevice(ids[reader], &entry) != TD_OK || entry.connectionState != TD_STATE_OPEN) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ConcurrencyTest, ReaderUnpluggedAndRemovedWhileAnotherThreadUsesIt) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(7, &reader);
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::thread user([&] {
        while (!stop.load()) {
            char serial[50];
            if (!IsGoneCode(tdUSBGetSerialNumber(id, serial, sizeof serial))) ++unexpected;
            KeyIdentity identity{};
            tdUSBGetKeyID(id, &identity);
            DeviceListEntry entry{};
            tdUSBGetDevice(id, &entry);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tdSimUnplugReader(reader);
    tdUSBScanDevices();  // removes the record under the user thread
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    user.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(tdUSBDoesDeviceExist(id), TD_ERR_DEVICE_NOT_FOUND);
    char serial[50];
    EXPECT_EQ(tdUSBGetSerialNumber(id, serial, sizeof serial), TD_ERR_DEVICE_NOT_FOUND);
}

TEST_F(ConcurrencyTest, DisconnectScanAndExchangesRaceWithoutHarm) {
    const int32_t id = ConnectedReader(8);
    PlugReader(9);
    std::atomic<bool> stop{false};
    std::thread user([&] {
        while (!stop.load()) {
            char serial[50];
            const int32_t code = tdUSBGetSerialNumber(id, serial, sizeof serial);
            if (code == TD_ERR_NOT_CONNECTED) tdUSBConnectToDevice(id);
        }
    });
    std::thread scanner([&] {
        for (int i = 0; i < 20; ++i) tdUSBScanDevices();
    });
    for (int i = 0; i < 20; ++i) {
        tdUSBDisconnectFromDevice(id);
        tdUSBConnectToDevice(id);
    }
    scanner.join();
    stop = true;
    user.join();
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 2);
    EXPECT_EQ(tdUSBDoesDeviceExist(id), TD_OK) << "a present reader keeps its ID across scans";
}

}  // namespace
