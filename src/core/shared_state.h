// The block shared by every process that has the library file loaded.
#pragma once

#include <cstdint>

namespace td {

struct SharedState {
    int32_t attachCounter;  // process loads not yet followed by their unload
    char versionText[256];  // empty until the first process produced it
    char modulePath[260];   // empty until the first process produced it
};

// A use of the process's view of the block (a private one when the shared
// block cannot be had, or after the detach). The block stays mapped while a
// use lasts: a detach that unmaps it while other threads still call the
// library waits for their uses to end.
class SharedBlockUse {
  public:
    SharedBlockUse();
    ~SharedBlockUse();
    SharedBlockUse(const SharedBlockUse&) = delete;
    SharedBlockUse& operator=(const SharedBlockUse&) = delete;
    SharedState& state() const { return *state_; }

  private:
    SharedState* state_;
};

}  // namespace td
