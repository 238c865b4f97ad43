/*
 * Builds the list of uids the daemon may run as, from root and the password database, then looks
 * up both the connected peer's uid and the socket file's owner in it; the first check that fails
 * decides the result.
 */
#include "client/daemon_credentials.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "protocol/daemon_wire.h"

namespace td::client {
namespace {

// getpwnam_r's buffer: sysconf's suggestion, or this when it has none; grown
// on ERANGE up to the last bound.
constexpr size_t kFirstPasswdBuffer = 1024;
constexpr size_t kMostPasswdBuffer = 1 << 20;

bool IsTrusted(uid_t uid, const std::vector<uid_t>& trusted) {
    return std::find(trusted.begin(), trusted.end(), uid) != trusted.end();
}

}  // namespace

std::vector<uid_t> DaemonUids() {
    std::vector<uid_t> uids{0};
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion, so the sign is tested before the cast would make
    // it a huge size.
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : kFirstPasswdBuffer);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = getpwnam_r(wire::kDaemonUserName, &entry, buffer.data(), buffer.size(), &found);
        // From 1024 bytes, ten doublings reach the bound; ERANGE there ends the loop with root
        // alone.
        if (error == ERANGE && buffer.size() < kMostPasswdBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An unknown user is no error but leaves `found` null.
        if (error == 0 && found != nullptr && found->pw_uid != 0) uids.push_back(found->pw_uid);
        return uids;
    }
}

const char* PeerCheckText(PeerCheck check) {
    switch (check) {
        case PeerCheck::Trusted:
            return "the daemon's";
        case PeerCheck::PeerUntrusted:
            return "the process listening on it runs as neither root nor the daemon's user";
        case PeerCheck::FileUntrusted:
            return "the socket file is not a socket of root's or the daemon's user's";
    }
    return "unknown";
}

PeerCheck CheckDaemonPeer(int fd, const std::string& socketPath, const std::vector<uid_t>& trusted) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        !IsTrusted(peer.uid, trusted)) {
        return PeerCheck::PeerUntrusted;
    }
    struct stat file {};
    // lstat does not follow a symbolic link, so a link at the path is refused even when it leads
    // to root's socket.
    if (lstat(socketPath.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode) || !IsTrusted(file.st_uid, trusted)) {
        return PeerCheck::FileUntrusted;
    }
    return PeerCheck::Trusted;
}

}  // namespace td::client
