// The readers a daemon serves come from its build: tallidord has the real
// device I/O, tallidord-sim the simulated bus and the reader model. Each
// build defines these functions once (real_readers.cpp, sim_readers.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon_options.h"
#include "protocol/daemon_wire.h"

namespace tallidord {

// Before anything else of the daemon's start: tallidord given --sim runs
// tallidord-sim, found beside its own executable, with the same arguments
// (it returns only when that fails: a StartError). tallidord-sim does
// nothing here.
void HandOverForSimulation(const DaemonOptions& options, char** argv);

// The daemon's virtual readers (none in tallidord).
class VirtualReaders {
  public:
    virtual ~VirtualReaders() = default;
    // Whether the daemon's readers are virtual (Status, SimOrder).
    virtual bool Simulated() const = 0;
    // A simulator order on the virtual reader at `devicePath` (empty: the
    // first one): the result code. TD_ERR_NOT_IMPLEMENTED for real readers.
    virtual int32_t Obey(const td::wire::SimOrderRequest& order, const std::string& devicePath) = 0;
};

// Sets up the readers the options ask for; `changed` runs (on any thread)
// whenever a timed event plugged, unplugged or moved something, so that the
// daemon looks at its readers again.
std::unique_ptr<VirtualReaders> StartVirtualReaders(const DaemonOptions& options, std::function<void()> changed);

}  // namespace tallidord
