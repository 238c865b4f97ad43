// A fixture for behaviour tests on the simulated bus: plugs readers and other
// devices, and leaves the bus and the registry empty afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tallidor_usb.h"
#include "tallidor_usb_sim.h"

class SimTest : public ::testing::Test {
  protected:
    // Library time-outs last 1/kTimeDivisor of their real length.
    static constexpr int32_t kTimeDivisor = 20;

    void SetUp() override { tdSimSetTimeDivisor(kTimeDivisor); }

    void TearDown() override {
        for (auto* reader : readers_) tdSimReleaseReader(reader);
        for (auto* device : devices_) tdSimReleaseDevice(device);
        readers_.clear();
        devices_.clear();
        tdUSBScanDevices();
        EXPECT_EQ(tdUSBGetNumberOfDevices(), 0) << "the registry must be empty after a test";
    }

    tdSimReader* PlugReader(int32_t serialNumber) {
        tdSimReader* reader = tdSimPlugReader(serialNumber);
        EXPECT_NE(reader, nullptr);
        readers_.push_back(reader);
        return reader;
    }

    // A HID device that is not necessarily a reader; answers nothing.
    tdSimDevice* PlugDevice(int32_t vendorId, int32_t productId, tdSimOutputHandler handler = nullptr,
                            void* context = nullptr) {
        tdSimDeviceInfo info{};
        info.vendorId = vendorId;
        info.productId = productId;
        info.versionNumber = 0x0100;
        info.inputReportLength = 65;
        info.outputReportLength = 65;
        info.friendlyName = "Simulated HID device";
        info.deviceDescription = "HID-compliant device";
        info.productString = "Simulated";
        tdSimDevice* device = tdSimPlugDevice(&info, handler ? handler : &IgnoreOutput, context);
        EXPECT_NE(device, nullptr);
        devices_.push_back(device);
        return device;
    }

    // The device ID of the registered reader with this serial number, or -1.
    static int32_t DeviceIdOf(int32_t serialNumber) {
        const std::string serial = std::to_string(serialNumber);
        std::vector<DeviceListEntry> entries(static_cast<size_t>(tdUSBGetNumberOfDevices()) + 1);
        if (tdUSBGetDeviceList(entries.data(), static_cast<int32_t>(entries.size())) != TD_OK) return -1;
        for (const auto& entry : entries) {
            if (serial == entry.serialNumber) return entry.deviceId;
        }
        return -1;
    }

    // Plugs a reader, scans and connects it; returns its device ID.
    int32_t ConnectedReader(int32_t serialNumber, tdSimReader** reader = nullptr) {
        tdSimReader* plugged = PlugReader(serialNumber);
        if (reader != nullptr) *reader = plugged;
        EXPECT_EQ(tdUSBScanDevices(), TD_OK);
        const int32_t id = DeviceIdOf(serialNumber);
        EXPECT_GE(id, 0) << "reader " << serialNumber << " not registered";
        EXPECT_EQ(tdUSBConnectToDevice(id), TD_OK);
        tdSimReaderClearLog(plugged);
        return id;
    }

    static std::vector<std::string> Commands(tdSimReader* reader) {
        std::vector<std::string> commands;
        const int32_t count = tdSimReaderCommandCount(reader);
        for (int32_t i = 0; i < count; ++i) {
            char text[512] = {};
            tdSimReaderCommandText(reader, i, text, sizeof text);
            commands.emplace_back(text);
        }
        return commands;
    }

  private:
    static void TD_CALL IgnoreOutput(void*, tdSimDevice*, const uint8_t*, int32_t) {}

    std::vector<tdSimReader*> readers_;
    std::vector<tdSimDevice*> devices_;
};
