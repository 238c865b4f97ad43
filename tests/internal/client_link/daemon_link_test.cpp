// The client's connection to the daemon against a fake daemon: how each kind
// of connection attempt ends, calls matched to their replies, the keep-alive
// and the silence that ends a call, Monitor frames on the calling thread, the
// daemon's own frames, and the frames that end the connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/daemon_link.h"
#include "fake_daemon.h"
#include "sinks.h"

namespace {

using namespace td::wire;
using fake::Received;
using td::client::ConnectOutcome;
using td::client::DaemonLink;

// The reader key is the one part that varies, so a script can tell one call from another by it.
ReaderRequest Open(uint32_t readerKey) {
    return {MessageType::Open, {readerKey, false, false}};
}
// ReplyTo derives the reply's type from the request's, so the frame counts as the answer to an
// Open.
ResultReply OpenResult(int32_t result) {
    return {ReplyTo(MessageType::Open), result};
}

// std::get throws when the request is of another kind, so this is for the requests that follow
// Hello, not for Hello itself.
uint32_t ReaderKeyOf(const Received& received) {
    return std::get<ReaderRequest>(received.request).call.readerKey;
}

// Answers Hello, then reads to the end.
void GreetAndListen(fake::Peer& peer) {
    // When no Hello came the script returns at once, and the fake daemon then shuts the socket
    // down.
    if (peer.Greet()) peer.ReadToEnd();
}

// --- Connecting ---------------------------------------------------------------

enum class Where { NoFile, StaleSocket, RegularFile, Daemon };

struct ConnectCase {
    const char* name;
    Where where;
    // Used for Where::Daemon alone; the other rows leave it null because nothing listens there.
    fake::Daemon::Script script;
    ConnectOutcome expected;
};

TEST(DaemonLinkConnect, EachKindOfPeerGivesItsOutcome) {
    const ConnectCase cases[] = {
        {"no socket file", Where::NoFile, nullptr, ConnectOutcome::Absent},
        {"a socket file nobody listens on", Where::StaleSocket, nullptr, ConnectOutcome::Absent},
        {"a file that is no socket", Where::RegularFile, nullptr, ConnectOutcome::Absent},
        {"a daemon that answers", Where::Daemon, GreetAndListen, ConnectOutcome::Connected},
        {"a daemon that never answers", Where::Daemon, [](fake::Peer& peer) { peer.ReadToEnd(); },
         ConnectOutcome::Unresponsive},
        {"a daemon of another major version", Where::Daemon,
         [](fake::Peer& peer) {
             // The Welcome is well formed and differs in the major version alone. The script then
             // goes on reading, so it is the link that has to close the connection.
             if (peer.Greet(kProtocolMajor + 1)) peer.ReadToEnd();
         },
         ConnectOutcome::OtherVersion},
        {"a daemon that closes before the Welcome", Where::Daemon, [](fake::Peer& peer) { peer.Next(); },
         ConnectOutcome::Refused},
        {"a daemon that answers Hello with garbage", Where::Daemon,
         [](fake::Peer& peer) {
             // Takes Hello first, so that the bytes below arrive as its answer.
             peer.Next();
             // The first four bytes are where OverTheBound below writes a frame's length, low byte
             // first, so this header announces 4294967295 bytes.
             peer.SendBytes({0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x40, 0, 0, 1, 0, 0, 0});
             peer.ReadToEnd();
         },
         ConnectOutcome::Refused},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no socket or file of an earlier row can be found at the
        // path.
        fake::TempDir dir;
        std::string path = dir.File("d.sock");
        std::unique_ptr<fake::Daemon> daemon;
        switch (c.where) {
            case Where::NoFile:
                break;
            case Where::StaleSocket:
                // Closing a listening Unix socket leaves its file behind, which gives a path that
                // exists with nobody to accept on it.
                close(fake::Listen(path));
                break;
            case Where::RegularFile:
                std::ofstream(path) << "not a socket";
                break;
            case Where::Daemon:
                daemon = std::make_unique<fake::Daemon>(c.script);
                // The fake daemon listens in a temporary folder of its own, so its path replaces
                // the one made above.
                path = daemon->path();
                break;
        }
        Sinks sinks;
        // The false is what fork_and_peer_test.cpp sets to true for its default-path tests, where
        // the user who runs the peer decides the outcome.
        auto link = std::make_unique<DaemonLink>(td::client::DaemonAddress{path, false}, sinks.Events());
        uint64_t generation = 0;
        // The streamed text is evaluated only when the comparison fails, so a passing case
        // connects once here.
        EXPECT_EQ(link->Connect(generation), c.expected) << td::client::ConnectOutcomeText(link->Connect(generation));
        if (c.expected == ConnectOutcome::Connected) {
            EXPECT_EQ(generation, 1u);
            EXPECT_EQ(link->welcome().daemonVersion, "fake 1.0");
            // A second Connect on a live connection must not make another one, so the generation
            // stays 1 instead of going on to 2.
            EXPECT_EQ(link->Connect(generation), ConnectOutcome::Connected) << "the connection there is, kept";
            EXPECT_EQ(generation, 1u);
            // GreetAndListen reads until the client closes. Without this reset the script would
            // still be running and Ended below would wait out its whole bound.
            link.reset();
        }
        if (daemon) {
            // Every attempt that failed has let go of its socket by now: the
            // fake's script reads to the end without the link going away.
            const auto log = daemon->Ended(0);
            ASSERT_TRUE(log.has_value()) << "the link still holds the connection";
            ASSERT_FALSE(log->requests.empty());
            // get_if gives null for any other kind of request, which turns a wrong first frame
            // into a failed check instead of an exception.
            const auto* hello = std::get_if<Hello>(&log->requests.front().request);
            ASSERT_NE(hello, nullptr) << "Hello comes first";
            EXPECT_EQ(hello->pid, static_cast<uint32_t>(getpid()));
            EXPECT_EQ(hello->major, kProtocolMajor);
            EXPECT_FALSE(log->unreadable);
        }
        EXPECT_EQ(sinks.Lost(), 0) << "no connection was lost: none was made, or the link let go of it";
    }
}

TEST(DaemonLinkConnect, CallWithoutAConnectionSendsNothing) {
    Sinks sinks;
    // A daemon does listen at this address, so the result below comes from Connect not having been
    // called and not from a missing peer.
    fake::Daemon daemon(GreetAndListen);
    DaemonLink link(daemon.address(), sinks.Events());
    DaemonMessage reply;
    EXPECT_EQ(link.Call(Open(1), reply), TD_ERR_TIMEOUT);
}

// --- Calls --------------------------------------------------------------------

// A link connected to a fake daemon that runs `script` after its Welcome.
struct Linked {
    // Connects in the constructor. The members are built in the order they are declared, so the
    // daemon already listens and the sinks exist when the link takes the address and the events.
    explicit Linked(std::function<void(fake::Peer&)> script)
        : daemon([script = std::move(script)](fake::Peer& peer) {
              // Without a Hello the test's script does not run at all, and the connection ends.
              if (peer.Greet()) script(peer);
          }),
          link(std::make_unique<DaemonLink>(daemon.address(), sinks.Events())) {
        uint64_t generation = 0;
        // ASSERT macros cannot be used in a constructor, so the outcome is kept for the test to
        // assert before it goes on.
        connected = link->Connect(generation) == ConnectOutcome::Connected;
    }

    // The order matters at the end too: the link is destroyed first, while the sinks it reports to
    // still exist, and its closing lets the script finish before the daemon joins it.
    fake::Daemon daemon;
    Sinks sinks;
    std::unique_ptr<DaemonLink> link;
    bool connected = false;
};

TEST(DaemonLinkCall, RepliesReachTheirCallersWhenTheyComeInAnotherOrder) {
    Linked linked([](fake::Peer& peer) {
        // Both requests are taken before either is answered, so two calls are waiting at the same
        // time.
        auto first = peer.Next();
        auto second = peer.Next();
        if (!first || !second) return;
        // The later request is answered first. Which thread sent it does not matter, since each
        // reply is made from its own request's key.
        for (const Received* request : {&*second, &*first}) {
            // The result is the negated key, so the call with key 11 must see -11; a reply given
            // to the wrong caller would show as -22.
            peer.Send(request->requestId, OpenResult(-static_cast<int32_t>(ReaderKeyOf(*request))));
        }
        peer.ReadToEnd();
    });
    ASSERT_TRUE(linked.connected);
    const auto call = [&](uint32_t key, int32_t& result) {
        DaemonMessage reply;
        // A failed call leaves 0, which neither expected result can be mistaken for.
        result = linked.link->Call(Open(key), reply) == TD_OK ? std::get<ResultReply>(reply).result : 0;
    };
    int32_t first = 0;
    int32_t second = 0;
    // std::thread copies its arguments, so std::ref is needed for the result to reach the local
    // variable.
    std::thread a(call, 11, std::ref(first));
    std::thread b(call, 22, std::ref(second));
    a.join();
    b.join();
    EXPECT_EQ(first, -11);
    EXPECT_EQ(second, -22);

    linked.link.reset();
    const auto log = linked.daemon.Ended(0);
    ASSERT_TRUE(log.has_value());
    // Hello and the two Opens.
    ASSERT_EQ(log->requests.size(), 3u);
    EXPECT_NE(log->requests[1].requestId, log->requests[2].requestId);
    // Id 0 marks the daemon's own frames in these tests, so a call must not use it.
    EXPECT_NE(log->requests[1].requestId, 0u);
    EXPECT_NE(log->requests[2].requestId, 0u);
}

TEST(DaemonLinkCall, WorkingFramesKeepACallAliveLongerThanTheSilenceThatEndsOne) {
    Linked linked([](fake::Peer& peer) {
        const auto request = peer.Next();
        if (!request) return;
        // The daemon's keep-alive, at its interval, for 1.6 s.
        for (int i = 0; i < 8; ++i) {
            // The sleep comes before each frame, so the first Working also follows a full interval
            // of silence. Eight intervals make up the 1.6 s, and the reply follows directly after
            // the last one.
            std::this_thread::sleep_for(std::chrono::milliseconds(kWorkingIntervalMs));
            peer.Send(request->requestId, Working{});
        }
        peer.Send(request->requestId, OpenResult(TD_OK));
        peer.ReadToEnd();
    });
    ASSERT_TRUE(linked.connected);
    DaemonMessage reply;
    ASSERT_EQ(linked.link->Call(Open(1), reply), TD_OK);
    // Compares the whole message, which shows that the reply was handed back and not one of the
    // Working frames before it.
    EXPECT_EQ(reply, DaemonMessage(OpenResult(TD_OK)));
    EXPECT_EQ(linked.sinks.Lost(), 0);
}

TEST(DaemonLinkCall, ASilentDaemonEndsTheCallAndTheConnectionOnce) {
    // Reads the request but does not answer it, so the socket stays open and silence is the only
    // sign of trouble.
    Linked linked([](fake::Peer& peer) { peer.ReadToEnd(); });
    ASSERT_TRUE(linked.connected);
    DaemonMessage reply;
    EXPECT_EQ(linked.link->Call(Open(1), reply), TD_ERR_TIMEOUT);
    // Waits for the report instead of reading the count once, since Call may return before the
    // loss is reported.
    EXPECT_TRUE(linked.sinks.WaitFor([&] { return linked.sinks.lost > 0; }));
    EXPECT_TRUE(linked.daemon.Ended(0).has_value()) << "the link let go of the dead connection";
    EXPECT_EQ(linked.link->Call(Open(1), reply), TD_ERR_TIMEOUT) << "until the next Connect";

    uint64_t generation = 0;
    // The same fake daemon accepts this as its second connection and runs the script afresh.
    EXPECT_EQ(linked.link->Connect(generation), ConnectOutcome::Connected);
    EXPECT_EQ(generation, 2u) << "a new connection";
    linked.link.reset();
    EXPECT_EQ(linked.sinks.Lost(), 1) << "lost once; the link's own end is no loss";
}

// The monitor callback's calls, for the test that watches them.
struct MonitorSeen {
    std::vector<uint8_t> report;
    int32_t direction;
    std::thread::id thread;
    // Lets one comparison of vectors check the bytes, the direction, the thread and the order of
    // the calls together.
    bool operator==(const MonitorSeen&) const = default;
};
// The callback gets no context argument, so what it sees has to go into globals, under this lock.
std::mutex g_monitorMutex;
std::vector<MonitorSeen> g_monitorSeen;

void RecordMonitor(const uint8_t* report, int32_t length, int32_t direction) {
    const std::lock_guard lock(g_monitorMutex);
    // Copies the bytes, so the record does not depend on the report's buffer outliving the
    // callback.
    g_monitorSeen.push_back({{report, report + length}, direction, std::this_thread::get_id()});
}

TEST(DaemonLinkCall, MonitorFramesReachTheCallbackOnTheCallingThreadInOrderBeforeTheReply) {
    Linked linked([](fake::Peer& peer) {
        const auto request = peer.Next();
        if (!request) return;
        const uint32_t id = request->requestId;
        // The flag reaches the callback as its direction: true is expected as 1 and false as 0.
        peer.Send(id, MonitorReport{true, {1, 2, 3}});
        peer.Send(id, Working{});
        peer.Send(0, ReaderGone{7});  // another frame between them, not the call's
        peer.Send(id, MonitorReport{false, {4, 5}});
        peer.Send(id, MonitorReport{true, {6}});
        peer.Send(id, OpenResult(TD_OK));
        peer.ReadToEnd();
    });
    ASSERT_TRUE(linked.connected);
    // The global outlives the test, so a repeated run in the same process would otherwise start
    // with old entries.
    g_monitorSeen.clear();
    DaemonMessage reply;
    ASSERT_EQ(linked.link->Call(Open(1), reply, RecordMonitor), TD_OK);
    const std::thread::id caller = std::this_thread::get_id();
    const std::vector<MonitorSeen> expected = {{{1, 2, 3}, 1, caller}, {{4, 5}, 0, caller}, {{6}, 1, caller}};
    const std::lock_guard lock(g_monitorMutex);
    EXPECT_EQ(g_monitorSeen, expected);
}

TEST(DaemonLinkCall, TheDaemonsOwnFramesGoToTheSinksOnTheReceiverInOrder) {
    KeyIdentity identity{};
    std::snprintf(identity.id, sizeof identity.id, "0000012345AB");
    Linked linked([identity](fake::Peer& peer) {
        // All four frames carry id 0, which belongs to no call, and the test makes none, so the
        // receiver thread alone reads them.
        peer.Send(0, KeyEvent{3, 1, identity});
        peer.Send(0, MonitorReport{false, {9, 9}});
        peer.Send(0, WatchEnded{3, WatchEndReason::EventModeLeft});
        peer.Send(0, ReaderGone{3});
        peer.ReadToEnd();
    });
    ASSERT_TRUE(linked.connected);
    ASSERT_TRUE(linked.sinks.WaitFor([&] { return linked.sinks.seen.size() == 4; }));
    const std::lock_guard lock(linked.sinks.mutex);
    // Each frame becomes one line of text: MonitorReport{false, {9, 9}} gives direction 0 and
    // length 2, hence "report 0 of 2".
    EXPECT_EQ(linked.sinks.seen,
              (std::vector<std::string>{"key 3 #1 0000012345AB", "report 0 of 2", "watch ended 3 why 3", "gone 3"}));
    for (const std::thread::id thread : linked.sinks.threads) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(DaemonLinkCall, TheDaemonsOwnFramesKeepTheirOrderWhicheverThreadReadsTheSocket) {
    // Key events before, inside and after each reply, for calls of one thread
    // and of two at once: the receiver reads between calls, a waiting call's
    // thread while it waits, and each hands the socket to the other.
    Linked linked([](fake::Peer& peer) {
        // Counts across all requests of the connection, so the numbers run on from 1 whichever
        // thread made the call.
        uint32_t sequence = 0;
        // One request is answered in full before the next is read, so even with two callers the
        // events leave in the order of their numbers.
        while (auto request = peer.Next()) {
            peer.Send(0, KeyEvent{1, ++sequence, {}});
            peer.Send(request->requestId, Working{});
            peer.Send(0, KeyEvent{1, ++sequence, {}});
            peer.Send(request->requestId, OpenResult(TD_OK));
            peer.Send(0, KeyEvent{1, ++sequence, {}});
        }
    });
    ASSERT_TRUE(linked.connected);
    constexpr int kCallsPerThread = 30;
    const auto calls = [&] {
        for (int i = 0; i < kCallsPerThread; ++i) {
            DaemonMessage reply;
            // An ASSERT inside the lambda leaves just the lambda; the test itself goes on, and the
            // event count below then falls short.
            ASSERT_EQ(linked.link->Call(Open(1), reply), TD_OK);
            ASSERT_EQ(std::get<ResultReply>(reply).result, TD_OK);
        }
    };
    // First one thread by itself, then two at once.
    calls();
    std::thread other(calls);
    calls();
    other.join();
    // Three runs of the lambda, with 30 calls each and 3 events per call: 270 events.
    const size_t events = 3 * 3 * kCallsPerThread;
    // The last event is sent after the last reply, so it can still be on its way when the calls
    // have returned. The exact count is checked afterwards, which catches events too many.
    ASSERT_TRUE(linked.sinks.WaitFor([&] { return linked.sinks.seen.size() >= events; }));
    const std::lock_guard lock(linked.sinks.mutex);
    ASSERT_EQ(linked.sinks.seen.size(), events);
    for (size_t i = 0; i < events; ++i) {
        // The key events carry an empty identity, so the text ends with the space: the first is
        // "key 1 #1 ".
        ASSERT_EQ(linked.sinks.seen[i], "key 1 #" + std::to_string(i + 1) + " ") << "a gap, a repeat or a swap";
    }
}

// What the daemon sends instead of the reply, and whether it then closes.
struct BrokenReply {
    const char* name;
    // Gets the waiting call's id, so that the broken frame is addressed to that call.
    std::function<std::vector<uint8_t>(uint32_t requestId)> bytes;
    bool closeAfter;
};

std::vector<uint8_t> WithFlagSet(uint32_t id) {
    std::vector<uint8_t> frame = EncodeDaemonMessage(id, Working{});
    // The frame stays valid apart from this one flag byte in its header.
    frame[6] = 0x01;
    return frame;
}
std::vector<uint8_t> OverTheBound(uint32_t id) {
    std::vector<uint8_t> frame = EncodeDaemonMessage(id, Working{});
    const uint32_t length = kMaxReplyLength + 1;
    // Writes the length low byte first, over the true one; the body stays as short as it was.
    for (size_t i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(length >> (8 * i));
    return frame;
}
std::vector<uint8_t> OfARequestsType(uint32_t id) {
    std::vector<uint8_t> frame = EncodeDaemonMessage(id, Working{});
    // Bytes 4 and 5 hold the type, low byte first. The cast keeps the low byte alone, so this
    // relies on the value of Open being below 256.
    frame[4] = static_cast<uint8_t>(MessageType::Open);
    frame[5] = 0;
    return frame;
}
std::vector<uint8_t> WithTrailingBytes(uint32_t id) {
    std::vector<uint8_t> frame = EncodeDaemonMessage(id, OpenResult(TD_OK));
    frame.push_back(0);
    // Counts the added byte in the length, so the frame itself is whole and the surplus shows only
    // when the reply's fields are decoded. A short frame's low length byte has room for the
    // increment without a carry.
    ++frame[0];
    return frame;
}

TEST(DaemonLinkCall, AFrameTheClientCannotReadOrTheDaemonsEndEndsTheCallAndTheConnection) {
    const BrokenReply cases[] = {
        {"a flag set", WithFlagSet, false},
        {"a length over the client's bound", OverTheBound, false},
        {"a type that is no daemon message", OfARequestsType, false},
        {"a reply with bytes after its last field", WithTrailingBytes, false},
        {"the daemon gone in the middle of a frame",
         [](uint32_t id) {
             std::vector<uint8_t> frame = EncodeDaemonMessage(id, OpenResult(TD_OK));
             // One byte short, so the close that follows falls inside the frame.
             frame.pop_back();
             return frame;
         },
         true},
        {"the daemon gone", [](uint32_t) { return std::vector<uint8_t>{}; }, true},
    };
    for (const BrokenReply& c : cases) {
        SCOPED_TRACE(c.name);
        Linked linked([&c](fake::Peer& peer) {
            const auto request = peer.Next();
            if (!request) return;
            // A good frame first, so the call is known to be under way on a working connection
            // when the broken bytes come.
            peer.Send(request->requestId, Working{});
            peer.SendBytes(c.bytes(request->requestId));
            // Without closeAfter the script ends only when the link closes, which is what makes
            // Ended below evidence that it did. With it, returning makes the fake daemon shut the
            // socket down.
            if (!c.closeAfter) peer.ReadToEnd();
        });
        ASSERT_TRUE(linked.connected);
        DaemonMessage reply;
        EXPECT_EQ(linked.link->Call(Open(1), reply), TD_ERR_TIMEOUT);
        EXPECT_TRUE(linked.sinks.WaitFor([&] { return linked.sinks.lost > 0; }));
        EXPECT_TRUE(linked.daemon.Ended(0).has_value()) << "the link let go of the connection";
        linked.link.reset();
        EXPECT_EQ(linked.sinks.Lost(), 1);
    }
}

}  // namespace
