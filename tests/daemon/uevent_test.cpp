// Real readers coming and going: the kernel's uevent messages read by table,
// the sender rule, and the loop hearing them (a socketpair playing the
// kernel's socket, the sender it claims given with each datagram).
#include "uevent_source.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "daemon_process.h"

namespace {

using tallidord::HidrawAction;
using tallidord::ParseHidrawUevent;
using tallidord::UeventSender;

// "header\0field\0field\0", as the kernel sends it.
std::vector<uint8_t> Message(const std::vector<std::string>& parts) {
    // The NUL follows every part, the last included, and an empty part becomes a lone NUL, which
    // is how the table makes an empty field.
    std::vector<uint8_t> bytes;
    for (const std::string& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
        bytes.push_back(0);
    }
    return bytes;
}

// Used in the header as well as in DEVPATH, because the parser takes a message only when the two
// agree.
const std::string kPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:1234:5678.0001/hidraw/hidraw0";

// A well-formed message whose header and ACTION field name the same action; the rows where they
// differ are put together by hand.
std::vector<uint8_t> HidrawMessage(const std::string& action) {
    return Message({action + "@" + kPath, "ACTION=" + action, "DEVPATH=" + kPath, "SUBSYSTEM=hidraw", "MAJOR=241",
                    "MINOR=0", "DEVNAME=hidraw0", "SEQNUM=4711"});
}

TEST(DaemonUevents, ReadsAHidrawNodeAddedOrRemovedAndNothingElse) {
    const std::vector<uint8_t> added = HidrawMessage("add");
    std::vector<uint8_t> unterminated = added;
    // Only the last NUL goes, so the final field is complete in text but not terminated.
    unterminated.pop_back();
    std::vector<std::string> many = {"add@" + kPath, "ACTION=add", "DEVPATH=" + kPath, "SUBSYSTEM=hidraw"};
    // Fills up to exactly the allowed number of fields, the header not counted. Three fields are
    // there already, so with a limit of 10 the loop would run from 3 to 9 and add seven. The
    // number in each name keeps the fields distinct, as a repeated field is refused.
    for (size_t i = many.size() - 1; i < tallidord::kMaxUeventFields; ++i)
        many.push_back("F" + std::to_string(i) + "=1");
    std::vector<std::string> tooMany = many;
    // One field past the limit, so this message and the accepted one differ in nothing else.
    tooMany.push_back("ONE=more");
    // The padding alone is as long as the limit, so the message exceeds it whatever the other
    // fields take. Those are valid and few, which leaves the size as the reason for refusal.
    std::vector<uint8_t> overLong = Message({"add@" + kPath, "ACTION=add", "DEVPATH=" + kPath, "SUBSYSTEM=hidraw",
                                             "PAD=" + std::string(tallidord::kMaxUeventBytes, 'x')});

    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        std::optional<HidrawAction> expected;
    };
    // Several refused rows stay close to an accepted message so that a loose parser would show.
    // "hidrawx" catches a comparison by prefix, and the doubled SUBSYSTEM names hidraw second,
    // which catches a parser that lets the last value win.
    const Case cases[] = {
        {"add", added, HidrawAction::Added},
        {"remove", HidrawMessage("remove"), HidrawAction::Removed},
        {"fields in another order",
         Message({"add@" + kPath, "SUBSYSTEM=hidraw", "SEQNUM=1", "DEVPATH=" + kPath, "ACTION=add"}),
         HidrawAction::Added},
        {"the most fields", Message(many), HidrawAction::Added},
        {"change", HidrawMessage("change"), std::nullopt},
        {"bind", HidrawMessage("bind"), std::nullopt},
        {"another subsystem",
         Message({"add@/devices/usb1/1-2", "ACTION=add", "DEVPATH=/devices/usb1/1-2", "SUBSYSTEM=usb"}), std::nullopt},
        {"a subsystem that only begins alike",
         Message({"add@" + kPath, "ACTION=add", "DEVPATH=" + kPath, "SUBSYSTEM=hidrawx"}), std::nullopt},
        {"no subsystem", Message({"add@" + kPath, "ACTION=add", "DEVPATH=" + kPath}), std::nullopt},
        {"an action unlike the header's",
         Message({"add@" + kPath, "ACTION=remove", "DEVPATH=" + kPath, "SUBSYSTEM=hidraw"}), std::nullopt},
        {"a path unlike the header's",
         Message({"add@" + kPath, "ACTION=add", "DEVPATH=/devices/other", "SUBSYSTEM=hidraw"}), std::nullopt},
        {"a field twice",
         Message({"add@" + kPath, "ACTION=add", "DEVPATH=" + kPath, "SUBSYSTEM=usb", "SUBSYSTEM=hidraw"}),
         std::nullopt},
        {"a field without '='", Message({"add@" + kPath, "ACTION=add", "DEVPATH=" + kPath, "SUBSYSTEM=hidraw", "X"}),
         std::nullopt},
        {"an empty field", Message({"add@" + kPath, "ACTION=add", "", "DEVPATH=" + kPath, "SUBSYSTEM=hidraw"}),
         std::nullopt},
        {"no '@' in the header", Message({"add " + kPath, "ACTION=add", "DEVPATH=" + kPath, "SUBSYSTEM=hidraw"}),
         std::nullopt},
        {"udevd's own message", Message({"libudev", "ACTION=add", "DEVPATH=" + kPath, "SUBSYSTEM=hidraw"}),
         std::nullopt},
        {"no NUL at the end", unterminated, std::nullopt},
        {"too many fields", Message(tooMany), std::nullopt},
        {"more bytes than the bound", overLong, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const Case& one : cases) {
        // The row's name is printed on failure, as the compared values alone would not tell which
        // message it was.
        EXPECT_EQ(ParseHidrawUevent(one.message), one.expected) << one.name;
    }
}

TEST(DaemonUevents, TakesTheKernelsWordOnlyFromPortZeroWithCredentialsOfRoot) {
    struct Case {
        const char* name;
        UeventSender sender;
        bool fromKernel;
    };
    // Each refused row changes one property of the kernel's row: the port, the user, the presence
    // of credentials or the kind of address. A rule that forgot one of them would fail on its row.
    const Case cases[] = {
        {"the kernel", {true, 0, uid_t{0}}, true},
        {"a program's port", {true, 4242, uid_t{0}}, false},
        {"another user at port 0", {true, 0, uid_t{1000}}, false},
        {"no credentials", {true, 0, std::nullopt}, false},
        {"not a netlink address", {false, 0, uid_t{0}}, false},
    };
    for (const Case& one : cases) EXPECT_EQ(tallidord::FromKernel(one.sender), one.fromKernel) << one.name;
}

// A socketpair in the loop's set as the kernel's socket would be: the test
// writes each datagram and says who it claims to come from.
struct FakeKernelSocket {
    FakeKernelSocket() {
        // ADD_FAILURE because the ASSERT macros return from the function, which a constructor does
        // not allow. Datagram sockets keep each message whole, and non-blocking ones let a reader
        // stop when nothing is left.
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) ADD_FAILURE();
    }
    ~FakeKernelSocket() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    void Send(const std::vector<uint8_t>& message, UeventSender sender) {
        // Queued in the order of the datagrams, since a socketpair cannot carry a made-up netlink
        // sender; the receiver pairs them up again.
        senders.push_back(sender);
        ASSERT_EQ(::send(ends[1], message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    }
    tallidord::UeventReceiver Receiver() {
        // The function keeps a pointer to this object, so the object has to live as long as the
        // loop may call it.
        return [this](int fd, std::span<uint8_t> buffer, tallidord::ReceivedUevent& received) {
            // MSG_TRUNC returns the datagram's real length even when the buffer is smaller. With
            // 10000 bytes for a buffer of 8192, the length becomes 8192 and the message is marked
            // truncated.
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            // An empty socket ends up here, which tells the caller that the waiting datagrams are
            // used up.
            if (got < 0) return tallidord::UeventReceipt::Nothing;
            received.length = std::min(static_cast<size_t>(got), buffer.size());
            received.truncated = static_cast<size_t>(got) > buffer.size();
            received.sender = senders.front();
            // One sender leaves with each datagram read, so an empty queue later proves that all
            // of them were read.
            senders.pop_front();
            return tallidord::UeventReceipt::Datagram;
        };
    }
    int ends[2] = {-1, -1};
    std::deque<UeventSender> senders;
};

// The loop needs a handler, but no client connects in this test, so it does nothing of its own.
struct NoClients final : tallidord::ClientHandler {
    void OnConnected(const tallidord::ClientInfo&) override {}
    size_t OnBytes(tallidord::ClientId, std::span<const uint8_t> pending) override { return pending.size(); }
    void OnClosed(tallidord::ClientId) override {}
};

TEST(DaemonUevents, TheLoopRescansOncePerWakeForTheKernelsHidrawChangesOnly) {
    daemon_test::TempFolder folder;
    // Only there because the loop is built around a listening socket.
    const int listening = daemon_test::ListenAt(folder.path + "/loop.sock");
    NoClients handler;
    tallidord::EventLoop loop(listening, {::geteuid(), 0, {}}, handler);
    FakeKernelSocket kernel;
    int rescans = 0;
    // The callback just counts, so the test sees how often the loop would have looked for readers
    // again.
    tallidord::WatchUevents(
        loop, kernel.ends[0], [&rescans] { ++rescans; }, kernel.Receiver());
    const UeventSender fromKernel{true, 0, uid_t{0}};

    struct Step {
        const char* name;
        std::vector<std::pair<std::vector<uint8_t>, UeventSender>> datagrams;
        int rescans;  // after the wake that reads them
    };
    const std::vector<uint8_t> usb =
        Message({"add@/devices/usb1/1-2", "ACTION=add", "DEVPATH=/devices/usb1/1-2", "SUBSYSTEM=usb"});
    // The burst holds two hidraw changes yet expects one rescan, as they are read in the same
    // wake. It begins with a usb message, so an ignored datagram must not stop the reading.
    const Step steps[] = {
        {"a hidraw node added", {{HidrawMessage("add"), fromKernel}}, 1},
        {"another subsystem", {{usb, fromKernel}}, 0},
        {"a hidraw message from a program", {{HidrawMessage("add"), {true, 4242, uid_t{0}}}}, 0},
        {"a burst", {{usb, fromKernel}, {HidrawMessage("remove"), fromKernel}, {HidrawMessage("add"), fromKernel}}, 1},
    };
    for (const Step& step : steps) {
        // Reset so that each step's count stands for its own wake.
        rescans = 0;
        // All datagrams are waiting before the loop runs, so a single wake can find the whole
        // burst.
        for (const auto& [message, sender] : step.datagrams) kernel.Send(message, sender);
        ASSERT_TRUE(loop.RunOnce(30000)) << step.name;
        EXPECT_EQ(rescans, step.rescans) << step.name;
        // Ignored datagrams have to be read too; one left behind would be counted in the next
        // step.
        EXPECT_TRUE(kernel.senders.empty()) << step.name << ": a datagram left unread";
    }
    ::close(listening);
}

TEST(DaemonUevents, TheNetlinkSocketNamesAProgramsPortAsItsSender) {
    // A program unicasts a hidraw "add" to the daemon's own socket: read
    // with its port as the sender, it is not the kernel's word.
    const int daemonSide = tallidord::OpenKernelUevents();
    // Some environments do not allow this socket, which says nothing about the code under test.
    if (daemonSide < 0) GTEST_SKIP() << "no netlink uevent socket here: " << std::strerror(errno);
    const int program = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(program, 0);
    // With nl_pid left at 0 the kernel assigns a port at bind. getsockname reads it back, and the
    // loop below knows the program's message by it.
    sockaddr_nl own{};
    own.nl_family = AF_NETLINK;
    ASSERT_EQ(::bind(program, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
    socklen_t length = sizeof own;
    ASSERT_EQ(::getsockname(program, reinterpret_cast<sockaddr*>(&own), &length), 0);
    sockaddr_nl target{};
    length = sizeof target;
    ASSERT_EQ(::getsockname(daemonSide, reinterpret_cast<sockaddr*>(&target), &length), 0);
    // The address read back includes the multicast groups the daemon's socket listens to. Cleared,
    // the message goes to that one port and to no group.
    target.nl_groups = 0;
    const std::vector<uint8_t> message = HidrawMessage("add");
    ASSERT_EQ(
        ::sendto(program, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target),
        static_cast<ssize_t>(message.size()))
        << std::strerror(errno);

    // The kernel's own messages may come in between: the program's is found by its port.
    std::array<uint8_t, tallidord::kMaxUeventBytes> buffer{};
    bool found = false;
    while (!found) {
        pollfd readable{daemonSide, POLLIN, 0};
        // Bounds each wait, so a message that never comes fails the test instead of hanging it.
        ASSERT_EQ(::poll(&readable, 1, 30000), 1);
        tallidord::ReceivedUevent received;
        ASSERT_EQ(tallidord::ReceiveNetlinkUevent(daemonSide, buffer, received), tallidord::UeventReceipt::Datagram);
        // Other traffic on the socket is passed over without any check.
        if (received.sender.portId != own.nl_pid) continue;
        found = true;
        EXPECT_TRUE(received.sender.netlink);
        EXPECT_EQ(received.length, message.size());
        EXPECT_TRUE(received.sender.uid.has_value()) << "SO_PASSCRED gives no credentials";
        // The message is complete and parses as an add, so the sender alone is the ground for
        // refusal. When the test runs as root the user id is 0 as well, and the port decides.
        EXPECT_FALSE(tallidord::FromKernel(received.sender));
        EXPECT_TRUE(ParseHidrawUevent({buffer.data(), received.length})) << "the message itself is a hidraw add";
    }
    ::close(program);
    ::close(daemonSide);
}

}  // namespace
