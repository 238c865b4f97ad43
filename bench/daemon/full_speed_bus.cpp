// Built into tallidord-bench-sim only: before main, every device the daemon
// plugs from then on gets the full-speed frame time, as the floor section's
// readers have it, and the daemon's threads (which inherit it) the 1 ns
// timer slack the benchmark program gives its own: a simulated report is
// readable at a point in time, where a real one wakes its reader at once.
// The frame time is a plain atomic, so it may be set during static
// initialisation.
#include <sys/prctl.h>

#include "tallidor_usb_sim.h"

namespace {

const bool kFullSpeedBus = [] {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    tdSimSetFrameTime(nullptr, TD_SIM_FULL_SPEED_FRAME_US);
    return true;
}();

}  // namespace
