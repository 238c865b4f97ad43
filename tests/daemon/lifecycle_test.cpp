// The daemon's socket and its life: made, replaced or refused at start,
// handed over by socket activation, readiness told, and a clean end on
// SIGTERM and SIGINT.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "diagnostics.h"
#include "wire_client.h"

namespace {

using daemon_test::ClosedByPeer;
using daemon_test::Connect;
using daemon_test::DaemonProcess;
using daemon_test::StillOpen;
using daemon_test::TempFolder;

// Starts the daemon as a child process and follows it from the making of its socket to its end.
// Tests connect as clients, wait for lines in its output or for notifications, stop it by signal,
// then look at the exit status, the connections and the files left behind. Exists serves that last
// step with lstat, so a symbolic link counts as itself. Sockets the daemon makes must vanish with
// it, while those handed over must stay. A start refused because of the socket ends with status 1.
bool Exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

TEST(DaemonLifecycle, MakesItsFolderAndSocketWithTheirModesAndGroup) {
    TempFolder folder;
    // The run folder does not exist yet, so the daemon has to make it before it can bind.
    const std::string path = folder.path + "/run/d.sock";
    DaemonProcess daemon({.arguments = {"--socket", path}});
    struct stat socket {};
    struct stat parent {};
    ASSERT_EQ(::lstat(path.c_str(), &socket), 0);
    ASSERT_EQ(::lstat((folder.path + "/run").c_str(), &parent), 0);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    // The mask drops the file type bits, which S_ISSOCK has looked at, and keeps the set-id and
    // sticky bits, so those must be clear too.
    EXPECT_EQ(socket.st_mode & 07777, 0660u);
    EXPECT_EQ(parent.st_mode & 07777, 0755u);
    const group* plugdev = ::getgrnam("plugdev");
    // Without root a process can give a file only to groups it belongs to, so the group is
    // compared just when the daemon runs as root and plugdev exists.
    if (plugdev != nullptr && ::geteuid() == 0) {
        EXPECT_EQ(socket.st_gid, plugdev->gr_gid);
    }
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

TEST(DaemonLifecycle, EndsCleanlyOnSigtermAndSigint) {
    for (const int signal : {SIGTERM, SIGINT}) {
        TempFolder folder;
        const std::string path = folder.path + "/d.sock";
        DaemonProcess daemon({.arguments = {"--socket", path}});
        const int first = Connect(path);
        const int second = Connect(path);
        // Connect succeeds as soon as the kernel has queued the connection. Waiting for both
        // admissions makes sure the signal meets two clients the daemon really holds.
        ASSERT_TRUE(daemon.WaitForOutputCount("admitted", 2));
        EXPECT_EQ(daemon.Stop(signal), 0) << daemon.Output();
        // The default start has waited for readiness, so the next message is the stopping one.
        // Where the start does not wait, as under systemd-socket-activate below, READY=1 is still
        // there to be read.
        EXPECT_EQ(daemon.NextNotification(), "STOPPING=1");
        EXPECT_TRUE(ClosedByPeer(first));
        EXPECT_TRUE(ClosedByPeer(second));
        EXPECT_FALSE(Exists(path)) << "the socket file it made is left behind";
        ::close(first);
        ::close(second);
    }
}

TEST(DaemonLifecycle, ReplacesAStaleSocketFileAndRefusesALiveOneOrAnotherFile) {
    TempFolder folder;
    const std::string path = folder.path + "/d.sock";
    ::close(daemon_test::ListenAt(path));  // bound, then nobody accepts: stale
    {
        // Closing a listening socket does not remove its file, and a plain bind to that path would
        // fail with the address in use. This start succeeds only if the daemon clears the file
        // away first.
        DaemonProcess daemon({.arguments = {"--socket", path}});
        const int client = Connect(path);
        EXPECT_TRUE(daemon.WaitForOutput("admitted"));

        // Same path, but now with a living listener behind it. The first daemon's client stays
        // open across this attempt to show that the check for a live daemon harms neither the
        // client nor the file.
        DaemonProcess second({.arguments = {"--socket", path}, .waitForReady = false});
        EXPECT_EQ(second.Wait(), 1);
        EXPECT_NE(second.Output().find("a daemon is serving on " + path + " already"), std::string::npos);
        EXPECT_TRUE(StillOpen(client)) << "the second daemon disturbed the first's client";
        EXPECT_TRUE(Exists(path)) << "the second daemon removed the first's socket";
        ::close(client);
        EXPECT_EQ(daemon.Stop(SIGTERM), 0);
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the daemon sees it.
    std::ofstream(folder.path + "/plain") << "not a socket";
    DaemonProcess third({.arguments = {"--socket", folder.path + "/plain"}, .waitForReady = false});
    EXPECT_EQ(third.Wait(), 1);
    EXPECT_NE(third.Output().find("is not a socket"), std::string::npos);
    EXPECT_TRUE(Exists(folder.path + "/plain"));
}

TEST(DaemonLifecycle, ServesTheSocketHandedOverAndLeavesItToItsOwner) {
    TempFolder folder;
    const std::string path = folder.path + "/activated.sock";
    const int listening = daemon_test::ListenAt(path);
    for (int start = 0; start < 2; ++start) {  // the harness keeps the socket: a second start serves it too
        // A path is given as well, and the handed-over socket must win: unused.sock may not
        // appear.
        DaemonProcess daemon({.arguments = {"--socket", folder.path + "/unused.sock"}, .activatedFd = listening});
        const int client = Connect(path);
        EXPECT_TRUE(daemon.WaitForOutput("admitted")) << daemon.Output();
        EXPECT_TRUE(daemon.WaitForOutput("serving on the socket systemd passed"));
        EXPECT_EQ(daemon.Stop(SIGTERM), 0);
        EXPECT_TRUE(ClosedByPeer(client));
        EXPECT_TRUE(Exists(path)) << "the activated socket's file is systemd's to remove";
        EXPECT_FALSE(Exists(folder.path + "/unused.sock"));
        ::close(client);
    }
    ::close(listening);
}

TEST(DaemonLifecycle, RefusesAHandoverThatIsNotOneListeningStreamSocket) {
    TempFolder folder;
    int pair[2];
    // Each end of the pair is an AF_UNIX stream socket but is connected, not listening, so the
    // refusal rests on that one condition.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    DaemonProcess connected({.activatedFd = pair[0], .waitForReady = false});
    EXPECT_EQ(connected.Wait(), 1);
    EXPECT_NE(connected.Output().find("not a listening AF_UNIX stream socket"), std::string::npos);
    ::close(pair[0]);
    ::close(pair[1]);

    const int listening = daemon_test::ListenAt(folder.path + "/a.sock");
    // Only one descriptor is passed while LISTEN_FDS says 2; the announced count alone must lead
    // to the refusal.
    DaemonProcess two({.environment = {"LISTEN_FDS=2"}, .activatedFd = listening, .waitForReady = false});
    EXPECT_EQ(two.Wait(), 1);
    EXPECT_NE(two.Output().find("exactly one socket"), std::string::npos);
    ::close(listening);
}

TEST(DaemonLifecycle, IgnoresAHandoverMeantForAnotherProcess) {
    TempFolder folder;
    const std::string path = folder.path + "/d.sock";
    // LISTEN_PID names process 1, which is not the daemon, so LISTEN_FDS must be left alone and
    // the socket made from the --socket path.
    DaemonProcess daemon({.arguments = {"--socket", path}, .environment = {"LISTEN_FDS=1", "LISTEN_PID=1"}});
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

TEST(DaemonLifecycle, TellsAnAbstractNotifySocketTooAndGoesOnWhenItIsUnusable) {
    TempFolder folder;
    // Abstract names are not kept apart by folders. The process id and the last six characters of
    // the temporary folder keep parallel runs from meeting on one name.
    const std::string name =
        "tallidord-test-" + std::to_string(::getpid()) + "-" + folder.path.substr(folder.path.size() - 6);
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which marks the address as abstract; the name starts
    // after it.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // In an abstract address every byte within the given length belongs to the name. Passing the
    // size of the whole structure would bind a different name, one padded with zeros.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    {
        // The @ in NOTIFY_SOCKET stands for the leading zero byte. The readiness message goes to
        // this test's listener and not to the harness, so the start must not wait for it.
        DaemonProcess daemon({.arguments = {"--socket", folder.path + "/d.sock"},
                              .environment = {"NOTIFY_SOCKET=@" + name},
                              .waitForReady = false});
        pollfd ready{listener, POLLIN, 0};
        // Bounds the wait to 30 seconds; without it a daemon that tells nothing would leave recv
        // blocked for good.
        ASSERT_EQ(::poll(&ready, 1, 30000), 1);
        char datagram[64] = {};
        EXPECT_EQ(std::string(datagram, static_cast<size_t>(::recv(listener, datagram, sizeof datagram, 0))),
                  "READY=1");
        EXPECT_EQ(daemon.Stop(SIGTERM), 0);
    }
    ::close(listener);

    // The value starts with neither a slash nor an @, so it names no usable socket. The daemon
    // reports that and still serves until SIGTERM.
    DaemonProcess unusable({.arguments = {"--socket", folder.path + "/e.sock"},
                            .environment = {"NOTIFY_SOCKET=relative/path"},
                            .waitForReady = false});
    EXPECT_TRUE(unusable.WaitForOutput("cannot tell NOTIFY_SOCKET"));
    EXPECT_EQ(unusable.Stop(SIGTERM), 0);
}

TEST(DaemonLifecycle, RunsUnderSystemdSocketActivate) {
    if (std::string(SYSTEMD_SOCKET_ACTIVATE).empty()) {
        GTEST_SKIP() << "systemd-socket-activate is not installed (package systemd)";
    }
    TempFolder folder;
    const std::string path = folder.path + "/activated.sock";
    // systemd-socket-activate hands on only the variables named with -E; without NOTIFY_SOCKET
    // among them the daemon could not report readiness. Nothing is ready until a client connects,
    // hence no waiting at the start.
    DaemonProcess daemon({.program = SYSTEMD_SOCKET_ACTIVATE,
                          .arguments = {"-l", path, "-E", "NOTIFY_SOCKET", "-E", "TALLIDOR_USB_DEBUG", TALLIDORD_PATH},
                          .waitForReady = false});
    ASSERT_TRUE(daemon.WaitForOutput("Listening on"));
    const int client = Connect(path);  // it starts the daemon at the first connection
    ASSERT_GE(client, 0);
    EXPECT_EQ(daemon.NextNotification(), "READY=1");
    EXPECT_TRUE(daemon.WaitForOutput("admitted")) << daemon.Output();
    EXPECT_TRUE(StillOpen(client));
    // The activator replaces itself with the daemon by exec, so the process id the harness started
    // is now the daemon's and the signal reaches it.
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
    EXPECT_TRUE(ClosedByPeer(client));
    ::close(client);
}

TEST(DaemonLifecycle, AStandardErrorNobodyReadsHoldsUpNoClientAndItsDroppedLinesAreCounted) {
    // A pipe of one page, not read while the clients come and go: each
    // brings two lines, far more than the pipe and the daemon's queue hold.
    TempFolder folder;
    const std::string path = folder.path + "/d.sock";
    DaemonProcess daemon({.arguments = {"--socket", path}, .stderrPipeBytes = 4096});
    // With two lines from each client, as many clients as the queue has places bring twice what it
    // holds, so lines must be dropped.
    const size_t rounds = tallidord::kQueuedLinesMost;
    for (size_t i = 0; i < rounds; ++i) {
        daemon_test::WireClient client(path);
        // A daemon that blocked while writing to the full pipe would stop answering here.
        ASSERT_TRUE(client.Greet()) << "client " << i << " was not served";
    }
    daemon_test::WireClient last(path);
    ASSERT_TRUE(last.Greet());
    ASSERT_TRUE(last.Call(td::wire::PlainRequest{td::wire::MessageType::Enumerate}));
    // Read at last: what was queued comes out, then the count of what was not.
    EXPECT_TRUE(daemon.WaitForOutput("diagnostics dropped")) << daemon.Output();
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

}  // namespace
