// The library for real readers as the daemon's client: the mode each
// process takes, and the library's behaviour through the daemon as host
// programs see it, several at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "host_process.h"
#include "protocol/daemon_wire.h"
#include "tallidor_usb.h"
#include "wire_client.h"

namespace {

using client_test::HostProcess;
using daemon_test::DaemonProcess;
using daemon_test::DaemonStart;
using daemon_test::TempFolder;
using daemon_test::WireClient;

// CLIENT_HOST_PATH comes from the build. Both the mode cases and the sharing tests start this same
// program, so only the environment and the commands differ between them.
const std::string kHost = CLIENT_HOST_PATH;
const std::string kKeyId = "5A00000003E9";  // the key on the daemon's first virtual reader

// Names the mode as well as the socket, so hosts started with this do not depend on what auto
// would choose. ModeDecision builds its own environment because the mode is what it varies.
std::vector<std::string> DaemonMode(const std::string& socket) {
    return {"TALLIDOR_USB_MODE=daemon", "TALLIDOR_USB_SOCKET=" + socket};
}

// Replies to key queries go on after the code, so tests that care only about the code check that
// the reply begins with this text.
std::string Result(int32_t code) {
    return "result " + std::to_string(code);
}

// Moves the key of the daemon's first virtual reader.
void Order(const std::string& socket, td::wire::SimOrder order) {
    // Speaks the wire protocol straight to the daemon, not through a host, so the hosts under test
    // learn of the move only from the daemon.
    WireClient client(socket);
    // A failed ASSERT returns from this helper only: the calling test is marked failed but goes
    // on, and then waits for an event that may not come.
    ASSERT_TRUE(client.Greet());
    const auto reply = client.Call(td::wire::SimOrderRequest{order, 0, ""});
    ASSERT_TRUE(reply);
    ASSERT_EQ(daemon_test::ResultOf(*reply), TD_OK);
}

// A host that has found, opened and is watching the daemon's reader.
std::unique_ptr<HostProcess> WatchingHost(const std::string& socket) {
    // The checks here are EXPECT because ASSERT needs a function returning void. The host is
    // returned even after a failed step.
    auto host = std::make_unique<HostProcess>(kHost, DaemonMode(socket));
    EXPECT_EQ(host->Ask("scan", "readers"), "readers 1");
    EXPECT_EQ(host->Ask("connect", "result"), Result(TD_OK));
    // The reply holds the code, 1 for a key on the reader, then its ID. With no key it ends in 0
    // and an empty ID, as the restart test expects.
    EXPECT_EQ(host->Ask("key", "result"), Result(TD_OK) + " 1 " + kKeyId);
    EXPECT_EQ(host->Ask("watch", "result"), Result(TD_OK));
    return host;
}

// ---- The mode decision -------------------------------------------------------

// Accepts every connection and answers its Hello with a Welcome of another major version.
struct OtherMajorDaemon {
    // The listener is open before the constructor returns, so a host started next can connect even
    // if the thread has not run yet. The thread starts in the body, when stop is already
    // initialised.
    explicit OtherMajorDaemon(const std::string& path) : listener(daemon_test::ListenAt(path)) {
        thread = std::thread([this] {
            while (!stop) {
                pollfd ready{listener, POLLIN, 0};
                // The 50 ms bound lets the loop look at stop again. A plain blocking accept would
                // keep the destructor waiting in join once no more hosts connect.
                if (poll(&ready, 1, 50) <= 0) continue;
                const int connection = accept(listener, nullptr, nullptr);
                if (connection < 0) continue;
                char hello[64];
                [[maybe_unused]] const ssize_t got = read(connection, hello, sizeof hello);
                // The sum of kProtocolMajor and 1 is an int, so the cast is needed for it to stand
                // inside the braces without a narrowing error.
                const auto welcome = td::wire::EncodeDaemonMessage(
                    0, td::wire::Welcome{static_cast<uint16_t>(td::wire::kProtocolMajor + 1), 0, 0, "9.0.0"});
                [[maybe_unused]] const ssize_t sent = write(connection, welcome.data(), welcome.size());
                close(connection);
            }
        });
    }
    ~OtherMajorDaemon() {
        // The order matters: stop ends the loop, join waits until the thread no longer uses the
        // listener, and only then is the descriptor closed.
        stop = true;
        thread.join();
        close(listener);
    }
    int listener;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The states differ in how far a client gets: no file to connect to, a file that refuses
// connections, a working daemon, a connection without an answer, and an answer of the wrong
// version.
enum class AtSocket { Nothing, StaleFile, Daemon, SilentListener, OtherMajor };

// The reader count alone cannot tell direct mode from a daemon that cannot be used, since both
// give 0. The text from the diagnostics separates them.
struct ModeCase {
    const char* name;
    AtSocket atSocket;
    const char* modeSetting;  // TALLIDOR_USB_MODE, or null for none
    int readers;              // after a scan: the daemon has one; no real reader is attached here
    const char* modeLine;     // in the diagnostics
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages in place
// of the struct's raw bytes.
void PrintTo(const ModeCase& test, std::ostream* out) {
    *out << test.name;
}

class ModeDecision : public testing::TestWithParam<ModeCase> {};

TEST_P(ModeDecision, IsTakenOnceAtTheFirstScanFromWhatAnswersOnTheSocket) {
    const ModeCase& test = GetParam();
    TempFolder folder;
    const std::string socket = folder.path + "/d.sock";
    // Declared after the folder, so both are destroyed before it and the socket's folder outlives
    // whoever listens there.
    std::unique_ptr<DaemonProcess> daemon;
    std::unique_ptr<OtherMajorDaemon> otherMajor;
    int listener = -1;
    switch (test.atSocket) {
        case AtSocket::Nothing:
            break;
        case AtSocket::StaleFile:
            close(daemon_test::ListenAt(socket));  // the file stays, nobody listens
            break;
        case AtSocket::Daemon:
            daemon = std::make_unique<DaemonProcess>(DaemonStart{.arguments = {"--socket", socket, "--sim"}});
            break;
        case AtSocket::SilentListener:
            listener = daemon_test::ListenAt(socket);  // connections wait in its backlog, never answered
            break;
        case AtSocket::OtherMajor:
            otherMajor = std::make_unique<OtherMajorDaemon>(socket);
            break;
    }
    const std::string diagnostics = folder.path + "/diagnostics.txt";
    std::vector<std::string> environment = {"TALLIDOR_USB_SOCKET=" + socket, "TALLIDOR_USB_DEBUG=3",
                                            "TALLIDOR_USB_DEBUG_FILE=" + diagnostics};
    // With a null setting the variable is really absent, even if the shell running the tests has
    // it, because HostProcess drops inherited TALLIDOR_USB_ variables.
    if (test.modeSetting != nullptr) environment.push_back(std::string("TALLIDOR_USB_MODE=") + test.modeSetting);
    {
        // The inner scope ends the host before its diagnostics are read: the destructor waits for
        // the process, so nothing more is written to the file afterwards.
        HostProcess host(kHost, environment);
        EXPECT_EQ(host.Ask("scan", "readers"), "readers " + std::to_string(test.readers));
    }
    std::ifstream file(diagnostics);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find(test.modeLine), std::string::npos) << text.str();
    if (listener >= 0) close(listener);
}

// Auto falls back to direct only where nobody listens (NoSocketAuto, StaleSocketAuto). A listener
// that stays silent or has another major version is reported as unusable instead. An unknown
// setting such as "sometimes" behaves as auto and finds the daemon's one reader.
INSTANTIATE_TEST_SUITE_P(
    Client, ModeDecision,
    testing::Values(ModeCase{"NoSocketAuto", AtSocket::Nothing, nullptr, 0, "mode: direct (no reader daemon"},
                    ModeCase{"StaleSocketAuto", AtSocket::StaleFile, "auto", 0, "mode: direct (no reader daemon"},
                    ModeCase{"DaemonAuto", AtSocket::Daemon, nullptr, 1, "mode: daemon (socket"},
                    ModeCase{"DaemonDirect", AtSocket::Daemon, "direct", 0, "mode: direct (TALLIDOR_USB_MODE)"},
                    ModeCase{"NoSocketDaemon", AtSocket::Nothing, "daemon", 0, "which cannot be used"},
                    ModeCase{"SilentListenerAuto", AtSocket::SilentListener, nullptr, 0,
                             "which cannot be used: the daemon did not answer in time"},
                    ModeCase{"OtherMajorAuto", AtSocket::OtherMajor, nullptr, 0, "which cannot be used"},
                    ModeCase{"UnknownSettingIsAuto", AtSocket::Daemon, "sometimes", 1,
                             "TALLIDOR_USB_MODE is not direct, daemon or auto"}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// ---- Sharing -----------------------------------------------------------------

struct SimDaemon {
    explicit SimDaemon(std::vector<std::string> simArguments = {}) {
        std::vector<std::string> arguments = {"--socket", socket, "--sim"};
        arguments.insert(arguments.end(), simArguments.begin(), simArguments.end());
        process = std::make_unique<DaemonProcess>(DaemonStart{.arguments = arguments});
    }
    // The order of these members matters: socket is built from folder, the constructor's body
    // needs both, and process is destroyed first, while the folder still exists.
    TempFolder folder;
    std::string socket = folder.path + "/d.sock";
    std::unique_ptr<DaemonProcess> process;
};

TEST(Client, EveryWatchingProcessGetsEveryKeyEventOnceAndInOrderOnItsOwnThread) {
    SimDaemon daemon;
    std::vector<std::unique_ptr<HostProcess>> hosts;
    // WatchingHost returns after the reply to watch, so all three hosts are watching before the
    // first move.
    for (int i = 0; i < 3; ++i) hosts.push_back(WatchingHost(daemon.socket));
    // Removals and placements alternate so that a repeated event shows: a second "event 0" would
    // be found where the next round expects "event 1".
    const td::wire::SimOrder moves[] = {td::wire::SimOrder::Remove, td::wire::SimOrder::Place,
                                        td::wire::SimOrder::Remove, td::wire::SimOrder::Place};
    for (const auto move : moves) {
        Order(daemon.socket, move);
        // A key taken off is named too: the key the reader named last.
        const std::string expected = (move == td::wire::SimOrder::Remove ? "event 0 " : "event 1 ") + kKeyId;
        for (auto& host : hosts) EXPECT_EQ(host->NextLineStartingWith("event"), expected);
    }
    // Nothing more came: the next line of each is the reply to a command.
    for (auto& host : hosts) EXPECT_EQ(host->Ask("unwatch", "result"), Result(TD_OK));
    // A missing reply becomes an empty string, in which rfind gives npos and not 0, so the check
    // fails without reading an empty optional.
    for (auto& host : hosts) EXPECT_EQ(host->Ask("state", "state").value_or("").rfind("state", 0), 0U);
}

TEST(Client, AProcessThatChangesTheReaderForEveryoneMakesTheOthersBusyUntilItEnds) {
    SimDaemon daemon;
    // Held by pointer so that the test can end this process halfway while the other host lives on.
    auto holder = std::make_unique<HostProcess>(kHost, DaemonMode(daemon.socket));
    HostProcess other(kHost, DaemonMode(daemon.socket));
    // Both hosts connect to the one reader and both succeed, so an open connection alone shuts
    // nobody out. The EEPROM write below is what makes the other host busy.
    for (HostProcess* host : {holder.get(), &other}) {
        ASSERT_EQ(host->Ask("scan", "readers"), "readers 1");
        ASSERT_EQ(host->Ask("connect", "result"), Result(TD_OK));
    }
    ASSERT_EQ(holder->Ask("key", "result").value_or("").rfind(Result(TD_OK), 0), 0U);
    EXPECT_EQ(other.Ask("key", "result").value_or("").rfind(Result(TD_OK), 0), 0U) << "a key query holds nothing";
    ASSERT_EQ(holder->Ask("eeprom-write", "result"), Result(TD_OK));
    EXPECT_EQ(other.Ask("key", "result").value_or("").rfind(Result(TD_ERR_BUSY), 0), 0U);
    // The destructor returns after waiting for the process, so the holder's descriptors are closed
    // before the next query is sent.
    holder.reset();  // the holder's process ends: its connection closes
    EXPECT_EQ(other.Ask("key", "result").value_or("").rfind(Result(TD_OK), 0), 0U);
}

TEST(Client, AReaderUnpluggedWhileWatchedEndsTheWatchAndIsLostUntilTheNextScanTakesItOut) {
    SimDaemon daemon;
    auto host = WatchingHost(daemon.socket);
    Order(daemon.socket, td::wire::SimOrder::Unplug);
    // Waiting for this line first puts the state query after the end of the watch, not in a race
    // with the unplugging.
    EXPECT_EQ(host->NextLineStartingWith("ended"), "ended");
    EXPECT_EQ(host->Ask("state", "state"), "state " + std::to_string(TD_STATE_LOST));
    EXPECT_EQ(host->Ask("key", "result").value_or("").rfind(Result(TD_ERR_NOT_CONNECTED), 0), 0U);
    // Until this scan the reader's record stays, which is why the key query above gives
    // TD_ERR_NOT_CONNECTED and the state can still be asked.
    EXPECT_EQ(host->Ask("scan", "readers"), "readers 0");
}

// ---- The daemon's restart ----------------------------------------------------

TEST(Client, ACallWhileTheDaemonIsDownTimesOutAndTheWatchComesBackWithOneEventForAKeyMovedMeanwhile) {
    TempFolder folder;
    const std::string socket = folder.path + "/d.sock";
    const int listener = daemon_test::ListenAt(socket);  // kept across the restart, as systemd keeps it
    auto daemon = std::make_unique<DaemonProcess>(DaemonStart{.arguments = {"--sim"}, .activatedFd = listener});
    auto watcher = WatchingHost(socket);
    HostProcess caller(kHost, DaemonMode(socket));
    ASSERT_EQ(caller.Ask("scan", "readers"), "readers 1");
    ASSERT_EQ(caller.Ask("connect", "result"), Result(TD_OK));
    const std::string open = "state " + std::to_string(TD_STATE_OPEN);
    ASSERT_EQ(caller.Ask("state", "state"), open);

    ASSERT_TRUE(daemon->Stop(SIGKILL));
    // The test's own descriptor keeps the socket listening, so a connection attempt is not refused
    // but waits unanswered. That is why the code is a timeout.
    EXPECT_EQ(caller.Ask("key", "result").value_or("").rfind(Result(TD_ERR_TIMEOUT), 0), 0U);
    EXPECT_EQ(caller.Ask("state", "state"), open) << "a call that could not reach the daemon changes nothing";

    // Back without the key: the watcher sees it taken off, once.
    daemon = std::make_unique<DaemonProcess>(
        DaemonStart{.arguments = {"--sim", "--sim-key", "none"}, .activatedFd = listener});
    const auto afterRestart = caller.Ask("key", "result");
    EXPECT_EQ(afterRestart, Result(TD_OK) + " 0 ") << "re-attached: no key on the reader";
    const auto removed = watcher->NextLineStartingWith("event");
    // Stops the test here if no event came, since the next line reads the optional's value.
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->rfind("event 0 ", 0), 0U) << *removed;
    // The next event is the next move, not a repeat.
    Order(socket, td::wire::SimOrder::Place);
    const auto placed = watcher->NextLineStartingWith("event");
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->rfind("event 1 ", 0), 0U) << *placed;
    close(listener);
}

// ---- Fork --------------------------------------------------------------------

TEST(Client, AForkedChildMakesItsOwnConnectionAndTheParentsGoesOn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow threads started in a child of a threaded process";
#endif
    SimDaemon daemon;
    auto host = WatchingHost(daemon.socket);
    // The child's outcome arrives as a line on the same output, so the parent's own replies and
    // events can still be told apart by prefix.
    EXPECT_EQ(host->Ask("fork", "child"), "child " + std::to_string(TD_OK));
    EXPECT_EQ(host->Ask("key", "result").value_or("").rfind(Result(TD_OK), 0), 0U);
    // The parent's watch goes on after the child is gone.
    Order(daemon.socket, td::wire::SimOrder::Remove);
    const auto event = host->NextLineStartingWith("event");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->rfind("event 0 ", 0), 0U) << *event;
}

}  // namespace
