// Exchanges on a watched reader: the event thread reads everything the reader
// sends, the exchange under way takes its replies from the queue, and key
// reports reach the callback. The calls go through the exported functions;
// the tests look inside only to know when a thread has reached the point a
// case is about (an exchange waiting for the reader's lock, the event thread
// back in its read).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/event_watch.h"
#include "core/registry.h"
#include "keys_fixture.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // a hang guard, not a speed requirement

class KeyLog {
  public:
    void Add(const KeyIdentity& identity) {
        std::lock_guard lock(mutex_);
        families_.emplace_back(identity.familyCode);
        changed_.notify_all();
    }
    void AddEnd() {
        std::lock_guard lock(mutex_);
        ++ends_;
        changed_.notify_all();
    }
    bool WaitForKeys(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return families_.size() >= count; });
    }
    bool WaitForEnds(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return ends_ >= count; });
    }
    std::vector<std::string> Families() {
        std::lock_guard lock(mutex_);
        return families_;
    }
    int Ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        families_.clear();
        ends_ = 0;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> families_;
    int ends_ = 0;
};

KeyLog& Log() {
    static KeyLog log;
    return log;
}

void TD_CALL OnKey(int32_t, KeyIdentity* identity) {
    Log().Add(*identity);
}
void TD_CALL OnEnd(int32_t) {
    Log().AddEnd();
}

template <typename Ready>
bool WaitUntil(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

class WatchedInputTest : public KeyTest {
  protected:
    void SetUp() override {
        KeyTest::SetUp();
        Log().Clear();
        id_ = ConnectScripted(device_);
        device_.AnswerText("evs", {"Eventmode on"});
        device_.AnswerText("evl", {"Eventmode off"});
        ASSERT_EQ(tdUSBSetEventmode(id_, 1, 1, &OnKey, &OnEnd), TD_OK);
        record_ = td::LookupRecord(id_);
        ASSERT_NE(record_, nullptr);
    }
    void TearDown() override {
        tdUSBSetEventmode(id_, 0, 0, nullptr, nullptr);
        record_.reset();
        tdSimUnplugDevice(device_.device());
        tdUSBScanDevices();
    }

    // Exchanges that hold the reader's lock or wait for it.
    int Exchanges() const {
        const td::MutexLock lock(record_->input.mutex);
        return record_->input.exchanges;
    }
    // The bus has carried `reports` reports (written and read) since the
    // count was reset and the event thread is back in its read: what it read
    // is where it put it.
    bool EventThreadHasRead(int32_t reports) const {
        return WaitUntil([&] {
            if (tdSimReportCount(device_.device()) < reports) return false;
            const td::MutexLock lock(record_->input.mutex);
            return record_->input.readingOn != nullptr;
        });
    }
    bool CommandWasSent(const std::string& command) const {
        return WaitUntil([&] {
            for (const auto& sent : device_.Commands()) {
                if (sent == command) return true;
            }
            return false;
        });
    }
    // A key report of family "14" that marks the end of what a case expects:
    // once it has reached the callback, everything before it has been handled.
    void SendMarkerAndWaitFor(size_t keys) {
        device_.Send(ScriptedDevice::TextReport(KeyPresentReply("14")));
        ASSERT_TRUE(Log().WaitForKeys(keys));
    }
    std::string FirmwareVersion() {
        char version[16] = {};
        EXPECT_EQ(tdUSBGetFirmwareVersion(id_, version, sizeof version), TD_OK);
        return version;
    }

    ScriptedDevice device_;
    int32_t id_ = -1;
    std::shared_ptr<td::DeviceRecord> record_;
};

// The exchange takes the reports in the order the reader sent them; what it
// leaves unread reaches the watch, which passes on what names a key.
TEST_F(WatchedInputTest, AReplyAndAKeyReportInEitherOrder) {
    struct Case {
        const char* name;
        bool replyFirst;
        std::string version;                 // what the caller gets
        std::vector<std::string> callbacks;  // the key callback's families, the marker last
    };
    const std::string keyReport = KeyPresentReply("23");
    const Case cases[] = {
        {"reply first", true, "V2.1", {"23", "14"}},
        {"key report first", false, keyReport.substr(0, 11), {"14"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log().Clear();
        device_.AnswerText("ver", c.replyFirst ? std::vector<std::string>{"V2.1", keyReport}
                                               : std::vector<std::string>{keyReport, "V2.1"});
        WithinWatchdog([&] {
            EXPECT_EQ(FirmwareVersion(), c.version);
            SendMarkerAndWaitFor(c.callbacks.size());
        });
        EXPECT_EQ(Log().Families(), c.callbacks) << "nothing lost, nothing twice, in order";
    }
}

// Replies an exchange left in the queue are dropped by its next command's
// drain: the next reply is the next command's, and none of them reaches the
// key callback.
TEST_F(WatchedInputTest, ADrainEmptiesTheQueuedReplies) {
    device_.AnswerText("ver", {"V2.1", KeyPresentReply("23"), "left over"});
    device_.AnswerText("key", {KeyPresentReply("37")});
    WithinWatchdog([&] {
        auto reader = td::PinRecord(record_);
        ASSERT_TRUE(reader.has_value());
        td::Exchange exchange(*reader);
        tdSimSetReportTrigger(device_.device(), 0, TD_SIM_TRIGGER_NONE);  // counts from here
        ASSERT_EQ(exchange.Send("ver"), TD_OK);
        ASSERT_EQ(exchange.Read(1000), TD_OK);
        EXPECT_EQ(exchange.reply(), "V2.1");
        // "ver" out, three reports in.
        ASSERT_TRUE(EventThreadHasRead(4)) << "the two replies not taken are queued";
        ASSERT_EQ(exchange.Send("key"), TD_OK);
        ASSERT_EQ(exchange.Read(1000), TD_OK);
        EXPECT_EQ(exchange.reply(), KeyPresentReply("37"));
    });
    WithinWatchdog([&] { SendMarkerAndWaitFor(1); });
    EXPECT_EQ(Log().Families(), (std::vector<std::string>{"14"}));
}

// A switch-off waits for the exchange that waits for its reply; the reply
// still reaches that exchange, and the switch then goes through.
TEST_F(WatchedInputTest, ASwitchOffWhileAnExchangeWaitsForItsReply) {
    WithinWatchdog([&] {
        std::string version;
        std::thread caller([&] { version = FirmwareVersion(); });
        ASSERT_TRUE(CommandWasSent("ver"));
        std::atomic<int32_t> switched{1};
        std::thread switcher([&] { switched = tdUSBSetEventmode(id_, 0, 0, nullptr, nullptr); });
        ASSERT_TRUE(WaitUntil([&] { return Exchanges() == 2; })) << "the switch waits for the reader";
        device_.Send(ScriptedDevice::TextReport("V2.1"));
        caller.join();
        switcher.join();
        EXPECT_EQ(version, "V2.1");
        EXPECT_EQ(switched.load(), TD_OK);
    });
    EXPECT_TRUE(Log().Families().empty());
    EXPECT_EQ(Log().Ends(), 0);
}

// A watch that ends without the reader's lock (the library's unload, a reader
// taken out of the registry) while an exchange waits on the queue: the
// exchange reads the reader itself from then on and gets its reply.
TEST_F(WatchedInputTest, AWatchThatEndsWhileAnExchangeWaitsHandsTheReaderOver) {
    WithinWatchdog([&] {
        std::string version;
        std::thread caller([&] { version = FirmwareVersion(); });
        ASSERT_TRUE(CommandWasSent("ver"));
        td::StopWatch(*record_, td::WatchEnd::Silently);
        device_.Send(ScriptedDevice::TextReport("V2.1"));
        caller.join();
        EXPECT_EQ(version, "V2.1");
    });
    EXPECT_TRUE(Log().Families().empty());
}

// The reader unplugged while an exchange waits for its reply: the exchange
// ends at once with the unplug's code, the watch calls the end callback once
// and the reader leaves the registry.
TEST_F(WatchedInputTest, AnUnplugWhileAnExchangeWaitsEndsBoth) {
    WithinWatchdog([&] {
        std::atomic<int32_t> result{TD_OK};
        std::thread caller([&] {
            char version[16] = {};
            result = tdUSBGetFirmwareVersion(id_, version, sizeof version);
        });
        ASSERT_TRUE(CommandWasSent("ver"));
        tdSimUnplugDevice(device_.device());
        caller.join();
        EXPECT_EQ(result.load(), TD_ERR_DEVICE_NOT_FOUND);
        ASSERT_TRUE(Log().WaitForEnds(1));
        ASSERT_TRUE(WaitUntil([&] { return td::LookupRecord(id_) != record_; }));
    });
    EXPECT_EQ(Log().Ends(), 1);
    EXPECT_TRUE(Log().Families().empty());
}

}  // namespace
