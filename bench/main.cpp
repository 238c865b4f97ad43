// The benchmark program: prints every section's figures as markdown tables.
// With arguments, runs only the sections named: floor, cost, parallel, rest,
// scan, steady, daemon (on Windows: floor, parallel; daemon where the
// reader daemon is built).
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/prctl.h>
#include <sys/utsname.h>
#endif

#include <cstring>
#include <thread>

#include "bench_support.h"

namespace {

// The simulated bus makes a report readable at a point in time, so a reader
// waits on a timer where a real device's report wakes it at once. The
// timer's default slack (50 us on Linux, the 15.6 ms tick on Windows) would
// be counted against the library. On Linux, threads started from here (the
// library's event threads too) inherit the smaller slack; on Windows the
// period holds for the whole process.
void SharpenTimers() {
#if defined(_WIN32)
    timeBeginPeriod(1);
#else
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

// The system the figures were taken on.
std::string SystemName() {
#if defined(_WIN32)
    std::string name = sizeof(void*) == 8 ? "Windows, 64-bit program" : "Windows, 32-bit program";
    // wine's ntdll tells its version; Windows' own has no such export.
    using VersionFunction = const char* (*)();
    const auto wineVersion = reinterpret_cast<VersionFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")));
    if (wineVersion != nullptr) name += std::string(" under wine ") + wineVersion();
    return name;
#else
    utsname system{};
    uname(&system);
    return std::string(system.sysname) + " " + system.release + " " + system.machine;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    struct Section {
        const char* name;
        void (*run)();
    };
    const Section sections[] = {
        {"floor", bench::RunFloorBench},
#if !defined(_WIN32)
        {"cost", bench::RunCostBench},
#endif
        {"parallel", bench::RunParallelBench},
#if !defined(_WIN32)
        {"rest", bench::RunRestBench},
        {"scan", bench::RunScanBench},
        {"steady", bench::RunSteadyStateBench},
#endif
#if defined(TD_BENCH_DAEMON_SECTION)
        {"daemon", bench::RunDaemonBench},
#endif
    };
    for (int i = 1; i < argc; ++i) {
        bool known = false;
        for (const Section& section : sections) known = known || std::strcmp(argv[i], section.name) == 0;
        if (!known) {
            std::string names;
            for (const Section& section : sections) names += std::string(" ") + section.name;
            std::fprintf(stderr, "argument %d names no section of this build; its sections:%s\n", i, names.c_str());
            return 2;
        }
    }
    SharpenTimers();
    std::printf("# TallidorUSB benchmarks\n\nMachine: %s, %u hardware threads\n", SystemName().c_str(),
                std::thread::hardware_concurrency());
    for (const Section& section : sections) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], section.name) == 0;
        if (wanted) section.run();
        std::fflush(stdout);
    }
    return 0;
}
