// TallidorUSB.dll on wine's HID stack inside the real-kernel guest: the
// reader gadget unplugged and plugged again under a connection and under
// event mode, while the program runs. Runs under wine in the guest that
// run.sh boots; the guest's script sets it up and tells it where things are
// through the environment (Unix paths, reached through wine's drive Z:):
//   TD_GADGET_UDC_FILE  the reader gadget's UDC attribute in configfs
//   TD_GADGET_UDC       the controller it is bound to
//   TD_OTHER_GADGET     1 when this user may open the other gadget's node, so
//                       that wine shows it (root), 0 when not
// Each test starts and ends with the reader plugged in.
#include <gtest/gtest.h>

#include <windows.h>
// Kept after windows.h, which they need. mingw's HID headers declare their
// functions without C linkage.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "tallidor_usb.h"

namespace {

constexpr auto kSettleLimit = std::chrono::seconds(30);  // a guard against a hung guest, not a measure

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A Unix path as wine's drive Z: shows it.
std::string OnDriveZ(const std::string& unixPath) {
    std::string path = "Z:" + unixPath;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

template <typename Condition>
bool Eventually(Condition done) {
    const auto end = std::chrono::steady_clock::now() + kSettleLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The number of HID interfaces with these IDs ("vid_04d8&pid_fe2b") that
// wine's SetupAPI shows as present.
int InterfacesWithIds(const std::string& ids) {
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    const HDEVINFO set = SetupDiGetClassDevsA(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    SP_DEVICE_INTERFACE_DATA member{};
    member.cbSize = sizeof member;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, &member); ++index) {
        char buffer[512] = {};
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &member, detail, sizeof buffer, nullptr, nullptr)) continue;
        std::string path = detail->DevicePath;
        std::transform(path.begin(), path.end(), path.begin(), [](char c) { return char(std::tolower(c)); });
        count += path.find(ids) != std::string::npos;
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

int ReaderInterfaces() {
    return InterfacesWithIds("vid_04d8&pid_fe2b");
}

// Binding and unbinding the gadget is plugging and unplugging the reader.
bool SetUdc(const std::string& udc) {
    const HANDLE file =
        CreateFileA(OnDriveZ(Env("TD_GADGET_UDC_FILE")).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const std::string line = udc + "\n";
    DWORD written = 0;
    const bool done = WriteFile(file, line.data(), DWORD(line.size()), &written, nullptr) && written == line.size();
    CloseHandle(file);
    return done;
}

// Returns once wine has seen the reader go.
void Unplug() {
    ASSERT_TRUE(SetUdc(""));
    ASSERT_TRUE(Eventually([] { return ReaderInterfaces() == 0; })) << "wine never saw the reader go";
}

void Plug() {
    ASSERT_TRUE(SetUdc(Env("TD_GADGET_UDC")));
    ASSERT_TRUE(Eventually([] { return ReaderInterfaces() == 1; })) << "wine never saw the reader come back";
}

// Scans until the reader is entered (wine may show its interface before the
// device can be opened); its device ID, or -1.
int32_t ScanForTheReader() {
    DeviceListEntry entry{};
    const bool found = Eventually([&] {
        return tdUSBScanDevices() == TD_OK && tdUSBGetNumberOfDevices() == 1 &&
               tdUSBGetDeviceListIndex(&entry, 0) == TD_OK;
    });
    return found ? entry.deviceId : -1;
}

// How often the event thread reported the reader gone. (Key events are the
// part of the guest's tdusb watch.)
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    int ends = 0;
};
Events events;

void TD_CALL OnKey(int32_t, KeyIdentity*) {}

void TD_CALL OnEnd(int32_t) {
    std::lock_guard lock(events.mutex);
    ++events.ends;
    events.changed.notify_all();
}

class WineRealKernel : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard lock(events.mutex);
            events.ends = 0;
        }
        id_ = ScanForTheReader();
        ASSERT_GE(id_, 0) << "the reader is not there";
        ASSERT_EQ(tdUSBConnectToDevice(id_), TD_OK);
    }
    void TearDown() override { tdUSBDisconnectFromDevice(id_); }

    // After the reader came back: entered again, under the next free ID (its
    // old one, whose record is gone), and it works.
    void ExpectEnteredAgain() {
        const int32_t again = ScanForTheReader();
        ASSERT_GE(again, 0);
        ASSERT_EQ(tdUSBConnectToDevice(again), TD_OK);
        KeyIdentity key{};
        EXPECT_EQ(tdUSBGetKeyID(again, &key), TD_OK);
        EXPECT_EQ(tdUSBDisconnectFromDevice(again), TD_OK);
    }

    int32_t id_ = -1;
};

TEST_F(WineRealKernel, TheScanEntersTheReaderButNotTheOtherGadgetThatWineShows) {
    EXPECT_EQ(InterfacesWithIds("vid_04d8&pid_fe2c"), std::atoi(Env("TD_OTHER_GADGET").c_str()));
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 1);
    DeviceListEntry entry{};
    ASSERT_EQ(tdUSBGetDevice(id_, &entry), TD_OK);
    EXPECT_EQ(entry.productId, 0xFE2B);
    EXPECT_EQ(entry.connectionState, TD_STATE_OPEN);
}

TEST_F(WineRealKernel, UnpluggingAnIdleConnectionLosesItAndTheReaderIsEnteredAgainOnReturn) {
    ASSERT_NO_FATAL_FAILURE(Unplug());
    // The first exchange finds the reader gone, which loses the connection;
    // the next one finds it lost.
    EXPECT_EQ(tdUSBSetLED(id_, TD_LED_GREEN), TD_ERR_DEVICE_NOT_FOUND);
    DeviceListEntry entry{};
    ASSERT_EQ(tdUSBGetDevice(id_, &entry), TD_OK);
    EXPECT_EQ(entry.connectionState, TD_STATE_LOST);
    KeyIdentity key{};
    EXPECT_EQ(tdUSBGetKeyID(id_, &key), TD_ERR_NOT_CONNECTED);
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 0);

    ASSERT_NO_FATAL_FAILURE(Plug());
    ExpectEnteredAgain();
}

TEST_F(WineRealKernel, UnpluggingAWatchedReaderEndsTheWatchOnceAndRemovesTheReader) {
    ASSERT_EQ(tdUSBSetEventmode(id_, 1, 1, &OnKey, &OnEnd), TD_OK);
    ASSERT_NO_FATAL_FAILURE(Unplug());
    {
        std::unique_lock lock(events.mutex);
        ASSERT_TRUE(events.changed.wait_for(lock, kSettleLimit, [] { return events.ends > 0; }))
            << "the watch never ended";
    }
    EXPECT_TRUE(Eventually([] { return tdUSBGetNumberOfDevices() == 0; }));
    {
        std::lock_guard lock(events.mutex);
        EXPECT_EQ(events.ends, 1);
    }

    ASSERT_NO_FATAL_FAILURE(Plug());
    ExpectEnteredAgain();
}

}  // namespace
