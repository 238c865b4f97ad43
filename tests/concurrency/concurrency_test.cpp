// Several threads on several readers, and readers that go while in use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

class ConcurrencyTest : public SimTest {};

// Generous: sanitizer builds and a loaded 2-core machine are slow.
constexpr auto kPatience = std::chrono::seconds(30);

// Calls a thread makes, counted by the phase of the test they belong to, and
// the first few whose code was not the phase's.
class CallTally {
  public:
    enum Phase { kBefore, kAcross, kAfter, kPhases };

    void Add(Phase phase, const char* call, int32_t code, bool expected) {
        std::lock_guard lock(mutex_);
        ++counts_[phase];
        if (!expected && faults_.size() < 10) {
            faults_.push_back(std::string(call) + " gave " + std::to_string(code) + kPhaseNames[phase]);
        }
        changed_.notify_all();
    }
    // Waits until the phase has at least `count` calls; false after kPatience.
    bool WaitFor(Phase phase, int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return counts_[phase] >= count; });
    }
    int Count(Phase phase) {
        std::lock_guard lock(mutex_);
        return counts_[phase];
    }
    std::vector<std::string> Faults() {
        std::lock_guard lock(mutex_);
        return faults_;
    }

  private:
    static constexpr const char* kPhaseNames[kPhases] = {" before the reader went", " while the reader went",
                                                         " after its record was removed"};
    std::mutex mutex_;
    std::condition_variable changed_;
    int counts_[kPhases] = {};
    std::vector<std::string> faults_;
};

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

// Codes a call may give when its reader goes while it runs.
bool IsCodeOfAGoingReader(int32_t code) {
    static const std::set<int32_t> codes = {TD_OK, TD_ERR_DEVICE_NOT_FOUND, TD_ERR_NOT_CONNECTED, TD_ERR_READ};
    return codes.count(code) != 0;
}

TEST_F(ConcurrencyTest, ReaderUnpluggedAndRemovedWhileAnotherThreadUsesIt) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(7, &reader);
    tdSimReaderPlaceKey(reader, "23", "0000012345AB", "7E");
    struct ReaderCall {
        const char* name;
        std::function<int32_t()> call;
    };
    const std::vector<ReaderCall> calls = {
        {"tdUSBGetSerialNumber",
         [id] {
             char serial[50];
             return tdUSBGetSerialNumber(id, serial, sizeof serial);
         }},
        {"tdUSBGetKeyID",
         [id] {
             KeyIdentity identity{};
             return tdUSBGetKeyID(id, &identity);
         }},
        {"tdUSBGetDevice",
         [id] {
             DeviceListEntry entry{};
             return tdUSBGetDevice(id, &entry);
         }},
    };
    // kBefore until the reader is unplugged, kAcross while it goes, kAfter
    // once the scan that removes its record has returned.
    std::atomic<int> phase{CallTally::kBefore};
    CallTally tally;
    std::atomic<bool> stop{false};
    std::thread user([&] {
        while (!stop) {
            for (const ReaderCall& call : calls) {
                const int started = phase;
                const int32_t code = call.call();
                if (started == CallTally::kAfter) {
                    tally.Add(CallTally::kAfter, call.name, code, code == TD_ERR_DEVICE_NOT_FOUND);
                } else if (phase == CallTally::kBefore) {
                    tally.Add(CallTally::kBefore, call.name, code, code == TD_OK);
                } else {
                    tally.Add(CallTally::kAcross, call.name, code, IsCodeOfAGoingReader(code));
                }
            }
        }
    });
    constexpr int kCallsPerPhase = 10 * 3;
    const bool usedBefore = tally.WaitFor(CallTally::kBefore, kCallsPerPhase);
    phase = CallTally::kAcross;
    tdSimUnplugReader(reader);
    EXPECT_EQ(tdUSBScanDevices(), TD_OK);  // removes the record under the user thread
    phase = CallTally::kAfter;
    const bool usedAfter = tally.WaitFor(CallTally::kAfter, kCallsPerPhase);
    stop = true;
    user.join();
    EXPECT_TRUE(usedBefore) << tally.Count(CallTally::kBefore) << " calls before the reader went";
    EXPECT_TRUE(usedAfter) << tally.Count(CallTally::kAfter) << " calls after the removal";
    EXPECT_EQ(tally.Faults(), std::vector<std::string>{});
    EXPECT_EQ(tdUSBDoesDeviceExist(id), TD_ERR_DEVICE_NOT_FOUND);
}

TEST_F(ConcurrencyTest, DisconnectScanAndExchangesRaceWithoutHarm) {
    const int32_t id = ConnectedReader(8);
    PlugReader(9);
    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0};
    std::atomic<int> wrong{0};
    std::thread user([&] {
        while (!stop) {
            char serial[50];
            const int32_t code = tdUSBGetSerialNumber(id, serial, sizeof serial);
            if (code == TD_OK) {
                ++exchanges;
                if (std::string(serial) != "8") ++wrong;
            } else if (code == TD_ERR_NOT_CONNECTED) {
                if (tdUSBConnectToDevice(id) != TD_OK) ++wrong;
            } else {
                ++wrong;
            }
        }
    });
    std::thread scanner([&] {
        for (int i = 0; i < 20; ++i) {
            if (tdUSBScanDevices() != TD_OK) ++wrong;
        }
    });
    // At least 20 rounds, and on until the user thread has had an exchange
    // through: on a slow machine it may not have run at all by then.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (int i = 0; i < 20 || (exchanges.load() == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
        // The user thread may have connected again in between, never closed it.
        EXPECT_EQ(tdUSBDisconnectFromDevice(id), TD_OK);
        EXPECT_EQ(tdUSBConnectToDevice(id), TD_OK);
    }
    scanner.join();
    stop = true;
    user.join();
    EXPECT_EQ(wrong.load(), 0) << "an exchange, connect or scan gave a code that no race explains";
    EXPECT_GT(exchanges.load(), 0);
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 2);
    EXPECT_EQ(tdUSBDoesDeviceExist(id), TD_OK) << "a present reader keeps its ID across scans";
}

}  // namespace
