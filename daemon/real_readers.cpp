// tallidord's readers are real: --sim hands the daemon over to
// tallidord-sim, and simulator orders are refused.
#include <linux/limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "listening_socket.h"
#include "virtual_readers.h"

namespace tallidord {
namespace {

class NoVirtualReaders final : public VirtualReaders {
  public:
    bool Simulated() const override { return false; }
    int32_t Obey(const td::wire::SimOrderRequest&, const std::string&) override { return TD_ERR_NOT_IMPLEMENTED; }
};

std::string OwnFolder() {
    char path[PATH_MAX] = {};
    // readlink adds no NUL and returns the byte count, so the string is built from that length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw StartError(std::string("cannot find its own executable: ") + std::strerror(errno));
    std::string own(path, static_cast<size_t>(length));
    // Keeps the slash, so that a file name can be appended: /usr/bin/tallidord gives /usr/bin/.
    return own.substr(0, own.rfind('/') + 1);
}

}  // namespace

void HandOverForSimulation(const DaemonOptions& options, char** argv) {
    if (!options.sim) return;
    // execv replaces this process and returns only when it fails, so whatever follows the call is
    // the failure path. argv goes on unchanged: the simulator reads the same options.
    const std::string simulator = OwnFolder() + "tallidord-sim";
    ::execv(simulator.c_str(), argv);
    throw StartError("--sim needs tallidord-sim beside tallidord, which cannot be run: " +
                     std::string(std::strerror(errno)));
}

// The callback is dropped: no virtual reader comes or goes here, so there is no change to report.
std::unique_ptr<VirtualReaders> StartVirtualReaders(const DaemonOptions&, std::function<void()>) {
    return std::make_unique<NoVirtualReaders>();
}

}  // namespace tallidord
