// Who is at the other end of the default socket: the kernel's record of the
// peer (SO_PEERCRED) and the owner of the socket file must both be root or
// the daemon's system user. A socket an ordinary user made and listens on
// could otherwise pose as the daemon and be handed the EEPROM password.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace td::client {

// Root, and wire::kDaemonUserName's uid when the system has that user.
std::vector<uid_t> DaemonUids();

enum class PeerCheck : uint8_t {
    Trusted,
    PeerUntrusted,  // the process that listens runs as another user
    FileUntrusted,  // the socket file is another user's, or not a socket (or cannot be looked at)
};
const char* PeerCheckText(PeerCheck check);

// Checks the connected socket `fd` and the file at `socketPath` it was
// connected through against `trusted`.
PeerCheck CheckDaemonPeer(int fd, const std::string& socketPath, const std::vector<uid_t>& trusted);

}  // namespace td::client
