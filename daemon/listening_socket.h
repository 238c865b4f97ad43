// The socket clients connect to: either handed over by systemd's socket
// activation (LISTEN_PID, LISTEN_FDS, fd 3), or made at a path by the daemon,
// which then removes the file again when it ends.
#pragma once

#include <sys/types.h>

#include <string>

#include "start_error.h"

namespace tallidord {

class ListeningSocket {
  public:
    ListeningSocket() = default;
    ~ListeningSocket();
    ListeningSocket(ListeningSocket&& other) noexcept;
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // The socket systemd passed, checked and made non-blocking, or an empty
    // value when none was passed to this process. The variables are unset.
    // A handover that is not one listening AF_UNIX stream socket throws.
    static ListeningSocket Activated();

    // Binds and listens at `path` with `mode`, in `group` (a failure to set
    // the group is a warning: root and the daemon's own user still get in).
    // A missing folder is made 0755 (its parent must exist). A socket file
    // nobody accepts on is replaced; one that accepts, or a file that is not
    // a socket, throws.
    static ListeningSocket Create(const std::string& path, mode_t mode, gid_t group);

    int fd() const { return fd_; }
    bool activated() const { return activated_; }
    const std::string& path() const { return path_; }

  private:
    void Release() noexcept;

    int fd_ = -1;
    bool activated_ = false;
    std::string path_;  // made by this daemon, removed at the end if it is still ours
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace tallidord
