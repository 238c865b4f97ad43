// A watch told to end after it took a report from the reader, but before it
// could handle it, leaves the report to the watch after it. From outside
// that is a race; here the test holds the reader's exchange lock itself,
// without pausing the watcher, so that the watcher takes the report and then
// waits for the lock while the test ends its watch.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/event_watch.h"
#include "core/registry.h"
#include "sim_fixture.h"
#include "tallidor_usb_sim.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kKeyId = "0123456789AB";

class KeyLog {
  public:
    void Add(const KeyIdentity& identity) {
        std::lock_guard lock(mutex_);
        keys_.push_back(identity);
        changed_.notify_all();
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return keys_.size() >= count; });
    }
    std::vector<KeyIdentity> Keys() {
        std::lock_guard lock(mutex_);
        return keys_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        keys_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<KeyIdentity> keys_;
};

KeyLog& Log() {
    static KeyLog log;
    return log;
}

void TD_CALL OnKey(int32_t, KeyIdentity* identity) {
    Log().Add(*identity);
}

int PauseRequests(td::DeviceRecord& record) {
    std::lock_guard lock(record.watch.mutex);
    return record.watch.pauseRequests;
}

class KeptReportTest : public SimTest {};

TEST_F(KeptReportTest, AReportTakenByAWatchToldToEndReachesTheNextWatch) {
    enum class Next { StartedAfterTheOldOneEnded, StartedWhileTheOldOneHoldsTheReport };
    int32_t serialNumber = 0;
    for (const Next next : {Next::StartedAfterTheOldOneEnded, Next::StartedWhileTheOldOneHoldsTheReport}) {
        SCOPED_TRACE(next == Next::StartedAfterTheOldOneEnded ? "after" : "while");
        Log().Clear();
        tdSimReader* reader = nullptr;
        const int32_t id = ConnectedReader(++serialNumber, &reader);
        ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey, nullptr), TD_OK);
        const std::shared_ptr<td::DeviceRecord> record = td::LookupRecord(id);
        ASSERT_NE(record, nullptr);
        WithinWatchdog([&] {
            std::unique_lock held(record->exchangeMutex);
            tdSimReaderPlaceKey(reader, "23", kKeyId, "5A");
            // The watcher asks to pause itself once it has taken the report,
            // just before it waits for the lock.
            while (PauseRequests(*record) < 1) std::this_thread::yield();
            // What a switch does first, under the lock.
            const std::shared_ptr<td::EventWatch> old = td::DetachWatch(*record, td::WatchEnd::Silently);
            ASSERT_NE(old, nullptr);
            if (next == Next::StartedWhileTheOldOneHoldsTheReport) {
                ASSERT_EQ(td::StartWatch(record, &OnKey, nullptr), TD_OK);
                held.unlock();
                td::FinishWatch(old);
            } else {
                held.unlock();
                td::FinishWatch(old);
                EXPECT_TRUE(Log().Keys().empty()) << "the watch told to end calls nothing";
                ASSERT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK);
                ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey, nullptr), TD_OK);
            }
            ASSERT_TRUE(Log().WaitFor(1));
            ASSERT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK);
        });
        const auto keys = Log().Keys();
        ASSERT_EQ(keys.size(), 1u) << "the report reaches one watch, once";
        EXPECT_STREQ(keys[0].status, "KEY_PRESENT");
        EXPECT_STREQ(keys[0].id, kKeyId);
        EXPECT_STREQ(keys[0].familyCode, "23");
    }
}

}  // namespace
