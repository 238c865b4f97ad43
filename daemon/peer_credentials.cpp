/*
 * Asks the kernel who is at the other end of a connected socket: one call for pid, uid and primary
 * group, then a loop for the supplementary groups. Any failure gives an empty result, not partial
 * credentials.
 */
#include "peer_credentials.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tallidord {
namespace {

// The kernel's NGROUPS_MAX: no process has more supplementary groups.
constexpr size_t kMostGroups = 65536;
constexpr size_t kFirstGuess = 64;

}  // namespace

std::optional<PeerCredentials> ReadPeerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    PeerCredentials peer{credentials.pid, credentials.uid, {credentials.gid}};

    // The kernel answers ERANGE with the length it needs.
    std::vector<gid_t> groups(kFirstGuess);
    for (;;) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            break;
        }
        const size_t needed = bytes / sizeof(gid_t);
        // With 100 groups the first call fails and reports 400 bytes, so the next has room for
        // 100. Demanding growth, up to kMostGroups, keeps the loop from running forever.
        if (errno != ERANGE || needed <= groups.size() || needed > kMostGroups) return std::nullopt;
        groups.resize(needed);
    }
    peer.groups.insert(peer.groups.end(), groups.begin(), groups.end());
    return peer;
}

}  // namespace tallidord
