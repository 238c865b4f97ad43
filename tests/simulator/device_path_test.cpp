// tdSimDevicePath: the text belongs to the device's handle and stays readable
// until the handle is released, whatever else lets go of the device first.
#include <string>

#include "sim_fixture.h"

namespace {

class DevicePath : public SimTest {};

TEST_F(DevicePath, TextOfAnUnpluggedDeviceStaysUntilItsRelease) {
    tdSimDevice* device = PlugDevice(0x1234, 0x5678);
    const char* path = tdSimDevicePath(device);
    ASSERT_NE(path, nullptr);
    const std::string copy = path;
    tdSimUnplugDevice(device);
    tdUSBScanDevices();
    EXPECT_EQ(std::string(path), copy);
    EXPECT_EQ(tdSimDevicePath(device), path);
}

// The library holds the reader's device open; the reader then re-enumerates
// and the next scan closes the library's handle, so the bus's entry is the
// device's last owner.
TEST_F(DevicePath, TextOfAReadersReplacedDeviceStaysAfterTheLibraryLetsGo) {
    tdSimReader* reader = PlugReader(4711);
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    ASSERT_EQ(tdUSBGetNumberOfDevices(), 1);
    tdSimDevice* old = tdSimReaderDevice(reader);
    const char* path = tdSimDevicePath(old);
    ASSERT_NE(path, nullptr);
    const std::string copy = path;

    tdSimReaderEnterBootloader(reader);
    tdSimDevice* fresh = tdSimReaderDevice(reader);
    ASSERT_NE(fresh, old);
    tdUSBScanDevices();
    tdSimUnplugReader(reader);
    tdUSBScanDevices();

    EXPECT_EQ(std::string(path), copy);
    EXPECT_EQ(tdSimDevicePath(old), path);
    ASSERT_NE(tdSimDevicePath(fresh), nullptr);
    EXPECT_NE(std::string(tdSimDevicePath(fresh)), copy);
}

TEST_F(DevicePath, NoTextForANullOrReleasedDevice) {
    EXPECT_EQ(tdSimDevicePath(nullptr), nullptr);
    tdSimDeviceInfo info{0x1234, 0x5678, 0x0100, 65, 65, nullptr, nullptr, nullptr};
    tdSimDevice* device = tdSimPlugDevice(&info, nullptr, nullptr);
    ASSERT_NE(device, nullptr);
    tdSimReleaseDevice(device);
    EXPECT_EQ(tdSimDevicePath(device), nullptr);
}

}  // namespace
