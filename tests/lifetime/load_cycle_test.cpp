// Loading and unloading the library again and again leaves nothing behind.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "tallidor_usb.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kCycles = 10;

// One load and unload, with a call that makes the library set up what it
// keeps for the process (log, registry, scan lock).
void LoadCallUnload() {
    void* handle = dlopen(TD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto scan = reinterpret_cast<decltype(&tdUSBScanDevices)>(dlsym(handle, "tdUSBScanDevices"));
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan(), TD_OK);
    ASSERT_EQ(dlclose(handle), 0);
}
#endif

// The leak checker tells memory the library still owes from memory the
// system's loader keeps for itself (which a plain count of bytes in use
// cannot), so the check runs in the AddressSanitizer build.
TEST(LoadCycles, LoseNothingUnderTheLeakChecker) {
#if defined(__SANITIZE_ADDRESS__)
    for (int cycle = 0; cycle < kCycles; ++cycle) LoadCallUnload();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory of an unloaded library was lost";
#else
    GTEST_SKIP() << "needs the AddressSanitizer build (TD_SANITIZE=address)";
#endif
}

}  // namespace
