// The daemon serving its protocol, run as a process with virtual readers:
// the handshake, a call of each family (compared with the library's own
// results for the same virtual reader), two clients on one reader, key
// events fanned out, the holder rule, and a stuck reader beside a free one.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "linked_sim_api.h"
#include "sim_setup.h"
#include "tallidor_usb.h"
#include "wire_client.h"

namespace {

using namespace td::wire;
using daemon_test::CallOn;
using daemon_test::ClosedByPeer;
using daemon_test::DaemonProcess;
using daemon_test::Received;
using daemon_test::ResultOf;
using daemon_test::TempFolder;
using daemon_test::WireClient;

// A daemon with virtual readers on a socket of its own.
struct SimDaemon {
    // `folder` and `socket` are declared ahead of `process` and are initialized before this body,
    // which needs the socket path. The arguments of the test go after the common ones.
    explicit SimDaemon(std::vector<std::string> simArguments) {
        std::vector<std::string> arguments = {"--socket", socket, "--sim"};
        arguments.insert(arguments.end(), simArguments.begin(), simArguments.end());
        process = std::make_unique<DaemonProcess>(
            daemon_test::DaemonStart{.arguments = arguments, .environment = {"TALLIDOR_USB_DEBUG=3"}});
    }
    // Destroyed last of the three members, so the socket's folder outlasts the process object.
    TempFolder folder;
    std::string socket = folder.path + "/d.sock";
    std::unique_ptr<DaemonProcess> process;
};

TEST(DaemonServe, GreetsAClientOfItsMajorVersionAndServesIt) {
    SimDaemon daemon({});
    WireClient client(daemon.socket);
    const auto welcome = client.Greet();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->major, kProtocolMajor);
    EXPECT_EQ(welcome->capabilities, 0u);
    EXPECT_FALSE(welcome->daemonVersion.empty());
    const auto list = client.Call(PlainRequest{MessageType::Enumerate});
    ASSERT_TRUE(list);
    // get_if gives null for another kind of reply instead of throwing. The pointer leads into
    // `list`, which must live as long as it is used.
    const auto* readers = std::get_if<EnumerateReply>(&*list);
    ASSERT_NE(readers, nullptr);
    ASSERT_EQ(readers->readers.size(), 1u);
    EXPECT_STREQ(readers->readers[0].entry.serialNumber, "1001");
}

TEST(DaemonServe, DropsAClientThatBreaksTheHandshakeOrTheFramesAndNoOther) {
    SimDaemon daemon({});
    // This client greets and opens the reader before the bad ones come and stays connected through
    // all cases. Its call after each of them shows that the daemon closed one connection and no
    // other.
    WireClient bystander(daemon.socket);
    const uint32_t key = bystander.OpenReader();
    ASSERT_NE(key, 0u);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;  // sent first, instead of Hello
        bool welcomed;               // a Welcome comes before the close
        const char* diagnostic;
    };
    // A well-formed Hello with nothing wrong but the major version, one above the daemon's.
    const Hello otherMajor{static_cast<uint16_t>(kProtocolMajor + 1), 0, 0, 1};
    // Read with the low byte first this is a length of 65535. No body follows, so the refusal must
    // come from the length itself and not from waiting for the bytes.
    std::vector<uint8_t> overLong = {0xFF, 0xFF, 0x00, 0x00};  // a length over the bound
    // Readable letters, to be searched for in the log afterwards, and then an escape byte and "[",
    // which a terminal could take as a control sequence.
    const std::vector<uint8_t> secret = {'G', 'A', 'R', 'B', 'A', 'G', 'E', '!', 0x1B, '['};
    const Case cases[] = {
        {"garbage first", secret, false, "not a frame"},
        {"an over-long length", overLong, false, "not a frame"},
        {"a request before Hello", EncodeRequest(1, PlainRequest{MessageType::Enumerate}), false,
         "other than Hello first"},
        {"another major version", EncodeRequest(1, otherMajor), true, "another major version"},
    };
    for (const Case& one : cases) {
        WireClient client(daemon.socket);
        ASSERT_TRUE(client.SendBytes(one.bytes)) << one.name;
        // With another major version the client still gets a Welcome, from which it can read the
        // daemon's version, before the connection is closed.
        if (one.welcomed) {
            const auto welcome = client.Next();
            ASSERT_TRUE(welcome) << one.name;
            EXPECT_TRUE(std::holds_alternative<Welcome>(welcome->message)) << one.name;
        }
        EXPECT_TRUE(ClosedByPeer(client.fd())) << one.name;
        EXPECT_TRUE(daemon.process->WaitForOutput(one.diagnostic)) << one.name << "\n" << daemon.process->Output();
        // Made after the bad client's end is both seen on its socket and logged, so the daemon has
        // already dealt with it.
        const auto serial = bystander.Call(ReaderRequest{MessageType::ReadSerialNumber, CallOn(key)});
        ASSERT_TRUE(serial) << one.name;
        EXPECT_EQ(ResultOf(*serial), TD_OK) << one.name;
    }
    // Checked once, after all cases: the daemon may log that a frame was bad, but not the bytes a
    // client sent.
    EXPECT_EQ(daemon.process->Output().find("GARBAGE"), std::string::npos) << "a client's bytes in a diagnostic";
}

TEST(DaemonServe, ARequestOfAnUnknownTypeIsAnsweredUnsupportedAndTheConnectionStays) {
    SimDaemon daemon({});
    WireClient client(daemon.socket);
    ASSERT_TRUE(client.Greet());
    // Twelve bytes, numbers with the low byte first: the length 8, which does not count its own
    // four bytes, the type 0x77 0x01, that is 0x0177, two zero bytes, and the request id 9. The
    // answer must carry that id and that type.
    const std::vector<uint8_t> unknown = {8, 0, 0, 0, 0x77, 0x01, 0, 0, 9, 0, 0, 0};
    ASSERT_TRUE(client.SendBytes(unknown));
    const auto reply = client.Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->requestId, 9u);
    ASSERT_TRUE(std::holds_alternative<Unsupported>(reply->message));
    EXPECT_EQ(std::get<Unsupported>(reply->message).unknownType, 0x0177);
    // A further request works just if the daemon took the unknown frame whole and stands at the
    // start of the next one.
    EXPECT_TRUE(client.Call(PlainRequest{MessageType::Enumerate}));
}

// The same virtual reader in the test's own process, through the library.
struct DirectReader {
    // The virtual readers are set up in the initializer list, before the scan in the body looks
    // for devices. The checks are EXPECT because the ASSERT macros return from their function,
    // which a constructor does not allow.
    explicit DirectReader(const tdcli::SimOptions& options) : readers(api, options) {
        tdUSBScanDevices();
        DeviceListEntry entry{};
        EXPECT_EQ(tdUSBGetDeviceListIndex(&entry, 0), TD_OK);
        deviceId = entry.deviceId;
        EXPECT_EQ(tdUSBConnectToDevice(deviceId), TD_OK);
    }
    // A destructor's body runs before the members are destroyed, so the device is disconnected
    // while the virtual readers still exist.
    ~DirectReader() { tdUSBDisconnectFromDevice(deviceId); }
    // Must stay declared before `readers`, which is constructed from it.
    tdusb::SimApi api = tallidord::LinkedSimApi();
    tdusb::SimReaders readers;
    int32_t deviceId = 0;
};

// The daemon and the test process each have a virtual reader of their own, set up alike. The same
// operation goes to one over the socket and to the other through the library, and both the result
// code and the data must agree.
TEST(DaemonServe, ACallOfEachFamilyGivesWhatTheLibraryGivesDirectly) {
    SimDaemon daemon({});
    WireClient client(daemon.socket);
    const uint32_t key = client.OpenReader();
    ASSERT_NE(key, 0u);
    DirectReader direct(tdcli::SimOptions{});

    KeyIdentity identity{};
    const int32_t keyCode = tdUSBGetKeyID(direct.deviceId, &identity);
    const auto query = client.Call(KeyRequest{MessageType::QueryKey, CallOn(key), {}});
    ASSERT_TRUE(query);
    // std::get throws for a reply of another kind, and the framework reports that as a failure of
    // the test.
    const auto& queried = std::get<QueryKeyReply>(*query);
    EXPECT_EQ(queried.result, keyCode);
    EXPECT_EQ(queried.identity, identity);
    EXPECT_TRUE(queried.remembered) << "the key named is given back to be remembered";

    std::vector<uint8_t> page(32);
    const int32_t pageCode = tdUSBReadPageFromKey(direct.deviceId, 1, page.data(), 32);
    // The key remembered from the query goes along with the page request, in the way a client
    // carries it from call to call. Page 1 and 32 bytes match the direct read above.
    const auto read = client.Call(ReadKeyPageRequest{CallOn(key), queried.remembered, 1, 32});
    ASSERT_TRUE(read);
    EXPECT_EQ(pageCode, TD_OK);
    EXPECT_EQ(std::get<KeyPageReply>(*read).result, pageCode);
    EXPECT_EQ(std::get<KeyPageReply>(*read).page, page);

    std::vector<uint8_t> eeprom(64);
    const int32_t eepromCode = tdUSBReadDataFromEEPROM(direct.deviceId, eeprom.data(), 64);
    const auto image = client.Call(ReaderRequest{MessageType::ReadEeprom, CallOn(key)});
    ASSERT_TRUE(image);
    EXPECT_EQ(eepromCode, TD_OK);
    EXPECT_EQ(std::get<BytesReply>(*image).result, eepromCode);
    EXPECT_EQ(std::get<BytesReply>(*image).bytes, eeprom);

    char serial[50] = {};
    const int32_t serialCode = tdUSBGetSerialNumber(direct.deviceId, serial, sizeof serial);
    const auto number = client.Call(ReaderRequest{MessageType::ReadSerialNumber, CallOn(key)});
    ASSERT_TRUE(number);
    EXPECT_EQ(std::get<TextReply>(*number).result, serialCode);
    // The library's text ends at its first zero byte, so the unused rest of the 50 bytes takes no
    // part in the comparison.
    EXPECT_EQ(std::get<TextReply>(*number).text, serial);
}

TEST(DaemonServe, TheBootloaderVersionIsWhatTheLibraryGivesDirectly) {
    SimDaemon daemon({"--sim-bootloader"});
    WireClient client(daemon.socket);
    const uint32_t key = client.OpenReader();
    ASSERT_NE(key, 0u);
    tdcli::SimOptions options;
    // Has to match --sim-bootloader on the daemon, or the two sides would be different kinds of
    // reader.
    options.bootloader = true;
    DirectReader direct(options);

    char version[4] = {};
    const int32_t versionCode = tdUSBReadBootLoaderVersion(direct.deviceId, version, sizeof version);
    const auto loader = client.Call(ReaderRequest{MessageType::ReadBootloaderVersion, CallOn(key)});
    ASSERT_TRUE(loader);
    EXPECT_EQ(versionCode, TD_OK);
    EXPECT_EQ(std::get<TextReply>(*loader).result, versionCode);
    // At most three of the four bytes count as text, and fewer if a zero byte comes earlier, so
    // the string never depends on a terminator being there.
    EXPECT_EQ(std::get<TextReply>(*loader).text, std::string(version, strnlen(version, 3)));
}

TEST(DaemonServe, MonitorFramesGoToTheCallerOnlyBeforeItsReply) {
    SimDaemon daemon({});
    WireClient watcher(daemon.socket);
    WireClient other(daemon.socket);
    const uint32_t key = watcher.OpenReader();
    // Both clients get the same key for the same reader, so it can be used in the calls of either.
    ASSERT_EQ(other.OpenReader(), key);
    std::vector<Received> alongside;
    // The `true` asks for monitor frames with this call. `alongside` collects the frames that
    // arrive ahead of the reply, and so the reports are shown to come before it.
    const auto reply = watcher.Call(ReaderRequest{MessageType::ReadSerialNumber, CallOn(key, true)}, &alongside);
    ASSERT_TRUE(reply);
    size_t sent = 0;
    for (const Received& frame : alongside) {
        // Counts the reports of what was sent to the reader. One is enough: how many a command
        // takes is not fixed here.
        if (const auto* report = std::get_if<MonitorReport>(&frame.message)) sent += report->sent ? 1 : 0;
    }
    EXPECT_GE(sent, 1u) << "no report of the command sent";
    std::vector<Received> others;
    // The same call without the flag, made after the watcher's has ended. A report sent to the
    // wrong client or switched on for the whole reader would show up among these frames.
    ASSERT_TRUE(other.Call(ReaderRequest{MessageType::ReadSerialNumber, CallOn(key)}, &others));
    for (const Received& frame : others) EXPECT_FALSE(std::holds_alternative<MonitorReport>(frame.message));
}

TEST(DaemonServe, TwoClientsOnOneReaderNeverInterleaveWithinAnOperation) {
    SimDaemon daemon({});
    WireClient first(daemon.socket);
    WireClient second(daemon.socket);
    const uint32_t key = first.OpenReader();
    ASSERT_EQ(second.OpenReader(), key);
    constexpr int kCalls = 40;
    // Each keeps several requests in flight; a reply made of another
    // operation's reports would fail or name the wrong thing.
    auto run = [&](WireClient& client, MessageType type, std::string expected, int& wrong) {
        // Runs on two threads at once, each with a client and a counter of its own. What they
        // share, `key` and kCalls, is just read.
        std::vector<uint32_t> ids;
        // All 40 requests go out before the first reply is read, so requests of both clients wait
        // at the reader together and get the chance to mix.
        for (int i = 0; i < kCalls; ++i) ids.push_back(client.Send(ReaderRequest{type, CallOn(key)}));
        for (const uint32_t id : ids) {
            const auto reply = client.ReplyTo(id);
            const auto* text = reply ? std::get_if<TextReply>(&*reply) : nullptr;
            // A missing reply, one of another kind, an error code and a wrong text all count as
            // wrong. The counts are checked after both runs have ended.
            if (text == nullptr || text->result != TD_OK || text->text != expected) ++wrong;
        }
    };
    // Asked while no other call is running, to have the right text to compare the later replies
    // with.
    const auto firmware = first.Call(ReaderRequest{MessageType::ReadFirmwareVersion, CallOn(key)});
    ASSERT_TRUE(firmware);
    const std::string version = std::get<TextReply>(*firmware).text;
    int wrongFirst = 0;
    int wrongSecond = 0;
    // The thread holds references to locals of this test, so it must be joined before they go. No
    // ASSERT may stand between here and the join: its return would destroy a running thread object
    // and end the whole program.
    std::thread other([&] { run(second, MessageType::ReadSerialNumber, "1001", wrongSecond); });
    run(first, MessageType::ReadFirmwareVersion, version, wrongFirst);
    other.join();
    EXPECT_EQ(wrongFirst, 0);
    EXPECT_EQ(wrongSecond, 0);
}

// The watchers' key events, for `events` keys moved on the first reader.
std::vector<std::vector<KeyEvent>> EventsSeen(size_t watchers, int events) {
    // Each call starts a daemon of its own, so numbering and key position begin anew. The checks
    // are EXPECT since this function returns a value.
    SimDaemon daemon({});
    WireClient mover(daemon.socket);
    const uint32_t key = mover.OpenReader();
    std::vector<std::unique_ptr<WireClient>> clients;
    for (size_t i = 0; i < watchers; ++i) {
        clients.push_back(std::make_unique<WireClient>(daemon.socket));
        EXPECT_EQ(clients.back()->OpenReader(), key);
        // Every watcher is switched on before the first move, so all of them are due the same
        // events.
        const auto on = clients.back()->Call(EventModeRequest{CallOn(key), true, true});
        EXPECT_TRUE(on && ResultOf(*on) == TD_OK);
    }
    std::vector<std::vector<KeyEvent>> seen(watchers);
    for (int event = 0; event < events; ++event) {
        const SimOrder order = event % 2 == 0 ? SimOrder::Remove : SimOrder::Place;
        const auto done = mover.Call(SimOrderRequest{order, key, ""});
        EXPECT_TRUE(done && ResultOf(*done) == TD_OK);
        // Each watcher sees this event before the next key moves.
        for (size_t i = 0; i < watchers; ++i) {
            // After the move with index `event` a watcher must have event + 1 events, so the first
            // move waits for one. Frames of other kinds are read and passed over.
            while (seen[i].size() < static_cast<size_t>(event + 1)) {
                const auto frame = clients[i]->Next();
                // A watcher that gets nothing more ends the run with what there is. The caller
                // then fails on the number of events.
                if (!frame) return seen;
                if (const auto* keyEvent = std::get_if<KeyEvent>(&frame->message)) seen[i].push_back(*keyEvent);
            }
        }
    }
    return seen;
}

TEST(DaemonServe, EveryWatcherGetsEveryKeyEventOnceAndInOrder) {
    // One and three watchers, with one and four events: four runs in all.
    for (const size_t watchers : {1u, 3u}) {
        for (const int events : {1, 4}) {
            SCOPED_TRACE(testing::Message() << watchers << " watchers, " << events << " events");
            const auto seen = EventsSeen(watchers, events);
            for (const auto& one : seen) {
                ASSERT_EQ(one.size(), static_cast<size_t>(events));
                for (size_t i = 0; i < one.size(); ++i) {
                    // Compared with the watcher's own first number, as the start is not fixed: a
                    // first event 5 must be followed by 6, 7 and 8.
                    EXPECT_EQ(one[i].sequence, one[0].sequence + i) << "a gap or a repeat";
                    // The key starts in place, so events at even positions are removals and those
                    // at odd positions are returns.
                    EXPECT_STREQ(one[i].identity.status, i % 2 == 0 ? "KEY_REMOVED" : "KEY_PRESENT");
                }
            }
        }
    }
}

// The next key event `client` gets, the daemon's other frames passed over.
std::optional<KeyEvent> NextEvent(WireClient& client) {
    // The frames passed over are gone for the caller, so a reply still awaited should be read
    // first. Nothing is returned when no further frame comes.
    for (;;) {
        const auto frame = client.Next();
        if (!frame) return std::nullopt;
        if (const auto* event = std::get_if<KeyEvent>(&frame->message)) return *event;
    }
}

TEST(DaemonServe, AWatcherThatStopsReadingIsDroppedAndTheOthersGetEveryEvent) {
    SimDaemon daemon({});
    WireClient mover(daemon.socket);
    WireClient reading(daemon.socket);
    WireClient stalled(daemon.socket);
    const uint32_t key = mover.OpenReader();
    for (WireClient* watcher : {&reading, &stalled}) {
        ASSERT_EQ(watcher->OpenReader(), key);
        const auto on = watcher->Call(EventModeRequest{CallOn(key), true, true});
        ASSERT_TRUE(on && ResultOf(*on) == TD_OK);
    }
    // The stalled client reads nothing from here on: its events fill the
    // socket's buffers, then its queue in the daemon, until it is dropped.
    uint32_t expected = 0;
    bool dropped = false;
    // The limit of 20000 moves keeps a run that never drops the client finite. Normally the loop
    // ends much earlier, at `dropped`.
    for (int event = 0; event < 20000 && !dropped; ++event) {
        const auto done = mover.Call(SimOrderRequest{event % 2 == 0 ? SimOrder::Remove : SimOrder::Place, key, ""});
        ASSERT_TRUE(done && ResultOf(*done) == TD_OK);
        // Reading one event for each move keeps this client's queue short, so it cannot be the one
        // that overflows.
        const auto seen = NextEvent(reading);
        ASSERT_TRUE(seen);
        // 0 means that no event has been seen yet: the first sets the start and each later one
        // must follow on. If the first is 7, `expected` becomes 8.
        if (expected != 0) {
            ASSERT_EQ(seen->sequence, expected) << "a gap or a repeat for the reading watcher";
        }
        expected = seen->sequence + 1;
        // The log is searched as a whole, so this is done on one move in 64. Up to 63 more moves
        // can follow the drop before it is noticed, and the reading client's events are checked in
        // those too.
        if (event % 64 == 0) {
            dropped = daemon.process->Output().find("its queue of key events overflowed") != std::string::npos;
        }
    }
    EXPECT_TRUE(dropped) << "the stalled watcher was never dropped";
}

TEST(DaemonServe, AWatchWhoseOptionsAskForItGetsTheEventsReportsBeforeTheEvent) {
    SimDaemon daemon({});
    WireClient monitoring(daemon.socket);
    WireClient plain(daemon.socket);
    const uint32_t key = monitoring.OpenReader();
    ASSERT_EQ(plain.OpenReader(), key);
    for (WireClient* watcher : {&monitoring, &plain}) {
        const auto on = watcher->Call(EventModeRequest{CallOn(key), true, true});
        ASSERT_TRUE(on && ResultOf(*on) == TD_OK);
    }
    // Sets the flag for the watch and not for a single call. Just one of the two watchers does
    // this, so the other shows what comes without it.
    const auto options = monitoring.Call(ReaderRequest{MessageType::SetWatchOptions, CallOn(key, true)});
    ASSERT_TRUE(options && ResultOf(*options) == TD_OK);
    // Ordered by the watcher without the option: who moves the key has no bearing on who gets the
    // reports.
    ASSERT_TRUE(plain.Call(SimOrderRequest{SimOrder::Remove, key, ""}));

    struct Case {
        WireClient& watcher;
        bool reports;
    };
    // One move gives each watcher one event. Each is read up to its own event, so the reports
    // counted are those that came before it.
    for (const Case& one : {Case{monitoring, true}, Case{plain, false}}) {
        size_t reports = 0;
        for (;;) {
            const auto frame = one.watcher.Next();
            ASSERT_TRUE(frame);
            if (std::holds_alternative<KeyEvent>(frame->message)) break;
            if (std::holds_alternative<MonitorReport>(frame->message)) {
                // These reports answer no request, so they carry the id 0.
                EXPECT_EQ(frame->requestId, 0u);
                ++reports;
            }
        }
        EXPECT_EQ(reports > 0, one.reports);
    }
}

TEST(DaemonServe, KeyEventsWaitForTheOtherWatchersWhileTheReaderIsHeld) {
    SimDaemon daemon({});
    WireClient holder(daemon.socket);
    WireClient other(daemon.socket);
    const uint32_t key = holder.OpenReader();
    ASSERT_EQ(other.OpenReader(), key);
    for (WireClient* watcher : {&holder, &other}) {
        const auto on = watcher->Call(EventModeRequest{CallOn(key), true, true});
        ASSERT_TRUE(on && ResultOf(*on) == TD_OK);
    }
    // Value 1 in SetSettingMode takes the hold on the reader, and 0 gives it back further down.
    ASSERT_TRUE(holder.Call(ValueRequest{MessageType::SetSettingMode, CallOn(key), 1}));
    // Simulator orders are not reader calls: the holder rule does not hold them up.
    ASSERT_TRUE(other.Call(SimOrderRequest{SimOrder::Remove, key, ""}));
    const auto atOnce = NextEvent(holder);
    ASSERT_TRUE(atOnce) << "the holder gets its reader's events at once";
    // Fanned out before the other's next request is read: none came for it.
    std::vector<Received> alongside;
    // The reply to Status serves as a fence. An event sent to this client earlier would lie ahead
    // of it in the stream and turn up in `alongside`.
    ASSERT_TRUE(other.Call(PlainRequest{MessageType::Status}, &alongside));
    for (const Received& frame : alongside) EXPECT_FALSE(std::holds_alternative<KeyEvent>(frame.message));

    // The end of the hold lets the waiting event go to the other watcher, without another move of
    // the key.
    ASSERT_TRUE(holder.Call(ValueRequest{MessageType::SetSettingMode, CallOn(key), 0}));
    const auto after = NextEvent(other);
    ASSERT_TRUE(after);
    // The same number as the holder saw shows that this is the held event itself, late but not
    // lost and not numbered anew.
    EXPECT_EQ(after->sequence, atOnce->sequence);
    EXPECT_STREQ(after->identity.status, "KEY_REMOVED");
}

TEST(DaemonServe, AFirstWatchersSwitchOnDoesNotHoldUpTheReadersOtherClientsForItsSecond) {
    // The second a switch-on waits after it is its client's (its library
    // waits it); the reader's worker goes on at once.
    SimDaemon daemon({});
    WireClient watcher(daemon.socket);
    WireClient other(daemon.socket);
    const uint32_t key = watcher.OpenReader();
    ASSERT_EQ(other.OpenReader(), key);
    // Taken before the switch-on is sent, so the time measured covers the whole wait the second
    // client could suffer.
    const auto sent = std::chrono::steady_clock::now();
    // Sent without waiting for the reply, as the other client has to act while the switch-on is
    // under way.
    const uint32_t switchOn = watcher.Send(EventModeRequest{CallOn(key), true, true});
    ASSERT_NE(switchOn, 0u);
    // The watcher is counted on the worker as its switch begins.
    for (;;) {
        const auto status = other.Call(PlainRequest{MessageType::Status});
        ASSERT_TRUE(status);
        if (std::get<StatusReply>(*status).readers.at(0).watchers == 1) break;
    }
    const auto led = other.Call(ValueRequest{MessageType::SetLed, CallOn(key), 1});
    const auto answered = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(led);
    EXPECT_EQ(ResultOf(*led), TD_OK);
    // The bound is the second itself: a request queued behind the whole switch-on would be
    // answered after at least 1000 ms.
    EXPECT_LT(answered, std::chrono::milliseconds(1000)) << "the request waited for the switch's second";
    // The switch-on is read last and must still succeed, so the other client's request in between
    // did not disturb it.
    const auto on = watcher.ReplyTo(switchOn);
    ASSERT_TRUE(on);
    EXPECT_EQ(ResultOf(*on), TD_OK);
}

TEST(DaemonServe, TheHolderOfAReaderMakesTheOthersBusyUntilItEndsItsSequence) {
    SimDaemon daemon({});
    WireClient holder(daemon.socket);
    WireClient other(daemon.socket);
    const uint32_t key = holder.OpenReader();
    ASSERT_EQ(other.OpenReader(), key);
    // The same request before, during and after the release, so a change in its answer can come
    // from the hold alone.
    const auto led = [&] { return other.Call(ValueRequest{MessageType::SetLed, CallOn(key), 1}); };

    const auto on = holder.Call(ValueRequest{MessageType::SetSettingMode, CallOn(key), 1});
    ASSERT_TRUE(on);
    EXPECT_EQ(ResultOf(*on), TD_OK);
    const auto refused = led();
    ASSERT_TRUE(refused);
    EXPECT_EQ(ResultOf(*refused), TD_ERR_BUSY);
    // A client is never refused for its own hold; otherwise it could not finish the sequence it
    // took the reader for.
    const auto own = holder.Call(ReaderRequest{MessageType::ReadSerialNumber, CallOn(key)});
    ASSERT_TRUE(own);
    EXPECT_EQ(ResultOf(*own), TD_OK) << "the holder itself is not held up";

    const auto off = holder.Call(ValueRequest{MessageType::SetSettingMode, CallOn(key), 0});
    ASSERT_TRUE(off);
    const auto allowed = led();
    ASSERT_TRUE(allowed);
    EXPECT_EQ(ResultOf(*allowed), TD_OK);
}

TEST(DaemonServe, ABusyAnswerComesAfterTheReplyToTheClientsEarlierRequestOnTheReader) {
    // The client's key query waits its whole bound on a reader that does not
    // answer; meanwhile another takes the hold, and the client's next
    // requests on the reader are busy: their answers come after the query's.
    SimDaemon daemon({"--sim-fault", "key=no-answer"});
    WireClient asking(daemon.socket);
    WireClient holder(daemon.socket);
    const uint32_t key = asking.OpenReader();
    ASSERT_EQ(holder.OpenReader(), key);
    // `sent` keeps the ids in the order of sending, the slow query first. In the end it is
    // compared with the order of the answers.
    std::vector<uint32_t> sent = {asking.Send(KeyRequest{MessageType::QueryKey, CallOn(key), {}})};
    // The reply is not read here. The Status call that follows on the same connection shows that
    // this request has been taken in.
    holder.Send(ValueRequest{MessageType::SetSettingMode, CallOn(key), 1});
    ASSERT_TRUE(holder.Call(PlainRequest{MessageType::Status})) << "the hold is taken once this is answered";

    // One request from each of three groups, a value, a reader and a key request, so that none of
    // them answers past the queue.
    const Request busy[] = {
        ValueRequest{MessageType::SetLed, CallOn(key), 1},
        ReaderRequest{MessageType::ReadSerialNumber, CallOn(key)},
        KeyRequest{MessageType::KeyPageCount, CallOn(key), {}},
    };
    for (const Request& request : busy) sent.push_back(asking.Send(request));
    std::vector<uint32_t> answered;
    while (answered.size() < sent.size()) {
        const auto frame = asking.Next();
        ASSERT_TRUE(frame);
        // Sent while a request is still running; it is a sign of life and not an answer, so it is
        // left out of the order.
        if (std::holds_alternative<Working>(frame->message)) continue;
        answered.push_back(frame->requestId);
        const auto result = ResultOf(frame->message);
        ASSERT_TRUE(result);
        // The query may end with whatever result the silent reader gives. The requests behind it
        // must all be refused as busy.
        if (frame->requestId != sent.front()) {
            EXPECT_EQ(*result, TD_ERR_BUSY);
        }
    }
    EXPECT_EQ(answered, sent) << "the replies to one client on one reader left their order";
}

TEST(DaemonServe, AHolderThatDisconnectsLetsGo) {
    SimDaemon daemon({});
    WireClient other(daemon.socket);
    const uint32_t key = other.OpenReader();
    {
        // Lives in an inner block, so its connection closes at the brace while it still holds the
        // reader: no SetSettingMode with 0 is sent.
        WireClient holder(daemon.socket);
        ASSERT_EQ(holder.OpenReader(), key);
        ASSERT_TRUE(holder.Call(ValueRequest{MessageType::SetSettingMode, CallOn(key), 1}));
    }
    // The daemon learns of the closed connection in its own time. Without this wait the next
    // request could come too early and be answered with TD_ERR_BUSY.
    ASSERT_TRUE(daemon.process->WaitForOutput("disconnected"));
    const auto allowed = other.Call(ValueRequest{MessageType::SetLed, CallOn(key), 1});
    ASSERT_TRUE(allowed);
    EXPECT_EQ(ResultOf(*allowed), TD_OK);
}

TEST(DaemonServe, AHolderThatGoesQuietLetsGo) {
    SimDaemon daemon({});
    WireClient holder(daemon.socket);
    WireClient other(daemon.socket);
    const uint32_t key = holder.OpenReader();
    ASSERT_EQ(other.OpenReader(), key);
    ASSERT_TRUE(holder.Call(ValueRequest{MessageType::SetSettingMode, CallOn(key), 1}));
    // The holder sends nothing more; the other asks until the hold is gone
    // (kHolderQuietMs), each answer TD_ERR_BUSY before.
    std::optional<int32_t> result;
    const auto until = std::chrono::steady_clock::now() + daemon_test::kWaitBound;
    // There is no event to wait for, so the request is repeated, at least once and until
    // kWaitBound at most. Another error than TD_ERR_BUSY fails at once instead of being retried.
    do {
        const auto led = other.Call(ValueRequest{MessageType::SetLed, CallOn(key), 1});
        ASSERT_TRUE(led);
        result = ResultOf(*led);
        ASSERT_TRUE(result == TD_OK || result == TD_ERR_BUSY) << *result;
    } while (result != TD_OK && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(result, TD_OK);
    const auto status = other.Call(PlainRequest{MessageType::Status});
    ASSERT_TRUE(status);
    // Client 0 stands for no holder, so the hold is gone from the status and not just passed over
    // for this request.
    EXPECT_EQ(std::get<StatusReply>(*status).readers.at(0).holderClient, 0u);
}

TEST(DaemonServe, AStuckReaderDoesNotHoldUpAnotherReadersClient) {
    // No reader answers a key query: the first is asked, and waits the key
    // query's whole bound in that transfer, while the second serves its client.
    SimDaemon daemon({"--sim-readers", "2", "--sim-fault", "key=no-answer"});
    WireClient stuck(daemon.socket);
    WireClient free(daemon.socket);
    // OpenReader takes the position in the list. Two different positions must give two different
    // keys, or both clients would be on the same reader.
    const uint32_t first = stuck.OpenReader(0);
    const uint32_t second = free.OpenReader(1);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    ASSERT_NE(first, second);
    // Sent without waiting, so the query stays open while the second reader is used.
    const uint32_t waiting = stuck.Send(KeyRequest{MessageType::QueryKey, CallOn(first), {}});
    ASSERT_NE(waiting, 0u);
    // The stuck request shows a live daemon while it runs.
    const auto working = stuck.Next();
    ASSERT_TRUE(working);
    EXPECT_TRUE(std::holds_alternative<Working>(working->message));
    for (int i = 0; i < 5; ++i) {
        const auto serial = free.Call(ReaderRequest{MessageType::ReadSerialNumber, CallOn(second)});
        ASSERT_TRUE(serial);
        EXPECT_EQ(ResultOf(*serial), TD_OK);
    }
    // Looks at the frames that came while the five calls ran. With nothing but Working among them
    // the query was still open, so the calls did run beside it and not after it.
    for (const Received& frame : stuck.Arrived()) {
        EXPECT_TRUE(std::holds_alternative<Working>(frame.message)) << "the stuck request ended first";
    }
    const auto late = stuck.ReplyTo(waiting);
    ASSERT_TRUE(late);
    // The query does end, with an error: a silent reader costs its client the wait but does not
    // leave it without an answer.
    EXPECT_NE(ResultOf(*late), TD_OK);
}

TEST(DaemonServe, TallidordWithRealReadersRefusesSimulatorOrders) {
    TempFolder folder;
    const std::string path = folder.path + "/d.sock";
    // Started without --sim, so the daemon looks for real readers. None needs to be plugged in, as
    // the order is refused in either case.
    DaemonProcess daemon({.arguments = {"--socket", path}});
    WireClient client(path);
    ASSERT_TRUE(client.Greet());
    const auto refused = client.Call(SimOrderRequest{SimOrder::Place, 0, ""});
    ASSERT_TRUE(refused);
    EXPECT_EQ(ResultOf(*refused), TD_ERR_NOT_IMPLEMENTED);
    // Shows that the refusal did not end the connection, and that the daemon reports itself as not
    // simulated.
    const auto status = client.Call(PlainRequest{MessageType::Status});
    ASSERT_TRUE(status);
    EXPECT_FALSE(std::get<StatusReply>(*status).simulated);
}

TEST(DaemonServe, TheTimedEventsArePlayedOnTheDaemonsReaders) {
    // Long enough after the start for the watch to be on first (its switch-on takes 1 s).
    SimDaemon daemon({"--sim-remove-after", "4s"});
    WireClient client(daemon.socket);
    const uint32_t key = client.OpenReader();
    // The reply comes when the switch-on is complete, so the watch stands before the removal is
    // due.
    const auto on = client.Call(EventModeRequest{CallOn(key), true, true});
    ASSERT_TRUE(on && ResultOf(*on) == TD_OK);
    const auto removed = NextEvent(client);
    ASSERT_TRUE(removed);
    EXPECT_STREQ(removed->identity.status, "KEY_REMOVED");
}

TEST(DaemonServe, TheStormMovesEveryReadersKeyInTurnAsOftenAsAsked) {
    // Three moves on each of two readers, after the watches are on (their
    // switch-on takes 1 s): off, on, off on each, the readers in turn 500 ms
    // apart (room for a slow machine to keep the order), and then no more.
    SimDaemon daemon(
        {"--sim-readers", "2", "--sim-storm-every", "1s", "--sim-storm-after", "4s", "--sim-storm-moves", "3"});
    // A single client watches both readers, so the events of both arrive in one stream and their
    // order can be compared.
    WireClient client(daemon.socket);
    ASSERT_TRUE(client.Greet());
    const auto list = client.Call(PlainRequest{MessageType::Enumerate});
    // An empty reply and one of another kind both end as a null pointer, which the next line
    // catches before it is used.
    const auto* readers = list ? std::get_if<EnumerateReply>(&*list) : nullptr;
    ASSERT_TRUE(readers != nullptr && readers->readers.size() == 2);
    const uint32_t keys[2] = {readers->readers[0].readerKey, readers->readers[1].readerKey};
    for (const uint32_t key : keys) {
        const auto opened = client.Call(ReaderRequest{MessageType::Open, CallOn(key)});
        ASSERT_TRUE(opened && ResultOf(*opened) == TD_OK);
        const auto on = client.Call(EventModeRequest{CallOn(key), true, true});
        ASSERT_TRUE(on && ResultOf(*on) == TD_OK);
    }
    std::vector<std::pair<uint32_t, std::string>> seen;
    // Two readers with three moves each make six events.
    for (int i = 0; i < 6; ++i) {
        const auto event = NextEvent(client);
        ASSERT_TRUE(event) << "after " << i << " events: " << daemon.process->Output();
        seen.emplace_back(event->readerKey, event->identity.status);
    }
    const std::vector<std::pair<uint32_t, std::string>> expected = {{keys[0], "KEY_REMOVED"}, {keys[1], "KEY_REMOVED"},
                                                                    {keys[0], "KEY_PRESENT"}, {keys[1], "KEY_PRESENT"},
                                                                    {keys[0], "KEY_REMOVED"}, {keys[1], "KEY_REMOVED"}};
    EXPECT_EQ(seen, expected);
    // Without waiting for this line, a seventh move could still be on its way and the check for
    // surplus events would pass too early.
    ASSERT_TRUE(daemon.process->WaitForOutput("the storm's 6 key moves made")) << daemon.process->Output();
    for (const auto& frame : client.Arrived()) {
        EXPECT_FALSE(std::holds_alternative<KeyEvent>(frame.message)) << "a move after the storm's last";
    }
}

TEST(DaemonServe, StatusShowsTheReadersAndTheirClientsAndTheEndEndsTheWatches) {
    SimDaemon daemon({});
    WireClient client(daemon.socket);
    const uint32_t key = client.OpenReader();
    // The switch-on is waited for, so the status that follows already counts this client as a
    // watcher.
    ASSERT_TRUE(client.Call(EventModeRequest{CallOn(key), true, true}));
    const auto status = client.Call(PlainRequest{MessageType::Status});
    ASSERT_TRUE(status);
    const auto& shown = std::get<StatusReply>(*status);
    EXPECT_TRUE(shown.simulated);
    EXPECT_EQ(shown.clientsInAll, 1u);
    ASSERT_EQ(shown.readers.size(), 1u);
    EXPECT_EQ(shown.readers[0].readerKey, key);
    EXPECT_EQ(shown.readers[0].watchers, 1u);
    ASSERT_EQ(shown.clients.size(), 1u);
    ASSERT_EQ(shown.clients[0].readers.size(), 1u);
    // Compared as a whole and not bit by bit, so a further role, such as one for holding the
    // reader, would fail too.
    EXPECT_EQ(shown.clients[0].readers[0].roles, kRoleOpen | kRoleWatching);

    // The end: the watch ended for its client, event mode off, a clean exit
    // (the sanitizer builds' leak check included).
    EXPECT_EQ(daemon.process->Stop(SIGTERM), 0) << daemon.process->Output();
    std::optional<WatchEnded> ended;
    // The process has already ended, but frames it sent before stay readable in the socket. The
    // loop takes them all, until no more come.
    while (const auto frame = client.Next()) {
        if (const auto* end = std::get_if<WatchEnded>(&frame->message)) ended = *end;
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, WatchEndReason::DaemonStopping);
}

TEST(DaemonServe, AReaderUnpluggedIsGoneForItsClientsAndWatchersAndItsKeyIsNotGivenAgain) {
    SimDaemon daemon({});
    WireClient client(daemon.socket);
    const uint32_t key = client.OpenReader();
    const auto on = client.Call(EventModeRequest{CallOn(key), true, true});
    ASSERT_TRUE(on && ResultOf(*on) == TD_OK);
    std::vector<Received> alongside;
    ASSERT_TRUE(client.Call(SimOrderRequest{SimOrder::Unplug, key, ""}, &alongside));
    // Plugged in again at once, so the daemon must tell the two apart by key even though the
    // reader was away briefly.
    ASSERT_TRUE(client.Call(SimOrderRequest{SimOrder::Plug, 0, ""}, &alongside));
    bool gone = false;
    bool watchEnded = false;
    uint32_t newKey = 0;
    // The notices and the new reader can come in any order and in different rounds, so the list is
    // asked for until all three are there, 1000 times at most.
    for (int tries = 0; tries < 1000 && (!gone || !watchEnded || newKey == 0); ++tries) {
        const auto list = client.Call(PlainRequest{MessageType::Enumerate}, &alongside);
        ASSERT_TRUE(list);
        for (const Received& frame : alongside) {
            // The || keeps the flag once it is set, so it makes no difference whether a later
            // round meets the same frame again.
            if (const auto* went = std::get_if<ReaderGone>(&frame.message)) gone = gone || went->readerKey == key;
            if (const auto* ended = std::get_if<WatchEnded>(&frame.message)) {
                watchEnded = watchEnded || (ended->readerKey == key && ended->reason == WatchEndReason::ReaderGone);
            }
        }
        for (const ReaderEntry& reader : std::get<EnumerateReply>(*list).readers) {
            // The old key is skipped. If the reader came back under it, `newKey` would stay 0 and
            // the check after the loop would fail.
            if (reader.readerKey != key) newKey = reader.readerKey;
        }
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(watchEnded);
    EXPECT_NE(newKey, 0u);
    EXPECT_NE(newKey, key);

    // An order for "the first reader" acts on the first one still plugged in.
    const auto opened = client.Call(ReaderRequest{MessageType::Open, CallOn(newKey)});
    ASSERT_TRUE(opened && ResultOf(*opened) == TD_OK);
    const auto watched = client.Call(EventModeRequest{CallOn(newKey), true, true});
    ASSERT_TRUE(watched && ResultOf(*watched) == TD_OK);
    // Drops the frames gathered in the rounds above, so that what is searched below belongs to the
    // order that follows.
    alongside.clear();
    // Key 0 names no particular reader, so the daemon has to choose, and it must not choose the
    // one that is gone.
    const auto removed = client.Call(SimOrderRequest{SimOrder::Remove, 0, ""}, &alongside);
    ASSERT_TRUE(removed && ResultOf(*removed) == TD_OK);
    bool event = false;
    // The event can arrive ahead of the reply and then lies in `alongside`; otherwise the loop
    // below reads on until it comes. Both orders are good.
    for (const Received& frame : alongside) {
        if (const auto* moved = std::get_if<KeyEvent>(&frame.message)) event = event || moved->readerKey == newKey;
    }
    while (!event) {
        const auto next = client.Next();
        ASSERT_TRUE(next) << "no key event of the reader still plugged in";
        if (const auto* moved = std::get_if<KeyEvent>(&next->message)) event = moved->readerKey == newKey;
    }
}

}  // namespace
