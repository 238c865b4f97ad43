// Loading and unloading the DLLs as a host does: a scan of the system's own
// HID devices, and unloading while an event thread watches a reader.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>

#include "dll_files.h"
#include "second_process.h"
#include "tallidor_usb.h"
#include "tallidor_usb_sim.h"

namespace {

using NoArguments = int32_t(__stdcall*)();

TEST(RealDll, ScanOfTheSystemsOwnHidDevicesEntersNone) {
    LoadedDll dll(BuiltDll("TallidorUSB.dll"));
    ASSERT_NE(dll.module(), nullptr);
    const auto lastError = dll.Get<NoArguments>("tdUSBGetLastError");
    const auto count = dll.Get<NoArguments>("tdUSBGetNumberOfDevices");
    const auto scan = dll.Get<NoArguments>("tdUSBScanDevices");
    EXPECT_EQ(lastError(), TD_OK);
    EXPECT_EQ(count(), 0);
    // Under wine the system shows its mouse and keyboard: opened, described,
    // and not entered, since their IDs are not a reader's.
    EXPECT_EQ(scan(), TD_OK);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(scan(), TD_OK);
    EXPECT_EQ(count(), 0);
}

HANDLE g_watchEnded = nullptr;
void __stdcall OnKey(int32_t, KeyIdentity*) {}
void __stdcall OnEnd(int32_t) {
    SetEvent(g_watchEnded);
}

// The simulator DLL, loaded from `path`, with one reader that is connected
// and watched by an event thread.
class WatchedReader {
  public:
    explicit WatchedReader(const std::string& path) : dll_(new LoadedDll(path)) {
        if (dll_->module() == nullptr) return;
        dll_->Get<void(__stdcall*)(int32_t)>("tdSimSetTimeDivisor")(20);
        reader_ = dll_->Get<tdSimReader*(__stdcall*)(int32_t)>("tdSimPlugReader")(1234);
        unplug_ = dll_->Get<void(__stdcall*)(tdSimReader*)>("tdSimUnplugReader");
        setEventmode_ = dll_->Get<int32_t(__stdcall*)(int32_t, int32_t, int32_t, KeyEventCallback, EventEndCallback)>(
            "tdUSBSetEventmode");
        DeviceListEntry entry{};
        if (dll_->Get<NoArguments>("tdUSBScanDevices")() != TD_OK ||
            dll_->Get<int32_t(__stdcall*)(DeviceListEntry*, int32_t)>("tdUSBGetDeviceListIndex")(&entry, 0) != TD_OK ||
            dll_->Get<int32_t(__stdcall*)(int32_t)>("tdUSBConnectToDevice")(entry.deviceId) != TD_OK) {
            return;
        }
        deviceId_ = entry.deviceId;
        watching_ = setEventmode_(deviceId_, 1, 1, &OnKey, &OnEnd) == TD_OK;
    }
    ~WatchedReader() { delete dll_; }

    bool watching() const { return watching_; }
    int32_t SwitchOff() { return setEventmode_(deviceId_, 0, 0, nullptr, nullptr); }
    // The host lets go of the DLL; its functions stay valid only while
    // something else keeps it loaded.
    void Unload() {
        delete dll_;
        dll_ = nullptr;
    }
    void UnplugReader() { unplug_(reader_); }

  private:
    LoadedDll* dll_;
    tdSimReader* reader_ = nullptr;
    void(__stdcall* unplug_)(tdSimReader*) = nullptr;
    int32_t(__stdcall* setEventmode_)(int32_t, int32_t, int32_t, KeyEventCallback, EventEndCallback) = nullptr;
    int32_t deviceId_ = -1;
    bool watching_ = false;
};

class Unload : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(copy_.copied());
        g_watchEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override { CloseHandle(g_watchEnded); }

    bool Loaded() const { return GetModuleHandleA(copy_.path().c_str()) != nullptr; }

    PrivateCopy copy_{"TallidorUSBSim.dll"};
};

TEST_F(Unload, EventThreadKeepsTheDllLoadedUntilItEnds) {
    WatchedReader watched(copy_.path());
    ASSERT_TRUE(watched.watching());
    watched.Unload();
    EXPECT_TRUE(Loaded()) << "unloaded under a running event thread";

    // The reader goes: the thread ends its watch and leaves, and the DLL
    // goes with it.
    watched.UnplugReader();
    ASSERT_EQ(WaitForSingleObject(g_watchEnded, 20000), WAIT_OBJECT_0);
    for (int i = 0; i < 2000 && Loaded(); ++i) ::Sleep(10);
    EXPECT_FALSE(Loaded());
}

TEST_F(Unload, AfterEventModeIsOffTheDllGoesAtOnce) {
    WatchedReader watched(copy_.path());
    ASSERT_TRUE(watched.watching());
    // Switching off waits for the thread, which takes its hold with it.
    EXPECT_EQ(watched.SwitchOff(), TD_OK);
    watched.Unload();
    EXPECT_FALSE(Loaded());
}

TEST_F(Unload, ProcessEndsWhileAnEventThreadWatches) {
    char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, sizeof program);
    std::string command = std::string("\"") + program + "\" " + kExitWhileWatchingSwitch + " \"" + copy_.path() + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    const DWORD waited = WaitForSingleObject(process.hProcess, 30000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the process did not end";
    EXPECT_EQ(code, 0u);
}

}  // namespace

int RunExitWhileWatching(int argc, char** argv) {
    if (argc < 3) return 2;
    g_watchEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WatchedReader* watched = new WatchedReader(argv[2]);  // never unloaded
    if (!watched->watching()) return 3;
    ExitProcess(0);
}
