// Unloading the library while readers are connected and watched, and in a
// child of fork while the parent's threads are inside the library.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// ---- A child of fork that ends with exit() ---------------------------------
//
// exit() runs the library's unload in the child, which has only the thread
// that forked: whatever the parent's other threads held or waited for there
// (a use of the shared block, an event thread, a reader's exchange lock)
// never comes free in the child. Its unload must end all the same.

// A child's unload takes milliseconds; the bound only turns a hang into a
// failure, also on a slow sanitizer build.
constexpr int kChildBoundMs = 60000;

struct ChildEnds {
    int hung = 0;    // not ended within the bound (then killed)
    int failed = 0;  // ended, but not by exit(0)
};

// Forks `count` children that end at once with exit(0), and waits for them.
ChildEnds ForkChildrenThatExit(int count) {
    ChildEnds ends;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) std::exit(0);
        if (pid > 0) children.push_back(pid);
    }
    ends.failed = count - int(children.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildBoundMs);
    for (const pid_t pid : children) {
        const int ended = int(syscall(SYS_pidfd_open, pid, 0));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd child{ended, POLLIN, 0};
        if (ended < 0 || poll(&child, 1, int(std::max<int64_t>(0, left.count()))) != 1) {
            kill(pid, SIGKILL);
            ++ends.hung;
        }
        if (ended >= 0) close(ended);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            ++ends.failed;
        }
    }
    return ends;
}

// Something a test waits for from another thread, within the bound.
class Signal {
  public:
    void Raise() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool AwaitCount(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kChildBoundMs), [&] { return count_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A reader of a private copy of the library, connected as device 0.
class ConnectedReader : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(library_.loaded()) << dlerror();
        auto setDivisor = library_.get<decltype(tdSimSetTimeDivisor)>("tdSimSetTimeDivisor");
        auto plugReader = library_.get<decltype(tdSimPlugReader)>("tdSimPlugReader");
        auto scan = library_.get<decltype(tdUSBScanDevices)>("tdUSBScanDevices");
        auto connect = library_.get<decltype(tdUSBConnectToDevice)>("tdUSBConnectToDevice");
        placeKey_ = library_.get<decltype(tdSimReaderPlaceKey)>("tdSimReaderPlaceKey");
        ASSERT_TRUE(setDivisor && plugReader && scan && connect && placeKey_);
        setDivisor(50);
        reader_ = plugReader(7);
        ASSERT_EQ(scan(), TD_OK);
        ASSERT_EQ(connect(0), TD_OK);
    }

    LoadedLibrary library_;
    tdSimReader* reader_ = nullptr;
    decltype(&tdSimReaderPlaceKey) placeKey_ = nullptr;
};

TEST_F(ConnectedReader, ForkedChildEndsWhileParentThreadsAskForTheVersion) {
    auto version = library_.get<decltype(tdUSBGetLibraryVersion)>("tdUSBGetLibraryVersion");
    ASSERT_NE(version, nullptr);
    constexpr int kAskingThreads = 4;
    constexpr int kChildren = 12;  // each one forks with some of the asks in flight
    std::atomic<bool> stop{false};
    std::vector<std::thread> asking;
    for (int t = 0; t < kAskingThreads; ++t) {
        asking.emplace_back([&] {
            char text[64];
            while (!stop.load()) version(text, sizeof text);
        });
    }
    const ChildEnds ends = ForkChildrenThatExit(kChildren);
    stop.store(true);
    for (auto& thread : asking) thread.join();
    EXPECT_EQ(ends.hung, 0) << "children whose exit hung in the unload";
    EXPECT_EQ(ends.failed, 0);
    char text[64] = {};
    EXPECT_EQ(version(text, sizeof text), TD_OK);
    EXPECT_STREQ(text, "2.3.7");
}

Signal g_keyEvents;
void TD_CALL CountKey(int32_t, KeyIdentity*) {
    g_keyEvents.Raise();
}

TEST_F(ConnectedReader, ForkedChildEndsWhileTheParentWatchesTheReader) {
    auto setEventmode = library_.get<decltype(tdUSBSetEventmode)>("tdUSBSetEventmode");
    ASSERT_NE(setEventmode, nullptr);
    ASSERT_EQ(setEventmode(0, 1, 1, &CountKey, nullptr), TD_OK);
    const ChildEnds ends = ForkChildrenThatExit(3);
    EXPECT_EQ(ends.hung, 0) << "children whose exit hung in the unload";
    EXPECT_EQ(ends.failed, 0);
    // The parent's watch is untouched by its children's unloads.
    placeKey_(reader_, "23", "0000012345AB", "7E");
    EXPECT_TRUE(g_keyEvents.AwaitCount(1)) << "the parent's watch no longer reports keys";
    EXPECT_EQ(setEventmode(0, 0, 0, nullptr, nullptr), TD_OK);
}

// A monitor callback that holds the first transfer that reaches it, with the
// reader's exchange lock, until the pipe is closed. (A pipe, since a condition
// variable that the parent's thread waits on cannot be destroyed at the
// child's exit.)
Signal g_monitorEntered;
int g_letGo[2] = {-1, -1};
void TD_CALL HoldFirstTransfer(const uint8_t*, int32_t, int32_t) {
    g_monitorEntered.Raise();
    char ignored;
    while (read(g_letGo[0], &ignored, 1) < 0 && errno == EINTR) {}
}

TEST_F(ConnectedReader, ForkedChildEndsWhileAParentThreadIsInsideAMonitoredKeyQuery) {
    auto monitor = library_.get<decltype(tdUSBEnableMonitoring)>("tdUSBEnableMonitoring");
    auto keyId = library_.get<decltype(tdUSBGetKeyID)>("tdUSBGetKeyID");
    ASSERT_TRUE(monitor && keyId);
    ASSERT_EQ(pipe(g_letGo), 0);
    placeKey_(reader_, "23", "0000012345AB", "7E");
    ASSERT_EQ(monitor(0, &HoldFirstTransfer), TD_OK);
    int32_t queried = TD_ERR_UNKNOWN;
    KeyIdentity identity{};
    std::thread query([&] { queried = keyId(0, &identity); });
    const bool inside = g_monitorEntered.AwaitCount(1);
    const ChildEnds ends = inside ? ForkChildrenThatExit(3) : ChildEnds{};
    close(g_letGo[1]);
    query.join();
    close(g_letGo[0]);
    ASSERT_TRUE(inside) << "the key query never reached the monitor callback";
    EXPECT_EQ(ends.hung, 0) << "children whose exit hung in the unload";
    EXPECT_EQ(ends.failed, 0);
    EXPECT_EQ(queried, TD_OK) << "the parent's query was disturbed by its children";
    EXPECT_STREQ(identity.id, "0000012345AB");
}

}  // namespace
