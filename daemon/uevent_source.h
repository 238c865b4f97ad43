// Real readers coming and going: the kernel's uevents on a netlink socket
// (NETLINK_KOBJECT_UEVENT, group 1, the kernel's own broadcast; no udevd is
// needed), in the event loop's set. Each wake reads what is waiting, up to
// a bound, and tells the daemon when a hidraw node came or went, or when
// messages were lost, so that it looks at its readers again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "event_loop.h"
#include "uevent_message.h"

namespace tallidord {

// Datagrams read in one wake; the level-triggered set brings the rest.
inline constexpr size_t kUeventsPerWake = 64;

// The kernel's uevent socket, non-blocking and close-on-exec, with its
// senders' credentials passed; -1 (errno set) when it cannot be made.
int OpenKernelUevents();

enum class UeventReceipt {
    Datagram,  // one datagram in the buffer: its length, whether it was cut, its sender
    Nothing,   // nothing waiting (or a failure that leaves nothing to read)
    Lost,      // the socket's buffer overflowed: messages were lost
};

struct ReceivedUevent {
    size_t length = 0;
    bool truncated = false;
    UeventSender sender;
};

// One datagram from `fd` into `buffer`.
using UeventReceiver = std::function<UeventReceipt(int fd, std::span<uint8_t> buffer, ReceivedUevent& received)>;
// The netlink socket's: its sender from the address and SCM_CREDENTIALS.
UeventReceipt ReceiveNetlinkUevent(int fd, std::span<uint8_t> buffer, ReceivedUevent& received);

// Reads what waits on `fd` (at most kUeventsPerWake datagrams): whether a
// hidraw node came or went by the kernel's word, or messages were lost.
bool TakeUevents(int fd, const UeventReceiver& receive);

// `fd` (the caller's, open as long as the loop is) in the loop's set:
// `changed` runs on the loop's thread once per wake that brought a change.
void WatchUevents(EventLoop& loop, int fd, std::function<void()> changed,
                  UeventReceiver receive = ReceiveNetlinkUevent);

}  // namespace tallidord
