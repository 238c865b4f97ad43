// The block shared by every process that has the library file loaded.
#pragma once

#include <cstdint>

namespace td {

struct SharedState {
    int32_t attachCounter;  // process loads not yet followed by their unload
    char versionText[256];  // empty until the first process produced it
    char modulePath[260];   // empty until the first process produced it
};

// The process's view of the block (a private one when the shared block
// cannot be had). Valid from process attach to process detach.
SharedState& Shared();

}  // namespace td
