// A process that exits while other threads are still calling the library:
// nothing a late caller can reach is freed under it, so the exit never
// crashes, whether the library was linked or loaded with dlopen.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tallidor_usb_sim.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExits = 100;
constexpr int kCallingThreads = 4;

// The functions the calling threads use, from wherever the library came.
struct Library {
    decltype(&tdSimSetTimeDivisor) setTimeDivisor = &tdSimSetTimeDivisor;
    decltype(&tdSimPlugReader) plugReader = &tdSimPlugReader;
    decltype(&tdSimReaderPlaceKey) placeKey = &tdSimReaderPlaceKey;
    decltype(&tdUSBScanDevices) scan = &tdUSBScanDevices;
    decltype(&tdUSBConnectToDevice) connect = &tdUSBConnectToDevice;
    decltype(&tdUSBGetDeviceListIndex) listIndex = &tdUSBGetDeviceListIndex;
    decltype(&tdUSBGetKeyID) keyId = &tdUSBGetKeyID;
    decltype(&tdUSBGetLibraryVersion) version = &tdUSBGetLibraryVersion;
};

template <typename Function>
void Resolve(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr) _exit(10);
}

Library Loaded(const fs::path& file) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) _exit(11);
    Library library;
    Resolve(handle, "tdSimSetTimeDivisor", library.setTimeDivisor);
    Resolve(handle, "tdSimPlugReader", library.plugReader);
    Resolve(handle, "tdSimReaderPlaceKey", library.placeKey);
    Resolve(handle, "tdUSBScanDevices", library.scan);
    Resolve(handle, "tdUSBConnectToDevice", library.connect);
    Resolve(handle, "tdUSBGetDeviceListIndex", library.listIndex);
    Resolve(handle, "tdUSBGetKeyID", library.keyId);
    Resolve(handle, "tdUSBGetLibraryVersion", library.version);
    return library;
}

// The child: a connected reader, threads calling the library in a loop, and
// an exit from the main thread while they do.
[[noreturn]] void ExitWhileThreadsCall(const Library& library, int round) {
    library.setTimeDivisor(50);
    tdSimReader* reader = library.plugReader(500);
    library.placeKey(reader, "23", "0000012345AB", "7E");
    library.scan();
    library.connect(0);
    for (int t = 0; t < kCallingThreads; ++t) {
        std::thread([&library, t] {
            for (;;) {
                DeviceListEntry entry;
                KeyIdentity identity;
                char version[64];
                switch (t) {
                    case 0:
                        library.listIndex(&entry, 0);
                        break;
                    case 1:
                        library.scan();
                        break;
                    case 2:
                        library.keyId(0, &identity);
                        break;
                    default:
                        library.version(version, sizeof version);
                        break;
                }
            }
        }).detach();
    }
    // Exits at different points of the threads' calls.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 37 * (round % 50)));
    std::exit(0);
}

void ExpectCleanExits(const std::function<Library()>& load) {
    for (int round = 0; round < kExits; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) ExitWhileThreadsCall(load(), round);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "exit " << round << " ended by signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "exit " << round;
    }
}

TEST(ProcessExit, WithThreadsInsideTheLinkedLibrary) {
    ExpectCleanExits([] { return Library{}; });
}

TEST(ProcessExit, WithThreadsInsideALibraryLoadedAtRunTime) {
    // A copy of its own, so that it is a second library beside the linked one.
    const fs::path directory = fs::temp_directory_path() / ("td-exit-" + std::to_string(getpid()));
    fs::create_directories(directory);
    const fs::path copy = directory / "libTallidorUSBSim.so";
    fs::copy_file(TD_SIM_LIBRARY, copy, fs::copy_options::overwrite_existing);
    ExpectCleanExits([&] { return Loaded(copy); });
    fs::remove_all(directory);
}

}  // namespace
