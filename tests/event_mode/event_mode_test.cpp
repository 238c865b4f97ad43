// Event mode: key events on the reader's event thread, the end of a watch,
// and readers that go while they are watched.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keys_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A hang guard for waits on the event thread, not a speed requirement.
constexpr auto kPatience = 20s;

// Holds the identity by value, so an event can be examined long after the callback that brought it
// has returned.
struct KeyEvent {
    int32_t deviceId;
    KeyIdentity identity;
};

// What the callbacks of one caller saw.
class EventLog {
  public:
    // Runs on the event thread while the test waits on its own. The identity is copied under the
    // lock, so no pointer from the library outlives the callback.
    void AddKey(int32_t deviceId, const KeyIdentity* identity) {
        std::lock_guard lock(mutex_);
        keys_.push_back({deviceId, *identity});
        changed_.notify_all();
    }
    // Counts every end separately, so a test can see a watch that is ended twice.
    void AddEnd(int32_t deviceId) {
        std::lock_guard lock(mutex_);
        ends_.push_back(deviceId);
        changed_.notify_all();
    }
    // `count` is the total since the last Clear, not the number of further events: after one key,
    // the second is awaited with 2. Events that came before the call count too, so none is missed
    // between an action and its wait. Gives false once kPatience is over.
    bool WaitForKeys(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return keys_.size() >= count; });
    }
    bool WaitForEnds(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return ends_.size() >= count; });
    }
    // Returns a copy, which a test can index while the event thread goes on adding. It is final
    // only once the watch has been stopped.
    std::vector<KeyEvent> Keys() {
        std::lock_guard lock(mutex_);
        return keys_;
    }
    std::vector<int32_t> Ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        keys_.clear();
        ends_.clear();
    }

  private:
    // Guards both vectors. They share one condition variable, so a waiter may be woken by the
    // other kind of event; its predicate then sends it back to waiting.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<KeyEvent> keys_;
    std::vector<int32_t> ends_;
};

// One log per set of callbacks, so that two watches can be told apart.
template <int N>
EventLog& Log() {
    // Built on first use, which the language makes safe even when the event thread gets here
    // first. It lives until the program ends, so its content passes from test to test unless
    // cleared.
    static EventLog log;
    return log;
}
// The callback gets a device ID and an identity but no context pointer, so the log it writes to is
// fixed by the template argument. Two watches with different N can thus be told apart, even on the
// same reader.
template <int N>
void TD_CALL OnKey(int32_t deviceId, KeyIdentity* identity) {
    Log<N>().AddKey(deviceId, identity);
}
template <int N>
void TD_CALL OnEnd(int32_t deviceId) {
    Log<N>().AddEnd(deviceId);
}

class EventModeTest : public KeyTest {
  protected:
    void SetUp() override {
        KeyTest::SetUp();
        // The logs are static and would still hold the events of the test before, and WaitForKeys
        // would then return at once.
        Log<0>().Clear();
        Log<1>().Clear();
        Log<2>().Clear();
    }

    // The checksum is not a parameter: a key placed for this check must carry kKeyCrc. A removal
    // is expected to carry the ID, family code and checksum of the key that went.
    static void ExpectKey(const KeyEvent& event, int32_t deviceId, int32_t keyPresent, const char* status,
                          const char* id, const char* familyCode) {
        EXPECT_EQ(event.deviceId, deviceId);
        EXPECT_EQ(event.identity.keyPresent, keyPresent);
        EXPECT_STREQ(event.identity.status, status);
        EXPECT_STREQ(event.identity.id, id);
        EXPECT_STREQ(event.identity.familyCode, familyCode);
        EXPECT_STREQ(event.identity.crc, kKeyCrc);
    }

    // Waits until the registry no longer holds `deviceId`.
    static bool WaitUntilRemoved(int32_t deviceId) {
        // The record is removed on another thread with no signal of its own, so its absence is
        // polled for. Waiting for the end callback would not be enough, as the callback by itself
        // does not say that the record has already gone.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (tdUSBDoesDeviceExist(deviceId) == TD_OK) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Puts a text report on the reader's input without any command having asked for it. A failed
    // assertion leaves just this helper; the calling test runs on.
    static void SendText(tdSimReader* reader, const std::string& text) {
        const auto report = ScriptedDevice::TextReport(text);
        ASSERT_EQ(tdSimSendInput(tdSimReaderDevice(reader), report.data(), static_cast<int32_t>(report.size())), 0);
    }
};

TEST_F(EventModeTest, KeysPutOnAndTakenOffReachTheKeyCallback) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_OK);
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    EXPECT_EQ(tdSimReaderEventMode(reader), 1);

    // The reader was attached without a key, so this is the first change the watch can report.
    tdSimReaderPlaceKey(reader, "23", kKeyId, kKeyCrc);
    ASSERT_TRUE(Log<0>().WaitForKeys(1));
    tdSimReaderRemoveKey(reader);
    ASSERT_TRUE(Log<0>().WaitForKeys(2));
    const auto keys = Log<0>().Keys();
    ExpectKey(keys[0], id, 1, "KEY_PRESENT", kKeyId, "23");
    // The reader's message names no key; the event names the one that went.
    ExpectKey(keys[1], id, 0, "KEY_REMOVED", kKeyId, "23");

    // Once the switch-off has returned, no further callback runs, which makes the counts below
    // final.
    ASSERT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK);
    EXPECT_EQ(tdSimReaderEventMode(reader), 0);
    EXPECT_EQ(Commands(reader), (std::vector<std::string>{"evs", "evl"}));
    EXPECT_TRUE(Log<0>().Ends().empty()) << "switching off calls no callback";
    EXPECT_EQ(Log<0>().Keys().size(), 2u);
}

TEST_F(EventModeTest, ReportsThatNameNoKeyCallNothing) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_OK);
    // Three reports that are not key events: the text that confirms a switch-on, an empty text and
    // a refusal. None may reach the key callback or end the watch.
    SendText(reader, "Eventmode on");
    SendText(reader, "");
    SendText(reader, "NOK");
    // Reports are taken in order: the key event shows that the others were
    // taken and dropped.
    tdSimReaderPlaceKey(reader, "14", kKeyId, kKeyCrc);
    ASSERT_TRUE(Log<0>().WaitForKeys(1));
    // Stops the watch before the log is read, so the count of 1 cannot change afterwards.
    ASSERT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK);
    const auto keys = Log<0>().Keys();
    ASSERT_EQ(keys.size(), 1u);
    ExpectKey(keys[0], id, 1, "KEY_PRESENT", kKeyId, "14");
    EXPECT_TRUE(Log<0>().Ends().empty());
}

TEST_F(EventModeTest, WithoutAKeyCallbackTheFirstReportEndsTheWatch) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    // A missing key callback does not make the switch-on fail. It shows when a report arrives: the
    // watch has nobody to hand it to and ends, telling the end callback.
    ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, nullptr, &OnEnd<0>), TD_OK);
    tdSimReaderPlaceKey(reader, "23", kKeyId, kKeyCrc);
    ASSERT_TRUE(Log<0>().WaitForEnds(1));
    EXPECT_EQ(Log<0>().Ends(), std::vector<int32_t>{id});

    // The watch has ended; the reader stays registered and answers the caller.
    tdSimReaderRemoveKey(reader);
    // A different family code from the first key: "37" in the reply below proves a fresh answer
    // and not a leftover report about "23".
    tdSimReaderPlaceKey(reader, "37", kKeyId, kKeyCrc);
    KeyIdentity identity{};
    ASSERT_EQ(tdUSBGetKeyID(id, &identity), TD_OK);
    EXPECT_STREQ(identity.familyCode, "37");
    ASSERT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK);
    // Switching off a reader whose watch has already ended must not call the end callback a second
    // time.
    EXPECT_EQ(Log<0>().Ends(), std::vector<int32_t>{id});
}

TEST_F(EventModeTest, ASwitchOnWithoutThreadWatchesNothing) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    // The third argument decides whether a thread watches the reader. With 0 the reader itself
    // goes into event mode, but its reports are not read and the callbacks stay unused.
    ASSERT_EQ(tdUSBSetEventmode(id, 1, 0, &OnKey<0>, &OnEnd<0>), TD_OK);
    EXPECT_EQ(tdSimReaderEventMode(reader), 1);
    tdSimReaderPlaceKey(reader, "23", kKeyId, kKeyCrc);
    // The report of the key waits unread; the next exchange drops it.
    ASSERT_EQ(tdUSBSetEventmode(id, 0, 1, &OnKey<0>, &OnEnd<0>), TD_OK);
    EXPECT_EQ(Commands(reader), (std::vector<std::string>{"evs", "evl"}));
    // The last switch had the thread argument set and callbacks given, but its second argument was
    // 0, so it started no watch. The waiting key report was not handed over late either.
    EXPECT_TRUE(Log<0>().Keys().empty());
    EXPECT_TRUE(Log<0>().Ends().empty());
}

TEST_F(EventModeTest, SwitchFailuresStartNoThread) {
    ScriptedDevice device;
    const int32_t id = ConnectScripted(device);
    // The reader answers, but with the wrong text for a switch-on: that is a read error. With no
    // answer at all, as below, it is a timeout.
    device.AnswerText("evs", {"Eventmode off"});
    EXPECT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_ERR_READ);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_READ);
    device.AnswerText("evs", {});
    EXPECT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_ERR_TIMEOUT);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_TIMEOUT);
    // The same rule the other way round: a switch-off is refused when the reply confirms "on".
    device.AnswerText("evl", {"Eventmode on"});
    EXPECT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_ERR_READ);

    // Nothing reads the reader's reports behind the caller's back.
    device.Send(ScriptedDevice::TextReport(KeyPresentReply("23")));
    // The stray report sent above says "23" and the real reply "14". The family code therefore
    // tells whether the exchange dropped the stray report or took it for its answer.
    device.AnswerText("key", {KeyPresentReply("14")});
    KeyIdentity identity{};
    ASSERT_EQ(tdUSBGetKeyID(id, &identity), TD_OK);
    EXPECT_STREQ(identity.familyCode, "14");
    // Both failed switch-ons did send their command; what must be missing is a thread reading the
    // reader afterwards.
    EXPECT_EQ(device.Commands(), (std::vector<std::string>{"evs", "evs", "evl", "key"}));
    EXPECT_TRUE(Log<0>().Keys().empty());
    tdSimUnplugDevice(device.device());
}

TEST_F(EventModeTest, NeedsAConnectedReader) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    EXPECT_EQ(tdUSBSetEventmode(kUnknownId, 1, 1, &OnKey<0>, &OnEnd<0>), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_DEVICE_NOT_FOUND);
    ASSERT_EQ(tdUSBDisconnectFromDevice(id), TD_OK);
    EXPECT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_ERR_NOT_CONNECTED);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NOT_CONNECTED);
    // Both refusals come before anything is sent, so the reader's count of output reports is still
    // zero.
    EXPECT_EQ(tdSimReaderOutputReportCount(reader), 0);
}

TEST_F(EventModeTest, AnUnpluggedReaderEndsItsWatchAndLeavesTheRegistry) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_OK);
    tdSimUnplugReader(reader);
    // The end callback and the removal are awaited one after the other, because both happen on
    // another thread and the test needs both before it looks at the registry.
    ASSERT_TRUE(Log<0>().WaitForEnds(1));
    ASSERT_TRUE(WaitUntilRemoved(id));
    EXPECT_EQ(tdUSBDoesDeviceExist(id), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 0);
    // A scan after the removal finds nothing left to end, which the single entry in the log
    // confirms.
    EXPECT_EQ(tdUSBScanDevices(), TD_OK);
    EXPECT_EQ(Log<0>().Ends(), std::vector<int32_t>{id});
    EXPECT_TRUE(Log<0>().Keys().empty());
}

TEST_F(EventModeTest, DisconnectingAWatchedReaderEndsItsWatchAndRemovesIt) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_OK);
    // The call succeeds at once, while the end callback and the removal are awaited below. Without
    // a watch a disconnect leaves the record listed and ready to be opened again; with one, the
    // record goes.
    ASSERT_EQ(tdUSBDisconnectFromDevice(id), TD_OK);
    ASSERT_TRUE(Log<0>().WaitForEnds(1));
    ASSERT_TRUE(WaitUntilRemoved(id));
    EXPECT_EQ(Log<0>().Ends(), std::vector<int32_t>{id});

    // A new scan enters the reader again, under a new record.
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    // The reader was never unplugged, so the scan finds it as a new device. The ended watch does
    // not come back with it.
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 1);
    EXPECT_EQ(Log<0>().Ends(), std::vector<int32_t>{id});
}

TEST_F(EventModeTest, AScanAndTheWatchRacingForAGoneReaderEndItOnce) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Log<0>().Clear();
        tdSimReader* reader = nullptr;
        // Each round uses its own serial number, 10 to 14, and so a reader of its own.
        const int32_t id = ReaderWithKey(nullptr, &reader, 10 + round);
        ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_OK);
        tdSimUnplugReader(reader);
        // The event thread may notice the missing reader at the same moment as this scan.
        // Whichever comes first, the end callback must run exactly once; several rounds give both
        // orders a chance.
        ASSERT_EQ(tdUSBScanDevices(), TD_OK);
        ASSERT_TRUE(Log<0>().WaitForEnds(1));
        ASSERT_TRUE(WaitUntilRemoved(id));
        // With the record gone, a further scan must not produce a late second end.
        ASSERT_EQ(tdUSBScanDevices(), TD_OK);
        EXPECT_EQ(Log<0>().Ends(), std::vector<int32_t>{id});
        EXPECT_EQ(tdUSBGetNumberOfDevices(), 0);
    }
}

TEST_F(EventModeTest, SwitchingOnAgainHandsTheReaderToTheNewCallbacks) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<1>, &OnEnd<1>), TD_OK);
    tdSimReaderPlaceKey(reader, "23", kKeyId, kKeyCrc);
    ASSERT_TRUE(Log<1>().WaitForKeys(1));

    // No switch-off in between: the new watch takes the reader over from the old one, whose end
    // callback is not called.
    ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<2>, &OnEnd<2>), TD_OK);
    tdSimReaderRemoveKey(reader);
    ASSERT_TRUE(Log<2>().WaitForKeys(1));
    // The reader's removal message names no key, and the key was put on during the earlier watch.
    // The event still names it, so what is known about the key belongs to the reader and not to
    // one watch.
    ExpectKey(Log<2>().Keys()[0], id, 0, "KEY_REMOVED", kKeyId, "23");

    // Off and on again: the reader is watched once more.
    ASSERT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK);
    ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_OK);
    tdSimReaderPlaceKey(reader, "37", kKeyId, kKeyCrc);
    ASSERT_TRUE(Log<0>().WaitForKeys(1));
    ExpectKey(Log<0>().Keys()[0], id, 1, "KEY_PRESENT", kKeyId, "37");
    ASSERT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK);

    EXPECT_EQ(Log<1>().Keys().size(), 1u) << "a stopped watch calls nothing more";
    EXPECT_EQ(Log<2>().Keys().size(), 1u);
    EXPECT_TRUE(Log<1>().Ends().empty());
    EXPECT_TRUE(Log<2>().Ends().empty());
    EXPECT_TRUE(Log<0>().Ends().empty());
    // The second switch-on sends "evs" by itself, with no "evl" before it; the two "evl" come from
    // the explicit switch-offs.
    EXPECT_EQ(Commands(reader), (std::vector<std::string>{"evs", "evs", "evl", "evs", "evl"}));
}

// Written on the event thread and read by the test without being atomic. That holds because AddKey
// locks the log after the writes, and WaitForKeys takes the same lock before the test reads them.
int32_t g_switchedOffFrom = -1;
int32_t g_switchOffResult = 1;
// Runs on the very thread it is stopping, so the switch-off must return without waiting for that
// thread to finish. The log entry comes last: it is what releases the waiting test, and both
// results must be stored by then.
void TD_CALL SwitchOffOnFirstKey(int32_t deviceId, KeyIdentity* identity) {
    g_switchOffResult = tdUSBSetEventmode(deviceId, 0, 0, nullptr, nullptr);
    g_switchedOffFrom = deviceId;
    Log<0>().AddKey(deviceId, identity);
}

TEST_F(EventModeTest, AKeyCallbackMaySwitchEventModeOff) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &SwitchOffOnFirstKey, &OnEnd<0>), TD_OK);
    tdSimReaderPlaceKey(reader, "23", kKeyId, kKeyCrc);
    ASSERT_TRUE(Log<0>().WaitForKeys(1));
    EXPECT_EQ(g_switchedOffFrom, id);
    EXPECT_EQ(g_switchOffResult, TD_OK);
    EXPECT_EQ(tdSimReaderEventMode(reader), 0);
    // The reader is the caller's again.
    KeyIdentity identity{};
    // An exchange of the caller's own works again, and its reply goes to the caller: the log below
    // still holds the one event.
    ASSERT_EQ(tdUSBGetKeyID(id, &identity), TD_OK);
    EXPECT_STREQ(identity.familyCode, "23");
    EXPECT_EQ(Log<0>().Keys().size(), 1u);
    EXPECT_TRUE(Log<0>().Ends().empty());
}

// Signals when the thread that armed it ends: the event thread's last act
// in the library, after which no callback of its watch can run.
class ThreadEndSignal {
  public:
    // Runs when the object is destroyed, which for a thread_local is at the end of its thread. If
    // it was not armed, nothing is signalled.
    ~ThreadEndSignal() {
        if (armed_) Ended().Set();
    }
    void Arm() { armed_ = true; }

    // Stays set until Reset, so a thread that ends before the test begins to wait is not missed.
    struct Flag {
        std::mutex mutex;
        std::condition_variable changed;
        bool set = false;
        void Set() {
            std::lock_guard lock(mutex);
            set = true;
            changed.notify_all();
        }
        void Reset() {
            std::lock_guard lock(mutex);
            set = false;
        }
        bool Wait() {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, kPatience, [&] { return set; });
        }
    };
    // One flag shared by all threads, whereas each thread has a signal object of its own. This is
    // how the end of the event thread reaches the test.
    static Flag& Ended() {
        static Flag flag;
        return flag;
    }

  private:
    bool armed_ = false;
};

// What the monitor callback below does on the first key report it sees.
struct MonitorSwitch {
    // The test sets this and switchOn before it turns monitoring on, and the callback just reads
    // them afterwards.
    int32_t deviceId = -1;
    bool switchOn = false;  // on again, with the callbacks of Log<1>; otherwise off
    // Makes the switch happen once per round, however many key reports follow.
    std::atomic<bool> done{false};
    std::atomic<int32_t> result{1};
    // Plain, not atomic: the test reads it after waiting for the end of the thread that wrote it.
    std::thread::id thread;
};
MonitorSwitch g_monitorSwitch;

void TD_CALL SwitchOnTheFirstKeyReport(const uint8_t* report, int32_t length, int32_t direction) {
    // Built with an explicit length, since a report begins with a zero byte and would otherwise
    // end up as an empty string.
    const std::string text(reinterpret_cast<const char*>(report), static_cast<size_t>(length));
    // The exchange stands last on purpose. Thanks to short-circuiting, `done` is set only by an
    // incoming report that names a key; reports going out or holding other text do not use up the
    // one switch.
    if (direction != 0 || text.find("key present") == std::string::npos || g_monitorSwitch.done.exchange(true)) return;
    g_monitorSwitch.thread = std::this_thread::get_id();
    const int32_t id = g_monitorSwitch.deviceId;
    g_monitorSwitch.result = g_monitorSwitch.switchOn ? tdUSBSetEventmode(id, 1, 1, &OnKey<1>, &OnEnd<1>)
                                                      : tdUSBSetEventmode(id, 0, 0, nullptr, nullptr);
    // Created when this event thread first gets here and destroyed when it ends, which is the
    // moment the test waits for.
    thread_local ThreadEndSignal signal;
    signal.Arm();
}

// A switch from inside the monitor callback that sees a report arrive on the
// event thread clears that watch's callbacks: the report reaches no key
// callback, and a watch started there is the reader's from then on.
TEST_F(EventModeTest, ASwitchFromAMonitorCallbackKeepsTheReportItSeesFromTheKeyCallback) {
    int32_t serialNumber = 0;
    for (const bool switchOn : {false, true}) {
        SCOPED_TRACE(switchOn ? "switched on again" : "switched off");
        Log<0>().Clear();
        Log<1>().Clear();
        // Without this the second round would find the flag still set by the first and check the
        // logs too early.
        ThreadEndSignal::Ended().Reset();
        g_monitorSwitch.done = false;
        g_monitorSwitch.switchOn = switchOn;
        tdSimReader* reader = nullptr;
        const int32_t id = ReaderWithKey(nullptr, &reader, ++serialNumber);
        g_monitorSwitch.deviceId = id;
        ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_OK);
        // Turned on after the switch-on has finished, so the monitor does not see that exchange.
        ASSERT_EQ(tdUSBEnableMonitoring(id, &SwitchOnTheFirstKeyReport), TD_OK);
        tdSimReaderPlaceKey(reader, "23", kKeyId, kKeyCrc);

        // Once the event thread that saw the report has ended, nothing more
        // can come from its watch.
        ASSERT_TRUE(ThreadEndSignal::Ended().Wait());
        // Confirms that the switch was made on the event thread, inside the delivery of the
        // report, and not from the test's own calls.
        EXPECT_NE(g_monitorSwitch.thread, std::this_thread::get_id());
        EXPECT_EQ(g_monitorSwitch.result, TD_OK);
        EXPECT_TRUE(Log<0>().Keys().empty()) << "the key callback was cleared before the report was handed on";
        EXPECT_TRUE(Log<0>().Ends().empty());
        EXPECT_EQ(tdSimReaderEventMode(reader), switchOn ? 1 : 0);
        if (switchOn) {
            // The first key report was swallowed by the switch, so this second key is the first
            // event the new watch can pass on.
            tdSimReaderPlaceKey(reader, "37", kKeyId, kKeyCrc);
            ASSERT_TRUE(Log<1>().WaitForKeys(1));
            ExpectKey(Log<1>().Keys()[0], id, 1, "KEY_PRESENT", kKeyId, "37");
            ASSERT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK);
            EXPECT_EQ(Log<1>().Keys().size(), 1u);
            EXPECT_TRUE(Log<1>().Ends().empty()) << "the new watch ends only when switched off";
        } else {
            KeyIdentity identity{};
            ASSERT_EQ(tdUSBGetKeyID(id, &identity), TD_OK);
            EXPECT_STREQ(identity.familyCode, "23");
        }
        // Checked again after the later key and exchanges: the old callbacks must stay silent for
        // the rest of the round too.
        EXPECT_TRUE(Log<0>().Keys().empty());
        ASSERT_EQ(tdUSBDisableMonitoring(id), TD_OK);
    }
}

// How a reader is watched anew.
enum class Rearm { OffThenOn, OnAgain };

// Runs each test body once for either way of changing watches: with a switch-off in between, or by
// switching on over the running watch.
class RearmTest : public EventModeTest, public ::testing::WithParamInterface<Rearm> {
  protected:
    // Switches the reader's watch over to a new one, calling the same callbacks.
    void RearmWatch(int32_t id) const {
        if (GetParam() == Rearm::OffThenOn) {
            ASSERT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK);
        }
        ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_OK);
    }

    // Waits until the reader's input reports have been taken from the bus.
    static bool WaitUntilTaken(tdSimDevice* device, int32_t reports) {
        // Polls with yield and not with a sleep. The caller wants to change watches right after
        // the report has been taken, and a pause would give the old watch time to deliver it.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (tdSimReportCount(device) < reports) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

// A watch told to end may already have taken a report from the reader; that
// report goes to the watch after it. Each round changes the key, waits until
// the event thread has taken the reader's report and watches the reader anew
// at once, so that the old watch often still holds the report when it is told
// to end.
TEST_P(RearmTest, EveryKeyChangeReachesOneWatchOnce) {
    constexpr int kRounds = 1000;
    tdSimSetTimeDivisor(1000);  // the switch-on's pause; every reply is there at once
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    tdSimDevice* const device = tdSimReaderDevice(reader);
    ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_OK);

    std::vector<std::string> keyIds;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // The count starts anew, so waiting for 1 below means the report of this round's key
        // change.
        tdSimSetReportTrigger(device, 0, TD_SIM_TRIGGER_NONE);  // counts from here
        if (round % 2 == 0) {
            // Twelve hexadecimal digits and the terminator. Rounds 0, 2 and 4 give IDs ending in
            // 1, 3 and 5, so each placed key is unique and a lost or repeated event can be
            // spotted.
            char keyId[13];
            std::snprintf(keyId, sizeof keyId, "%012X", round + 1);
            keyIds.emplace_back(keyId);
            tdSimReaderPlaceKey(reader, "23", keyId, kKeyCrc);
        } else {
            tdSimReaderRemoveKey(reader);
        }
        ASSERT_TRUE(WaitUntilTaken(device, 1));
        RearmWatch(id);
        // The total rises by one each round. Waiting here leaves one change under way at a time,
        // so the log keeps the order of the rounds.
        ASSERT_TRUE(Log<0>().WaitForKeys(static_cast<size_t>(round) + 1));
    }
    // After the switch-off no callback runs: what the log holds is final.
    ASSERT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK);
    const auto keys = Log<0>().Keys();
    ASSERT_EQ(keys.size(), static_cast<size_t>(kRounds)) << "no key change twice";
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Even rounds place a key and odd ones remove it, so two rounds share one ID: rounds 4 and
        // 5 both use keyIds[2], which is "000000000005".
        const bool placed = round % 2 == 0;
        ExpectKey(keys[round], id, placed ? 1 : 0, placed ? "KEY_PRESENT" : "KEY_REMOVED",
                  keyIds[static_cast<size_t>(round / 2)].c_str(), "23");
    }
    EXPECT_TRUE(Log<0>().Ends().empty());
}

INSTANTIATE_TEST_SUITE_P(EventMode, RearmTest, ::testing::Values(Rearm::OffThenOn, Rearm::OnAgain),
                         [](const ::testing::TestParamInfo<Rearm>& info) {
                             return info.param == Rearm::OffThenOn ? std::string("OffThenOn") : std::string("OnAgain");
                         });

TEST_F(EventModeTest, ACallerExchangeOnAWatchedReaderGetsItsOwnReply) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("23", &reader);
    // 512 bytes are 16 pages of 32. The read of page 2 below must return bytes 64 to 95.
    const Bytes memory = Pattern(512, 1);
    tdSimReaderSetKeyMemory(reader, memory.data(), 512);
    ASSERT_EQ(tdUSBSetEventmode(id, 1, 1, &OnKey<0>, &OnEnd<0>), TD_OK);

    KeyIdentity identity{};
    // The reply has the same form as a key event. It must go to this call and not to the watch,
    // which the empty log confirms further down.
    ASSERT_EQ(tdUSBGetKeyID(id, &identity), TD_OK);
    EXPECT_STREQ(identity.status, "KEY_PRESENT");
    Bytes page(32);
    ASSERT_EQ(tdUSBReadPageFromKey(id, 2, page.data(), 32), TD_OK);
    EXPECT_EQ(page, Bytes(memory.begin() + 64, memory.begin() + 96));
    EXPECT_TRUE(Log<0>().Keys().empty()) << "the replies were the caller's";

    // The watch goes on after the exchanges.
    tdSimReaderRemoveKey(reader);
    ASSERT_TRUE(Log<0>().WaitForKeys(1));
    // This key was on the reader before the watch began and no key event had named it, yet its
    // removal is reported with its ID.
    ExpectKey(Log<0>().Keys()[0], id, 0, "KEY_REMOVED", kKeyId, "23");
    ASSERT_EQ(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK);
}

TEST_F(EventModeTest, TwoReadersAreWatchedEachWithItsOwnKey) {
    tdSimReader* first = nullptr;
    tdSimReader* second = nullptr;
    const int32_t firstId = ReaderWithKey(nullptr, &first, 1);
    const int32_t secondId = ReaderWithKey(nullptr, &second, 2);
    ASSERT_NE(firstId, secondId);
    ASSERT_EQ(tdUSBSetEventmode(firstId, 1, 1, &OnKey<1>, &OnEnd<1>), TD_OK);
    ASSERT_EQ(tdUSBSetEventmode(secondId, 1, 1, &OnKey<2>, &OnEnd<2>), TD_OK);

    // The changes on the two readers are interleaved and the keys have different IDs, so an event
    // sent to the wrong log or carrying the other reader's key would show.
    tdSimReaderPlaceKey(first, "23", "111111111111", kKeyCrc);
    tdSimReaderPlaceKey(second, "37", "222222222222", kKeyCrc);
    tdSimReaderRemoveKey(first);
    tdSimReaderRemoveKey(second);
    ASSERT_TRUE(Log<1>().WaitForKeys(2));
    ASSERT_TRUE(Log<2>().WaitForKeys(2));
    const auto firstKeys = Log<1>().Keys();
    const auto secondKeys = Log<2>().Keys();
    ExpectKey(firstKeys[0], firstId, 1, "KEY_PRESENT", "111111111111", "23");
    ExpectKey(firstKeys[1], firstId, 0, "KEY_REMOVED", "111111111111", "23");
    ExpectKey(secondKeys[0], secondId, 1, "KEY_PRESENT", "222222222222", "37");
    ExpectKey(secondKeys[1], secondId, 0, "KEY_REMOVED", "222222222222", "37");

    // One reader going leaves the other watched.
    tdSimUnplugReader(first);
    ASSERT_TRUE(Log<1>().WaitForEnds(1));
    ASSERT_TRUE(WaitUntilRemoved(firstId));
    // Placed after the first reader has left the registry, so the event proves that the second
    // watch outlived it.
    tdSimReaderPlaceKey(second, "14", "333333333333", kKeyCrc);
    ASSERT_TRUE(Log<2>().WaitForKeys(3));
    ExpectKey(Log<2>().Keys()[2], secondId, 1, "KEY_PRESENT", "333333333333", "14");
    ASSERT_EQ(tdUSBSetEventmode(secondId, 0, 0, nullptr, nullptr), TD_OK);
    EXPECT_TRUE(Log<2>().Ends().empty());
}

}  // namespace
