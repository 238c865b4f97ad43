// The benchmark program: prints every section's figures as markdown tables.
// With arguments, runs only the sections named: floor, cost, parallel, rest,
// scan, steady.
#include <sys/prctl.h>
#include <sys/utsname.h>

#include <cstring>
#include <thread>

#include "bench_support.h"

int main(int argc, char** argv) {
    struct Section {
        const char* name;
        void (*run)();
    };
    const Section sections[] = {
        {"floor", bench::RunFloorBench}, {"cost", bench::RunCostBench}, {"parallel", bench::RunParallelBench},
        {"rest", bench::RunRestBench},   {"scan", bench::RunScanBench}, {"steady", bench::RunSteadyStateBench},
    };
    // The simulated bus makes a report readable at a point in time, so a
    // reader waits on a timer where a real device's report wakes it at once.
    // The timer's default slack (50 us) would be counted against the library;
    // threads started from here (the library's event threads too) inherit
    // the smaller slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    utsname system{};
    uname(&system);
    std::printf("# TallidorUSB benchmarks\n\nMachine: %s %s %s, %u hardware threads\n", system.sysname, system.release,
                system.machine, std::thread::hardware_concurrency());
    for (const Section& section : sections) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], section.name) == 0;
        if (wanted) section.run();
        std::fflush(stdout);
    }
    return 0;
}
