// Callbacks that call back into the library: every call either works or,
// where it would have to wait for a lock another thread holds while the
// caller holds a reader's lock itself, returns TD_ERR_BUSY at once. None may
// deadlock. Each case runs under a watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "watchdog.h"

namespace {

// What the callbacks of a case do, set by the case before it starts.
struct CallbackPlan {
    static constexpr int32_t kNotMade = 1;  // no code of the library's

    int32_t self = -1;   // the reader whose callback this is
    int32_t other = -1;  // another reader
    std::atomic<int> calls{0};
    std::atomic<int32_t> result{kNotMade};  // what the call from the callback gave
    std::atomic<int32_t> lastError{kNotMade};
    // Where two threads each run rounds on their own reader, the thread of
    // this plan's rounds: the plan's monitor also runs on the other thread,
    // inside that thread's call on this reader, and must not take its round.
    std::atomic<std::thread::id> owner{};

    // Forgets the calls of an earlier round, so each round checks its own.
    void StartRound() {
        calls = 0;
        result = kNotMade;
        lastError = kNotMade;
    }
};
CallbackPlan g_a, g_b;

// A gate one thread waits at until another opens it.
class Gate {
  public:
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }
    void Reset() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};
Gate g_inside, g_release;

constexpr int32_t kSent = 1;  // a monitor's direction for an output report

class CallbackCallsTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        for (CallbackPlan* plan : {&g_a, &g_b}) {
            plan->StartRound();
            plan->owner = std::thread::id();
        }
        g_inside.Reset();
        g_release.Reset();
    }
    void TearDown() override {
        for (const int32_t id : {g_a.self, g_b.self}) {
            if (id >= 0) tdUSBDisableMonitoring(id);
        }
        g_a.self = g_b.self = g_a.other = g_b.other = -1;
        SimTest::TearDown();
    }
    // Two connected readers, a and b, each knowing the other.
    void TwoReaders() {
        g_a.self = g_b.other = ConnectedReader(11, &readerA_);
        g_b.self = g_a.other = ConnectedReader(12, &readerB_);
    }

    tdSimReader* readerA_ = nullptr;
    tdSimReader* readerB_ = nullptr;
};

void Record(CallbackPlan& plan, int32_t result) {
    plan.result = result;
    plan.lastError = tdUSBGetLastError();
}

// ---- From a monitor callback: the caller holds its reader's lock -------------

void TD_CALL ScanFromMonitor(const uint8_t*, int32_t, int32_t direction) {
    if (direction == kSent && g_a.calls++ == 0) Record(g_a, tdUSBScanDevices());
}

TEST_F(CallbackCallsTest, ScanFromAMonitorCallbackWhileAnotherThreadScans) {
    TwoReaders();
    ASSERT_EQ(tdUSBDisconnectFromDevice(g_b.self), TD_OK);  // a closed reader, which every scan probes
    ASSERT_EQ(tdUSBEnableMonitoring(g_a.self, &ScanFromMonitor), TD_OK);
    WithinWatchdog([&] {
        std::atomic<bool> stop{false};
        std::thread scanner([&] {
            while (!stop) tdUSBScanDevices();
        });
        for (int round = 0; round < 50; ++round) {
            g_a.StartRound();
            EXPECT_EQ(tdUSBSetLED(g_a.self, TD_LED_GREEN), TD_OK);
            EXPECT_EQ(g_a.result.load(), TD_OK)
                << "round " << round << ": a scan from a monitor callback still succeeds";
        }
        stop = true;
        scanner.join();
    });
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 2) << "no reader was lost to a passed-over probe";
}

// The monitor and debug mode act per report: a monitor that turns monitoring
// off inside its call sees none of the call's later reports.
void TD_CALL MonitorTurningItselfOff(const uint8_t*, int32_t, int32_t) {
    ++g_a.calls;
    Record(g_a, tdUSBDisableMonitoring(g_a.self));
}

TEST_F(CallbackCallsTest, MonitoringTurnedOffFromItsCallbackHoldsFromTheNextReport) {
    g_a.self = ConnectedReader(11, &readerA_);
    ASSERT_EQ(tdUSBEnableMonitoring(g_a.self, &MonitorTurningItselfOff), TD_OK);
    char version[16] = {};
    WithinWatchdog([&] { ASSERT_EQ(tdUSBGetFirmwareVersion(g_a.self, version, sizeof version), TD_OK); });
    EXPECT_EQ(g_a.calls.load(), 1) << "the command only, not its reply";
    EXPECT_EQ(g_a.result.load(), TD_OK);
}

// Reader a's monitor calls an operation on b, and b's on a.
void TD_CALL MonitorCallingOther(CallbackPlan& plan, int32_t direction) {
    const std::thread::id owner = plan.owner.load();
    if (owner != std::thread::id() && owner != std::this_thread::get_id()) return;
    if (direction != kSent || plan.calls++ != 0) return;
    KeyIdentity identity{};
    Record(plan, tdUSBGetKeyID(plan.other, &identity));
}
void TD_CALL MonitorA(const uint8_t*, int32_t, int32_t direction) {
    MonitorCallingOther(g_a, direction);
}
void TD_CALL MonitorB(const uint8_t*, int32_t, int32_t direction) {
    MonitorCallingOther(g_b, direction);
}

TEST_F(CallbackCallsTest, MonitorCallbacksCallingEachOthersReaderNeverDeadlock) {
    TwoReaders();
    ASSERT_EQ(tdUSBEnableMonitoring(g_a.self, &MonitorA), TD_OK);
    ASSERT_EQ(tdUSBEnableMonitoring(g_b.self, &MonitorB), TD_OK);
    WithinWatchdog([&] {
        std::vector<std::thread> threads;
        for (CallbackPlan* plan : {&g_a, &g_b}) {
            threads.emplace_back([plan] {
                plan->owner = std::this_thread::get_id();
                for (int round = 0; round < 50; ++round) {
                    plan->StartRound();
                    EXPECT_EQ(tdUSBSetLED(plan->self, TD_LED_RED), TD_OK);
                    const int32_t result = plan->result;
                    EXPECT_TRUE(result == TD_OK || result == TD_ERR_BUSY) << "round " << round << ": " << result;
                }
            });
        }
        for (auto& thread : threads) thread.join();
    });
}

TEST_F(CallbackCallsTest, AnotherReaderFromAMonitorCallbackWorksWhenFree) {
    TwoReaders();
    ASSERT_EQ(tdUSBEnableMonitoring(g_a.self, &MonitorA), TD_OK);
    WithinWatchdog([&] { EXPECT_EQ(tdUSBSetLED(g_a.self, TD_LED_GREEN), TD_OK); });
    EXPECT_EQ(g_a.result.load(), TD_OK);
}

// Holds b's lock from inside b's own monitor callback until released.
void TD_CALL HoldingMonitorB(const uint8_t*, int32_t, int32_t direction) {
    if (direction != kSent || g_b.calls++ != 0) return;
    g_inside.Open();
    g_release.Wait();
}

TEST_F(CallbackCallsTest, AnotherReaderFromAMonitorCallbackIsBusyWhenHeldAndNothingIsSent) {
    TwoReaders();
    ASSERT_EQ(tdUSBEnableMonitoring(g_b.self, &HoldingMonitorB), TD_OK);
    ASSERT_EQ(tdUSBEnableMonitoring(g_a.self, &MonitorA), TD_OK);
    WithinWatchdog([&] {
        std::thread holder([] { tdUSBSetLED(g_b.self, TD_LED_GREEN); });
        g_inside.Wait();
        EXPECT_EQ(tdUSBSetLED(g_a.self, TD_LED_GREEN), TD_OK);
        g_release.Open();
        holder.join();
    });
    EXPECT_EQ(g_a.result.load(), TD_ERR_BUSY);
    EXPECT_EQ(g_a.lastError.load(), TD_ERR_BUSY) << "the busy call stores its code";
    EXPECT_EQ(Commands(readerB_), std::vector<std::string>{"gon"}) << "only the holder's own command reached b";
}

// Reader a is watched; its monitor switches event mode off on a.
void TD_CALL SwitchOffFromMonitor(const uint8_t*, int32_t, int32_t direction) {
    if (direction == kSent && g_a.calls++ == 0) Record(g_a, tdUSBSetEventmode(g_a.self, 0, 0, nullptr, nullptr));
}
std::atomic<int> g_keyEvents{0};
void TD_CALL CountKey(int32_t, KeyIdentity*) {
    ++g_keyEvents;
}

TEST_F(CallbackCallsTest, SwitchOffFromAMonitorCallbackDoesNotWaitForTheEventThread) {
    tdSimReader* reader = nullptr;
    g_a.self = ConnectedReader(21, &reader);
    WithinWatchdog([&] {
        ASSERT_EQ(tdUSBSetEventmode(g_a.self, 1, 1, &CountKey, nullptr), TD_OK);
        ASSERT_EQ(tdUSBEnableMonitoring(g_a.self, &SwitchOffFromMonitor), TD_OK);
        EXPECT_EQ(tdUSBSetLED(g_a.self, TD_LED_GREEN), TD_OK);
        EXPECT_EQ(g_a.result.load(), TD_OK);
        tdUSBDisableMonitoring(g_a.self);
        EXPECT_EQ(tdSimReaderEventMode(reader), 0) << "the reader got \"evl\"";
        // The thread ended without its callbacks: a key now reaches nobody.
        const int before = g_keyEvents;
        tdSimReaderPlaceKey(reader, "23", "0000012345AB", "7E");
        KeyIdentity identity{};
        EXPECT_EQ(tdUSBGetKeyID(g_a.self, &identity), TD_OK);
        EXPECT_EQ(g_keyEvents.load(), before);
    });
}

// ---- From the event thread: key and end callbacks hold no lock -----------------

void TD_CALL KeyCallbackCallingEverything(int32_t deviceId, KeyIdentity*) {
    if (g_a.calls++ != 0) return;
    EXPECT_EQ(tdUSBScanDevices(), TD_OK);
    EXPECT_EQ(tdUSBSetLED(g_a.other, TD_LED_RED), TD_OK) << "no lock held: another reader works";
    KeyIdentity identity{};
    EXPECT_EQ(tdUSBGetKeyID(deviceId, &identity), TD_OK);
    Record(g_a, tdUSBSetEventmode(deviceId, 0, 0, nullptr, nullptr));
    g_inside.Open();
}

TEST_F(CallbackCallsTest, KeyCallbackMayScanCallOtherReadersAndSwitchItsOwnWatchOff) {
    TwoReaders();
    WithinWatchdog([&] {
        ASSERT_EQ(tdUSBSetEventmode(g_a.self, 1, 1, &KeyCallbackCallingEverything, nullptr), TD_OK);
        tdSimReaderPlaceKey(readerA_, "23", "0000012345AB", "7E");
        g_inside.Wait();
        EXPECT_EQ(g_a.result.load(), TD_OK);
        EXPECT_EQ(tdSimReaderEventMode(readerA_), 0);
    });
    EXPECT_EQ(tdSimReaderLedState(readerB_), TD_LED_RED);
}

void TD_CALL EndCallbackScanning(int32_t) {
    Record(g_a, tdUSBScanDevices());
    g_inside.Open();
}

TEST_F(CallbackCallsTest, EndCallbackMayScanAndTheScanNeverWaitsForItsOwnThread) {
    TwoReaders();
    WithinWatchdog([&] {
        ASSERT_EQ(tdUSBSetEventmode(g_a.self, 1, 1, &CountKey, &EndCallbackScanning), TD_OK);
        tdSimUnplugReader(readerA_);
        g_inside.Wait();
        EXPECT_EQ(g_a.result.load(), TD_OK);
        EXPECT_EQ(tdUSBDoesDeviceExist(g_a.self), TD_ERR_DEVICE_NOT_FOUND) << "the scan removed the reader that went";
        EXPECT_EQ(tdUSBDoesDeviceExist(g_b.self), TD_OK);
    });
}

}  // namespace
