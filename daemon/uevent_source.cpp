/*
 * Turns the kernel's device broadcasts into a plain "look again" callback on the event loop. Each
 * wake of the watched socket takes datagrams through the receiver function handed in, drops those
 * with the wrong sender or content, and calls back at most once. Lost messages count as a change,
 * so that a rescan covers whatever they would have told.
 */
#include "uevent_source.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tallidord {
namespace {

constexpr uint32_t kKernelGroup = 1;  // the kernel's broadcast; udevd's own is 2
// Room for a burst of messages (a hub of readers plugged at once) between two wakes.
constexpr int kReceiveBufferBytes = 1 << 20;

}  // namespace

int OpenKernelUevents() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelGroup;
    const int on = 1;
    // Without SO_PASSCRED no credentials come with a datagram, and FromKernel would refuse every
    // one.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        // close may overwrite errno, and the caller is to see the error of the call that failed.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    // Capped by the system's maximum; a smaller buffer only loses messages
    // sooner, and a loss makes a rescan.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    return fd;
}

UeventReceipt ReceiveNetlinkUevent(int fd, std::span<uint8_t> buffer, ReceivedUevent& received) {
    sockaddr_nl address{};
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t got = -1;
    do {
        got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    // ENOBUFS says the receive buffer overflowed and messages were dropped; an empty queue and
    // every other error read as Nothing.
    if (got < 0) return errno == ENOBUFS ? UeventReceipt::Lost : UeventReceipt::Nothing;
    received = {};
    received.length = static_cast<size_t>(got);
    received.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    received.sender.netlink = message.msg_namelen >= sizeof address && address.nl_family == AF_NETLINK;
    received.sender.portId = address.nl_pid;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            // Copied out, since the control data need not be aligned for a ucred.
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            received.sender.uid = credentials.uid;
        }
    }
    return UeventReceipt::Datagram;
}

bool TakeUevents(int fd, const UeventReceiver& receive) {
    std::array<uint8_t, kMaxUeventBytes> buffer{};
    bool changed = false;
    // Bounded, so that a flood of messages cannot hold the event loop; a loss uses up a turn as
    // well.
    for (size_t i = 0; i < kUeventsPerWake; ++i) {
        ReceivedUevent received;
        const UeventReceipt receipt = receive(fd, buffer, received);
        if (receipt == UeventReceipt::Nothing) break;
        if (receipt == UeventReceipt::Lost) {
            changed = true;
            continue;
        }
        if (received.truncated || !FromKernel(received.sender)) continue;
        // The length is the receiver's word, so it is held to the buffer's size before any byte is
        // read.
        const std::span<const uint8_t> message(buffer.data(), std::min(received.length, buffer.size()));
        if (ParseHidrawUevent(message)) changed = true;
    }
    return changed;
}

// The descriptor is not closed here and must stay open while the loop watches it. Two nodes added
// and one removed within one wake make one call of `changed`, not three.
void WatchUevents(EventLoop& loop, int fd, std::function<void()> changed, UeventReceiver receive) {
    loop.Watch(fd, [fd, changed = std::move(changed), receive = std::move(receive)] {
        if (TakeUevents(fd, receive)) changed();
    });
}

}  // namespace tallidord
