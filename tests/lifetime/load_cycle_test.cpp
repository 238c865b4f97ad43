// Loading and unloading the library again and again leaves nothing behind,
// for the real library and the simulator alike. This program links neither,
// so that each unload really takes the library out of the process.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "tallidor_usb_sim.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr int kCycles = 10;

template <typename Function>
Function Find(void* handle, const char* name) {
    auto function = reinterpret_cast<Function>(dlsym(handle, name));
    EXPECT_NE(function, nullptr) << name;
    return function;
}

// Calls that make the library set up what it keeps for the process (log,
// registry, scan lock).
void UseLibrary(void* handle) {
    auto scan = Find<decltype(&tdUSBScanDevices)>(handle, "tdUSBScanDevices");
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan(), TD_OK);
}

// The same, and a reader on the simulated bus that is entered and removed
// again, so that the bus and the reader model set up theirs too.
void UseSimulator(void* handle) {
    auto setTimeDivisor = Find<decltype(&tdSimSetTimeDivisor)>(handle, "tdSimSetTimeDivisor");
    auto plugReader = Find<decltype(&tdSimPlugReader)>(handle, "tdSimPlugReader");
    auto releaseReader = Find<decltype(&tdSimReleaseReader)>(handle, "tdSimReleaseReader");
    auto scan = Find<decltype(&tdUSBScanDevices)>(handle, "tdUSBScanDevices");
    auto count = Find<decltype(&tdUSBGetNumberOfDevices)>(handle, "tdUSBGetNumberOfDevices");
    ASSERT_TRUE(setTimeDivisor && plugReader && releaseReader && scan && count);
    setTimeDivisor(50);
    tdSimReader* reader = plugReader(7);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(scan(), TD_OK);
    EXPECT_EQ(count(), 1);
    releaseReader(reader);
    EXPECT_EQ(scan(), TD_OK);
    EXPECT_EQ(count(), 0);
}

struct LibraryCase {
    const char* name;
    const char* file;
    void (*use)(void* handle);
};

void PrintTo(const LibraryCase& library, std::ostream* out) {
    *out << library.name;
}

class LoadCycles : public ::testing::TestWithParam<LibraryCase> {};

// The leak checker tells memory the library still owes from memory the
// system's loader keeps for itself (which a plain count of bytes in use
// cannot), so the check runs in the AddressSanitizer build. Each unload must
// really take the library out, or what it still holds would count as reachable.
TEST_P(LoadCycles, LoseNothingUnderTheLeakChecker) {
#if defined(__SANITIZE_ADDRESS__)
    const LibraryCase& library = GetParam();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        void* handle = dlopen(library.file, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        library.use(handle);
        ASSERT_EQ(dlclose(handle), 0);
        void* stillThere = dlopen(library.file, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (stillThere != nullptr) dlclose(stillThere);
        ASSERT_EQ(stillThere, nullptr) << "the library stayed loaded after its last dlclose";
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory of an unloaded library was lost";
#else
    GTEST_SKIP() << "needs the AddressSanitizer build (TD_SANITIZE=address)";
#endif
}

INSTANTIATE_TEST_SUITE_P(Libraries, LoadCycles,
                         ::testing::Values(LibraryCase{"Real", TD_LIBRARY, &UseLibrary},
                                           LibraryCase{"Simulator", TD_SIM_LIBRARY, &UseSimulator}),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
