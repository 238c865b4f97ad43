// Unloading the library while readers are connected and watched.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "tallidor_usb_sim.h"

namespace {

namespace fs = std::filesystem;

// Generous: the sanitizer stages and a loaded 2-core machine are slow.
constexpr auto kPatience = std::chrono::seconds(30);

// The callbacks the library has made, of either kind.
class CallbackCount {
  public:
    void Add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    int Get() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool WaitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return count_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};
CallbackCount g_callbacks;
void TD_CALL OnKey(int32_t, KeyIdentity*) {
    g_callbacks.Add();
}
void TD_CALL OnEnd(int32_t) {
    g_callbacks.Add();
}

size_t ThreadCount() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// The threads the process has without the library. ThreadSanitizer's runtime
// starts a thread of its own along with the process's first one, so a first
// thread is started and joined before counting.
size_t ThreadsWithoutTheLibrary() {
    std::thread([] {}).join();
    return ThreadCount();
}

// Waits until the process has no more threads than `count`. A joined thread
// leaves the list a moment after its join has returned, so this polls.
bool ThreadsFallTo(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (ThreadCount() > count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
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
    const size_t threadsBefore = ThreadsWithoutTheLibrary();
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
    EXPECT_TRUE(g_callbacks.WaitFor(1)) << "no key event within " << kPatience.count() << " s";
    EXPECT_EQ(g_callbacks.Get(), 1);
    library.unload();
    EXPECT_FALSE(library.mapped()) << "the library must really be unloaded";
    // Once the library's threads have gone, no callback can come any more.
    EXPECT_TRUE(ThreadsFallTo(threadsBefore)) << ThreadCount() << " threads, " << threadsBefore << " before the load";
    EXPECT_EQ(g_callbacks.Get(), 1);
}

}  // namespace
