// What a child of fork does with the connection its parent made, and the
// check of who listens on the default socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "client/daemon_credentials.h"
#include "client/daemon_link.h"
#include "fake_daemon.h"
#include "sinks.h"

// The child of a process whose other threads may be inside malloc: gcc 12's
// AddressSanitizer does not hold its allocator across fork, so a child that
// allocates on a new thread can wait for ever on a lock such a thread held.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Gcc defines the macro tested above, while clang answers through __has_feature. The tests are
// nested because a preprocessor without __has_feature could not parse the call to it.
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

namespace {

using namespace td::wire;
using td::client::ConnectOutcome;
using td::client::DaemonLink;
using td::client::PeerCheck;

// The customary id of the user nobody on Linux, used here for the group as well.
constexpr uid_t kNobody = 65534;

ReaderRequest Open(uint32_t readerKey) {
    return {MessageType::Open, {readerKey, false, false}};
}

// Greets, then answers every Open with its reader key.
void EchoReaderKeys(fake::Peer& peer) {
    // Serves one connection until the client closes. The same script also answers a forked child
    // that connects to this daemon.
    if (!peer.Greet()) return;
    while (auto request = peer.Next()) {
        // Expects nothing but reader requests after Hello; std::get throws on another kind.
        const uint32_t key = std::get<ReaderRequest>(request->request).call.readerKey;
        peer.Send(request->requestId, ResultReply{ReplyTo(MessageType::Open), static_cast<int32_t>(key)});
    }
}

// Runs `child` in a forked process; its result, or -1 when it did not exit.
template <typename Body>
int InChild(Body child) {
    const pid_t pid = fork();
    // _exit skips the exit handlers, the static destructors and the flushing of buffers copied
    // from the parent, and the child never returns into the test.
    if (pid == 0) _exit(child());
    int status = 0;
    // An exit status lies between 0 and 255, so -1 cannot be mistaken for a result of the child.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<MessageType> TypesOf(const fake::ConnectionLog& log) {
    std::vector<MessageType> types;
    for (const fake::Received& received : log.requests) {
        // Hello is an alternative of its own without a look at a type field; anything else is read
        // as a ReaderRequest.
        types.push_back(std::holds_alternative<Hello>(received.request)
                            ? MessageType::Hello
                            : std::get<ReaderRequest>(received.request).type);
    }
    return types;
}

// A link connected to a daemon that answers every Open with its reader key.
struct ParentLink {
    ParentLink() : daemon(EchoReaderKeys), link(std::make_unique<DaemonLink>(daemon.address(), sinks.Events())) {
        uint64_t generation = 0;
        // The tests count on the parent holding generation 1, so that a child's own connection can
        // be told from it by a 2.
        connected = link->Connect(generation) == ConnectOutcome::Connected && generation == 1;
    }

    // After the children: the parent's connection still answers, and
    // carried only the parent's Hello and this call.
    void ExpectUntouched() {
        DaemonMessage reply;
        // The children call with keys 2 and 3, so key 1 in the log can only be this call. A failed
        // ASSERT here leaves this function, not the test that called it.
        ASSERT_EQ(link->Call(Open(1), reply), TD_OK) << "the parent's connection still works";
        EXPECT_EQ(std::get<ResultReply>(reply).result, 1);
        // Closing the link lets the script finish, so that Ended gives the complete log.
        link.reset();
        const auto parents = daemon.Ended(0);
        ASSERT_TRUE(parents.has_value());
        EXPECT_FALSE(parents->unreadable) << "no stray bytes on the parent's connection";
        ASSERT_EQ(TypesOf(*parents), (std::vector<MessageType>{MessageType::Hello, MessageType::Open}));
        EXPECT_EQ(std::get<Hello>(parents->requests[0].request).pid, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(std::get<ReaderRequest>(parents->requests[1].request).call.readerKey, 1u);
        EXPECT_EQ(sinks.Lost(), 0);
    }

    // Declared before the link, so the link is destroyed first and the daemon does not wait for a
    // client that is still connected.
    fake::Daemon daemon;
    Sinks sinks;
    std::unique_ptr<DaemonLink> link;
    bool connected = false;
};

TEST(DaemonLinkFork, AChildNeitherWritesToNorShutsDownItsParentsConnection) {
    ParentLink parent;
    ASSERT_TRUE(parent.connected);
    // A failed expectation in the child would not be counted in the parent, so the child tells
    // what went wrong through its exit code.
    const int calling = InChild([&] {
        DaemonMessage reply;
        if (parent.link->Call(Open(2), reply) != TD_ERR_TIMEOUT) return 1;
        if (parent.link->Call(Open(2), reply) != TD_ERR_TIMEOUT) return 2;
        // Parent and child share one socket after the fork. Closing drops just the child's
        // descriptor, but a shutdown would end the connection for the parent too; ExpectUntouched
        // would then fail.
        parent.link.reset();
        return 0;
    });
    EXPECT_EQ(calling, 0) << "1: a call on the parent's connection, 2: the same after it let go of it";
    // The first child changed its own copy of the link, so this one starts again from the parent's
    // untouched state and tests the destructor without a call before it.
    const int leaving = InChild([&] {
        parent.link.reset();
        return 0;
    });
    EXPECT_EQ(leaving, 0);
    parent.ExpectUntouched();
}

TEST(DaemonLinkFork, AChildMakesAConnectionOfItsOwn) {
    if (kUnderThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer does not follow threads started in a child of a threaded process";
    }
    if (kUnderAddressSanitizer) {
        GTEST_SKIP()
            << "AddressSanitizer's allocator is not held across fork: the child's new thread may wait for ever";
    }
    ParentLink parent;
    ASSERT_TRUE(parent.connected);
    const int connecting = InChild([&] {
        DaemonMessage reply;
        uint64_t own = 0;
        // The fake daemon's threads run in the parent alone, so the child reaches them through the
        // socket path like any other client.
        if (parent.link->Connect(own) != ConnectOutcome::Connected) return 1;
        // The child's copy of the link starts with the parent's generation 1, so its first own
        // connection must be 2.
        if (own != 2) return 2;
        if (parent.link->Call(Open(3), reply) != TD_OK || std::get<ResultReply>(reply).result != 3) return 3;
        parent.link.reset();
        return 0;
    });
    EXPECT_EQ(connecting, 0) << "1: no connection of its own, 2: the parent's generation, 3: no reply on it";
    // Index 1 is the second connection accepted: the child's, after the parent's at 0.
    const auto childs = parent.daemon.Ended(1);
    ASSERT_TRUE(childs.has_value());
    ASSERT_EQ(TypesOf(*childs), (std::vector<MessageType>{MessageType::Hello, MessageType::Open}));
    // Hello must carry the pid of the process that connects, not one remembered from before the
    // fork.
    EXPECT_NE(std::get<Hello>(childs->requests[0].request).pid, static_cast<uint32_t>(getpid()));
    parent.ExpectUntouched();
}

// --- Who listens on the default socket ------------------------------------------

int ConnectTo(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The kernel completes the connection as soon as it is queued at the listener, so this
    // succeeds although the test below never calls accept.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct PeerCase {
    const char* name;
    std::string path;
    // The uids that count as trusted in this case, for the peer as well as for the owner of the
    // file.
    std::vector<uid_t> trusted;
    PeerCheck expected;
};

TEST(DaemonPeerCheck, BothThePeerAndTheSocketFileMustBeOfATrustedUser) {
    fake::TempDir dir;
    const std::string path = dir.File("d.sock");
    const int listener = fake::Listen(path);
    ASSERT_GE(listener, 0);
    // All cases use this one connection, whose peer is this very process; only the path and the
    // trusted users change.
    const int fd = ConnectTo(path);
    ASSERT_GE(fd, 0);
    std::ofstream(dir.File("plain")) << "not a socket";
    const uid_t me = geteuid();

    // With uid 1000, for example, the second case trusts 1001 alone, so the peer's own uid is
    // missing from the list.
    std::vector<PeerCase> cases = {
        {"peer and file of a trusted user", path, {0, me}, PeerCheck::Trusted},
        {"a peer of another user", path, {me + 1}, PeerCheck::PeerUntrusted},
        {"a file that is no socket", dir.File("plain"), {me}, PeerCheck::FileUntrusted},
        {"no file", dir.File("gone"), {me}, PeerCheck::FileUntrusted},
    };
    const std::string others = dir.File("others.sock");
    const int otherListener = fake::Listen(others);
    ASSERT_GE(otherListener, 0);
    // Only root may give a file away, so this case is left out for other users. The connection's
    // peer stays root, which is trusted here, so the file's owner alone decides the outcome.
    if (me == 0 && lchown(others.c_str(), kNobody, kNobody) == 0) {
        cases.push_back({"a socket file of another user", others, {0}, PeerCheck::FileUntrusted});
    }
    for (const PeerCase& c : cases) {
        EXPECT_EQ(td::client::CheckDaemonPeer(fd, c.path, c.trusted), c.expected) << c.name;
    }
    EXPECT_EQ(td::client::DaemonUids().front(), 0u) << "root is always trusted";
    close(fd);
    close(listener);
    close(otherListener);
}

TEST(DaemonLinkImpostor, OnTheDefaultPathAPeerOfAnotherUserIsSentNothing) {
    fake::TempDir dir;
    // mkdtemp makes the folder for its owner alone; a server that has become nobody must still be
    // able to create its socket in it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir.File("d.sock");
    // One pipe tells the parent that the server listens, the other brings back the number of bytes
    // it received.
    int ready[2];
    int counted[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(counted, O_CLOEXEC), 0);
    const pid_t server = fork();
    // A process of its own, so that giving up root does not touch the test's. The group goes
    // before the user, because after setuid the right to change it is gone. The exit codes tell
    // the failures apart: 1 for the change of user, 2 for the listener or the ready byte, 3 for
    // the count.
    if (server == 0) {
        // As root: the server is nobody. Otherwise it is this user, who is
        // neither root nor the daemon's.
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(1);
        const int listener = fake::Listen(path);
        // Written only once the socket listens; without this byte the parent might connect too
        // early and find no daemon at all.
        if (listener < 0 || write(ready[1], "r", 1) != 1) _exit(2);
        const int fd = accept(listener, nullptr, nullptr);
        uint64_t bytes = 0;
        char buffer[256];
        // Reads until the link closes its end, so the total covers everything the client sent on
        // the connection.
        for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0;) bytes += static_cast<uint64_t>(got);
        _exit(write(counted[1], &bytes, sizeof bytes) == sizeof bytes ? 0 : 3);
    }
    ASSERT_GT(server, 0);
    // With the parent's write ends closed, a server that dies early makes the reads below return 0
    // instead of blocking for ever.
    close(ready[1]);
    close(counted[1]);
    char signal = 0;
    ASSERT_EQ(read(ready[0], &signal, 1), 1) << "the server did not start";

    {
        // The second member true selects the default-path treatment, in which the peer is checked
        // before anything is sent.
        DaemonLink link({path, true}, {});
        uint64_t generation = 0;
        EXPECT_EQ(link.Connect(generation), ConnectOutcome::Impostor);
    }
    // Starts at 1, so a read that failed could not pass for a count of zero.
    uint64_t bytes = 1;
    EXPECT_EQ(read(counted[0], &bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    EXPECT_EQ(bytes, 0u) << "not even Hello";
    int status = -1;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(counted[0]);
}

TEST(DaemonLinkImpostor, OnTheDefaultPathRootsDaemonIsTalkedTo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only a peer of root or the daemon's user is trusted";
    fake::Daemon daemon(EchoReaderKeys);
    // The same treatment as in the test above, but the listener is this root process, so the check
    // lets the greeting go ahead.
    DaemonLink link({daemon.path(), true}, {});
    uint64_t generation = 0;
    EXPECT_EQ(link.Connect(generation), ConnectOutcome::Connected);
}

}  // namespace
