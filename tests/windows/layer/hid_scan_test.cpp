// The HID layer on the system's own HID devices (under wine: its virtual
// mouse and keyboard, none of them a reader).
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "platform/device_io.h"
#include "platform/win32/win32_device.h"

namespace {

using namespace td::platform;

bool UnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

// The system's HID interfaces. In a wine session that has just started,
// wine's bus driver may still be bringing its devices up: an empty list is
// asked for again for a while (generously: a loaded machine is slow).
std::vector<InterfaceInfo> SystemInterfaces() {
    std::vector<InterfaceInfo> interfaces;
    for (int attempt = 0; attempt < 300 && interfaces.empty(); ++attempt) {
        if (attempt > 0) ::Sleep(100);
        EXPECT_TRUE(EnumerateHidInterfaces(interfaces));
    }
    return interfaces;
}

class SystemHidDevices : public ::testing::Test {
  protected:
    // wine always has HID devices, its virtual mouse and keyboard: without
    // them the wine session is broken, which must not pass for a system
    // that has none.
    void SetUp() override {
        interfaces_ = SystemInterfaces();
        if (!interfaces_.empty()) return;
        if (UnderWine()) FAIL() << "wine shows none of its HID devices (mouse, keyboard)";
        GTEST_SKIP() << "this system shows no HID device";
    }

    std::vector<InterfaceInfo> interfaces_;
};

TEST_F(SystemHidDevices, AreOpenedAndDescribedLikeReaders) {
    int described = 0;
    for (const InterfaceInfo& info : interfaces_) {
        SCOPED_TRACE(info.path);
        EXPECT_FALSE(info.path.empty());
        Device* device = OpenDevice(info.path, Access::ReadWrite);
        if (device == nullptr) continue;  // the system keeps some devices to itself
        HidAttributes attributes;
        EXPECT_TRUE(GetAttributes(device, attributes));
        EXPECT_TRUE(DeviceStillAnswers(device->file));
        int32_t inputLength = -1, outputLength = -1;
        EXPECT_TRUE(GetReportLengths(device, inputLength, outputLength));
        EXPECT_GE(inputLength, 0);
        EXPECT_GE(outputLength, 0);
        std::u16string product;
        if (GetProductString(device, product, 128)) {
            ASSERT_FALSE(product.empty());
            EXPECT_EQ(product.back(), u'\0');
            EXPECT_LE(product.size(), 64u);
        }
        CloseDevice(device);
        ++described;
    }
    EXPECT_GT(described, 0) << "no HID device could be opened";
}

// Enumeration reads each interface's IDs through a handle that takes no
// access, so discovery opens no device that is not a reader's; they are the
// IDs an open device gives.
TEST_F(SystemHidDevices, EnumerationGivesTheirIdsWithoutTakingThem) {
    int compared = 0;
    for (const InterfaceInfo& info : interfaces_) {
        SCOPED_TRACE(info.path);
        ASSERT_TRUE(info.attributes) << "the IDs could not be read without opening the device";
        Device* device = OpenDevice(info.path, Access::ReadWrite);
        if (device == nullptr) continue;
        HidAttributes opened;
        EXPECT_TRUE(GetAttributes(device, opened));
        CloseDevice(device);
        EXPECT_EQ(info.attributes->vendorId, opened.vendorId);
        EXPECT_EQ(info.attributes->productId, opened.productId);
        EXPECT_EQ(info.attributes->versionNumber, opened.versionNumber);
        ++compared;
    }
    EXPECT_GT(compared, 0) << "no HID device could be opened";
}

TEST_F(SystemHidDevices, AnOpenDeviceCannotBeOpenedAgain) {
    if (UnderWine()) GTEST_SKIP() << "wine does not enforce the sharing mode of device files";
    for (const InterfaceInfo& info : interfaces_) {
        Device* device = OpenDevice(info.path, Access::ReadWrite);
        if (device == nullptr) continue;
        EXPECT_EQ(OpenDevice(info.path, Access::ReadOnly), nullptr) << info.path;
        CloseDevice(device);
        // Free again once closed.
        device = OpenDevice(info.path, Access::ReadOnly);
        EXPECT_NE(device, nullptr) << info.path;
        CloseDevice(device);
        return;
    }
    GTEST_SKIP() << "no HID device to open";
}

}  // namespace
