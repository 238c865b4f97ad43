// Unloading the library while readers are connected and watched.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "tallidor_usb_sim.h"

namespace {

namespace fs = std::filesystem;

std::atomic<int> g_callbacks{0};
void TD_CALL OnKey(int32_t, KeyIdentity*) {
    ++g_callbacks;
}
void TD_CALL OnEnd(int32_t) {
    ++g_callbacks;
}

// A private copy of the library, so that its shared block and its state are
// this test's alone.
class LoadedLibrary {
  public:
    LoadedLibrary() {
        directory_ = fs::temp_directory_path() / ("td-unload-" + std::to_string(getpid()));
        fs::create_directories(directory_);
        const fs::path copy = directory_ / "libTallidorUSBSim.so";
        fs::copy_file(TD_SIM_LIBRARY, copy, fs::copy_options::overwrite_existing);
        handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~LoadedLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
        fs::remove_all(directory_);
    }
    bool loaded() const { return handle_ != nullptr; }
    template <typename Function>
    Function* get(const char* name) {
        return reinterpret_cast<Function*>(dlsym(handle_, name));
    }
    void unload() {
        dlclose(handle_);
        handle_ = nullptr;
    }
    // Whether the copy is still mapped into the process.
    bool mapped() const {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            if (line.find(directory_.string()) != std::string::npos) return true;
        }
        return false;
    }

  private:
    fs::path directory_;
    void* handle_ = nullptr;
};

TEST(Unload, StopsWatchingThreadsWithoutCallbacksAndClosesTheReaders) {
    LoadedLibrary library;
    ASSERT_TRUE(library.loaded()) << dlerror();
    auto setDivisor = library.get<decltype(tdSimSetTimeDivisor)>("tdSimSetTimeDivisor");
    auto plugReader = library.get<decltype(tdSimPlugReader)>("tdSimPlugReader");
    auto placeKey = library.get<decltype(tdSimReaderPlaceKey)>("tdSimReaderPlaceKey");
    auto scan = library.get<decltype(tdUSBScanDevices)>("tdUSBScanDevices");
    auto connect = library.get<decltype(tdUSBConnectToDevice)>("tdUSBConnectToDevice");
    auto setEventmode = library.get<decltype(tdUSBSetEventmode)>("tdUSBSetEventmode");
    ASSERT_TRUE(setDivisor && plugReader && placeKey && scan && connect && setEventmode);

    setDivisor(50);
    tdSimReader* watched = plugReader(1);
    plugReader(2);
    scan();
    for (int32_t id : {0, 1}) ASSERT_EQ(connect(id), TD_OK);
    ASSERT_EQ(setEventmode(0, 1, 1, &OnKey, &OnEnd), TD_OK);
    ASSERT_EQ(setEventmode(1, 1, 1, &OnKey, &OnEnd), TD_OK);
    placeKey(watched, "23", "0000012345AB", "7E");
    // Let the key event arrive, then unload with both threads blocked in
    // their reads: no callback may come from the threads' ending, and no
    // thread may run on in unloaded code.
    for (int i = 0; i < 200 && g_callbacks.load() == 0; ++i) usleep(1000);
    EXPECT_EQ(g_callbacks.load(), 1);
    library.unload();
    EXPECT_FALSE(library.mapped()) << "the library must really be unloaded";
    usleep(20000);
    EXPECT_EQ(g_callbacks.load(), 1);
}

}  // namespace
