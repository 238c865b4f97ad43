/*
 * Gives the daemon its one listening AF_UNIX socket and keeps it until the end. Activated adopts
 * fd 3 once the environment and the kernel confirm what it is; Create checks the address, makes
 * the folder, clears the path, then binds, sets mode and group, and listens, in that order. Either
 * way the result is a move-only owner: Release closes the descriptor and unlinks the file if its
 * device and inode are still those recorded after bind. An adopted socket has an empty path_, so
 * its file is left alone. Failures that stop the start are thrown as StartError.
 */
#include "listening_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "diagnostics.h"

namespace tallidord {
namespace {

constexpr int kActivatedFd = 3;  // SD_LISTEN_FDS_START
constexpr int kBacklog = 64;

// Reads errno, so nothing that may change it can come between the failed call and this one.
std::string SystemError(const std::string& doing) {
    return doing + ": " + std::strerror(errno);
}

// The address starts zeroed and a path that would fill sun_path is refused, so a terminating NUL
// always remains: with the 108 bytes Linux has there, a path may have 107.
sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        throw StartError("the socket path must have 1 to " + std::to_string(sizeof address.sun_path - 1) + " bytes");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// The -1 of a failed call equals neither SOCK_STREAM nor 1, so Activated's comparisons fail as
// they should.
int IntSocketOption(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
    return value;
}

// Whether a daemon accepts at `path` now: a refused connection is a stale file.
bool SomeoneAccepts(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) throw StartError(SystemError("cannot make a socket"));
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Kept before close, which may set errno itself.
    const int error = errno;
    ::close(probe);
    if (connected == 0) return true;
    // EAGAIN: its backlog is full, so someone is there.
    return error == EAGAIN;
}

// Makes the last folder only: for /run/a/b/socket it makes /run/a/b. A path without a slash, or
// directly under the root, needs none. A folder that is there already keeps its mode.
void MakeFolder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) == 0) {
        ::chmod(folder.c_str(), 0755);  // whatever the umask
        return;
    }
    if (errno != EEXIST) throw StartError(SystemError("cannot make the folder " + folder));
}

// A file at `path` left by a daemon that is gone is removed; anything else
// that is there stops the start.
void ClearPath(const std::string& path, const sockaddr_un& address) {
    struct stat status {};
    // lstat does not follow a symbolic link, so a link at the path is judged as itself and refused
    // as not a socket, wherever it points.
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        throw StartError(SystemError("cannot look at " + path));
    }
    if (!S_ISSOCK(status.st_mode)) throw StartError(path + " exists and is not a socket; not replacing it");
    if (SomeoneAccepts(address)) throw StartError("a daemon is serving on " + path + " already");
    // ENOENT means that the file went away since lstat, which is the state wanted here.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw StartError(SystemError("cannot remove " + path));
    Diagnose(Level::Information, "replaced the stale socket file %s", path.c_str());
}

}  // namespace

ListeningSocket::~ListeningSocket() {
    Release();
}

// The source is left with fd -1 and an empty path, so its destructor neither closes the descriptor
// nor removes the file. Its device and inode may stay: Release looks at them only when there is a
// path.
ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      activated_(other.activated_),
      path_(std::exchange(other.path_, {})),
      device_(other.device_),
      inode_(other.inode_) {}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
    if (this != &other) {
        // What this object held goes first; overwriting the members would leak the descriptor and
        // leave its file behind.
        Release();
        fd_ = std::exchange(other.fd_, -1);
        activated_ = other.activated_;
        path_ = std::exchange(other.path_, {});
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

void ListeningSocket::Release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Only the file this daemon made: another may have replaced it since.
    struct stat status {};
    if (!path_.empty() && ::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
    path_.clear();
}

ListeningSocket ListeningSocket::Activated() {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    // Copied before the variables are unset, since getenv's pointers need not outlive that. A
    // missing LISTEN_PID becomes an empty text, which fails the number check below.
    const std::string pid = pidText != nullptr ? pidText : "";
    const std::string count = countText != nullptr ? countText : "";
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (countText == nullptr) return {};
    long ours = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), ours);
    // The whole text must be the number: for "12x" from_chars stops at the x, so end is not the
    // end of the text and the sockets are not taken.
    if (error != std::errc() || end != pid.data() + pid.size() || ours != ::getpid()) {
        Diagnose(Level::Information, "LISTEN_FDS is set for another process (LISTEN_PID); not taking its sockets");
        return {};
    }
    if (count != "1") throw StartError("socket activation must pass exactly one socket (LISTEN_FDS=1)");

    struct stat status {};
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::fstat(kActivatedFd, &status) != 0 || !S_ISSOCK(status.st_mode) ||
        IntSocketOption(kActivatedFd, SO_TYPE) != SOCK_STREAM || IntSocketOption(kActivatedFd, SO_ACCEPTCONN) != 1 ||
        ::getsockname(kActivatedFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX) {
        throw StartError("the activated socket (fd 3) is not a listening AF_UNIX stream socket");
    }
    // The flags are read first so that O_NONBLOCK is added to those already set. FD_CLOEXEC keeps
    // fd 3 from programs this process executes.
    const int flags = ::fcntl(kActivatedFd, F_GETFL);
    if (flags < 0 || ::fcntl(kActivatedFd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(kActivatedFd, F_SETFD, FD_CLOEXEC) != 0) {
        throw StartError(SystemError("cannot set up the activated socket"));
    }
    ListeningSocket socket;
    // Owned only from here on: a check that throws above leaves fd 3 open.
    socket.fd_ = kActivatedFd;
    socket.activated_ = true;
    return socket;
}

ListeningSocket ListeningSocket::Create(const std::string& path, mode_t mode, gid_t group) {
    const sockaddr_un address = AddressOf(path);
    MakeFolder(path);
    ClearPath(path, address);

    ListeningSocket socket;
    socket.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket.fd_ < 0) throw StartError(SystemError("cannot make a socket"));
    // Born with its mode: no moment in which others could connect.
    const mode_t umask = ::umask(static_cast<mode_t>(~mode & 0777));
    // For mode 0660 the umask is 0117, and bind makes the file with 0777 & ~0117 = 0660. The umask
    // belongs to the whole process, so the old one is put back at once, and bind's errno is kept
    // across that call for the message.
    const int bound = ::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    ::umask(umask);
    if (bound != 0) {
        errno = bindError;
        throw StartError(SystemError("cannot bind " + path));
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throw StartError(SystemError("cannot look at " + path));
    // With the path and the file's identity recorded, a throw from here on makes the destructor
    // remove the file as well as close the descriptor.
    socket.path_ = path;
    socket.device_ = status.st_dev;
    socket.inode_ = status.st_ino;
    if (::chmod(path.c_str(), mode) != 0) throw StartError(SystemError("cannot set the mode of " + path));
    // An owner of -1 leaves the owner as it is; only the group changes.
    if (::lchown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
        Diagnose(Level::Warnings, "cannot give %s to group %u (%s); only root and the daemon's user can connect",
                 path.c_str(), static_cast<unsigned>(group), std::strerror(errno));
    }
    // Last on purpose: until listen, connects are refused, so no client gets in before the mode
    // and group are settled.
    if (::listen(socket.fd_, kBacklog) != 0) throw StartError(SystemError("cannot listen on " + path));
    return socket;
}

}  // namespace tallidord
