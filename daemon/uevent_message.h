// The kernel's uevents, as its netlink broadcast carries them: the pure
// decisions on one datagram. A message is "ACTION@DEVPATH" and then
// KEY=VALUE fields, each ended by a NUL byte. The daemon wants one thing of
// them: a hidraw node came or went, so that it looks at its readers again.
// Anything else, and anything not sent by the kernel itself, is ignored.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tallidord {

// The kernel's own messages are far smaller (its field buffer is 2 KiB);
// a datagram over this is cut by the socket and ignored.
inline constexpr size_t kMaxUeventBytes = 8192;
// The kernel sends at most 64 fields; a message with more is ignored.
inline constexpr size_t kMaxUeventFields = 128;

enum class HidrawAction { Added, Removed };

// A hidraw node added or removed, from one whole datagram; nothing for any
// other message, a malformed one included (a field without '=' or without
// its NUL, a field given twice, an ACTION or DEVPATH that differs from the
// header, too many fields, too many bytes).
std::optional<HidrawAction> ParseHidrawUevent(std::span<const uint8_t> message);

// Who sent a datagram, as the socket tells it.
struct UeventSender {
    bool netlink = false;      // the address is a netlink one
    uint32_t portId = 0;       // its nl_pid: 0 for the kernel
    std::optional<uid_t> uid;  // SCM_CREDENTIALS, when they came
};

// The kernel's broadcast: a netlink address of port 0 and credentials of uid 0.
bool FromKernel(const UeventSender& sender);

}  // namespace tallidord
