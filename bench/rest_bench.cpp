// Event mode at rest: the processor time a watched reader costs while no key
// comes or goes.
#include <thread>

#include "bench_support.h"

namespace bench {
namespace {

constexpr int kRestSeconds = 5;

void TD_CALL OnKey(int32_t, KeyIdentity*) {}
void TD_CALL OnEnd(int32_t) {}

}  // namespace

void RunRestBench() {
    tdSimSetTimeDivisor(1);
    tdSimSetFrameTime(nullptr, TD_SIM_FULL_SPEED_FRAME_US);
    tdSimReader* reader = tdSimPlugReader(400);
    const int32_t id = ScanAndConnect(400);
    Expect(tdUSBSetEventmode(id, 1, 1, OnKey, OnEnd), TD_OK, "event mode on");
    // Read only once event mode is on, so switching it on is not counted; this thread then sleeps,
    // which leaves the cost of the waiting event thread.
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(kRestSeconds));
    const double used = ProcessCpuSeconds() - before;
    Expect(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK, "event mode off");
    tdSimReleaseReader(reader);
    // Lets the library notice that the reader is gone, since RunScanBench expects exact device
    // counts.
    tdUSBScanDevices();
    tdSimSetFrameTime(nullptr, 0);

    std::printf("\n## Event mode at rest\n\n");
    PrintHeader({"watched readers", "seconds", "process CPU ms", "goal"});
    // The total over the whole rest, not a rate: 0.00025 s of processor time prints as 0.250.
    PrintRow({"1", std::to_string(kRestSeconds), Fixed(used * 1000.0, 3), "no measurable CPU"});
}

}  // namespace bench
