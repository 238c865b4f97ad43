// Loading and unloading the DLLs as a host does: the entry point's work, a
// scan of the system's own HID devices, and an unload while an event thread
// still watches a reader.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "dll_files.h"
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

// The simulator DLL's functions, resolved by name from a loaded copy.
struct SimDll {
    explicit SimDll(const LoadedDll& dll)
        : setTimeDivisor(dll.Get<decltype(setTimeDivisor)>("tdSimSetTimeDivisor")),
          plugReader(dll.Get<decltype(plugReader)>("tdSimPlugReader")),
          unplugReader(dll.Get<decltype(unplugReader)>("tdSimUnplugReader")),
          scan(dll.Get<decltype(scan)>("tdUSBScanDevices")),
          entryAt(dll.Get<decltype(entryAt)>("tdUSBGetDeviceListIndex")),
          connect(dll.Get<decltype(connect)>("tdUSBConnectToDevice")),
          setEventmode(dll.Get<decltype(setEventmode)>("tdUSBSetEventmode")) {}

    void(__stdcall* setTimeDivisor)(int32_t);
    tdSimReader*(__stdcall* plugReader)(int32_t);
    void(__stdcall* unplugReader)(tdSimReader*);
    int32_t(__stdcall* scan)();
    int32_t(__stdcall* entryAt)(DeviceListEntry*, int32_t);
    int32_t(__stdcall* connect)(int32_t);
    int32_t(__stdcall* setEventmode)(int32_t, int32_t, int32_t, KeyEventCallback, EventEndCallback);
};

HANDLE g_watchEnded = nullptr;
void __stdcall OnKey(int32_t, KeyIdentity*) {}
void __stdcall OnEnd(int32_t) { SetEvent(g_watchEnded); }

TEST(Unload, EventThreadKeepsTheDllLoadedUntilItEnds) {
    PrivateCopy copy("TallidorUSBSim.dll");
    ASSERT_TRUE(copy.copied());
    auto* dll = new LoadedDll(copy.path());
    const HMODULE module = dll->module();
    ASSERT_NE(module, nullptr);
    const SimDll sim(*dll);
    sim.setTimeDivisor(20);
    tdSimReader* reader = sim.plugReader(1234);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(sim.scan(), TD_OK);
    DeviceListEntry entry{};
    ASSERT_EQ(sim.entryAt(&entry, 0), TD_OK);
    ASSERT_EQ(sim.connect(entry.deviceId), TD_OK);
    g_watchEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(sim.setEventmode(entry.deviceId, 1, 1, &OnKey, &OnEnd), TD_OK);

    // The host lets go while the event thread runs: the thread keeps the DLL.
    delete dll;
    EXPECT_EQ(GetModuleHandleA(copy.path().c_str()), module);

    // The reader goes: the thread ends its watch, leaves, and the DLL goes
    // with it.
    sim.unplugReader(reader);
    ASSERT_EQ(WaitForSingleObject(g_watchEnded, 20000), WAIT_OBJECT_0);
    for (int i = 0; i < 2000 && GetModuleHandleA(copy.path().c_str()) != nullptr; ++i) ::Sleep(10);
    EXPECT_EQ(GetModuleHandleA(copy.path().c_str()), nullptr);
    CloseHandle(g_watchEnded);
}

}  // namespace
