// A connected client's credentials as the kernel recorded them at connect():
// SO_PEERCRED for its uid, gid and pid, SO_PEERGROUPS for its supplementary
// groups. Nothing the client sends is involved.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace tallidord {

struct PeerCredentials {
    pid_t pid;
    uid_t uid;
    std::vector<gid_t> groups;  // the primary group first, then the supplementary ones
};

// Empty when the kernel does not say (the caller refuses the client).
std::optional<PeerCredentials> ReadPeerCredentials(int fd);

}  // namespace tallidord
