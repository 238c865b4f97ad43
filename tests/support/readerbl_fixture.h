// Helpers for the tests of reader settings, reader EEPROM and firmware
// maintenance: tables of argument checks, and the reports a reader received.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "tallidor_usb.h"
#include "tallidor_usb_sim.h"

class ReaderOperationTest : public SimTest {
  protected:
    // A device ID that no record carries.
    static constexpr int32_t kUnknownId = 4711;

    // One call with bad arguments or on a reader it cannot use.
    struct RefusedCall {
        std::string name;
        std::function<int32_t()> call;
        int32_t expected;
        bool stored = true;  // whether the code becomes the last error
    };

    // Runs each call and checks its code, the last error and that the reader
    // received nothing.
    void ExpectRefused(tdSimReader* reader, const std::vector<RefusedCall>& calls) {
        for (const auto& refused : calls) {
            SCOPED_TRACE(refused.name);
            const int32_t before = StoreMarkerError();
            tdSimReaderClearLog(reader);
            EXPECT_EQ(refused.call(), refused.expected);
            EXPECT_EQ(tdUSBGetLastError(), refused.stored ? refused.expected : before);
            EXPECT_EQ(tdSimReaderOutputReportCount(reader), 0) << "nothing may be sent";
        }
    }

    // Stores a code no operation under test gives, and returns it. Needs at
    // least one registered device.
    static int32_t StoreMarkerError() {
        DeviceListEntry entry{};
        const int32_t marker = tdUSBGetDeviceListIndex(&entry, -1);
        EXPECT_EQ(marker, TD_ERR_INDEX_OUT_OF_RANGE);
        return marker;
    }

    // A reader that is registered but not connected; returns its device ID.
    int32_t ClosedReader(int32_t serialNumber, tdSimReader** reader = nullptr) {
        const int32_t id = ConnectedReader(serialNumber, reader);
        EXPECT_EQ(tdUSBDisconnectFromDevice(id), TD_OK);
        return id;
    }

    static std::vector<std::vector<uint8_t>> OutputReports(tdSimReader* reader) {
        std::vector<std::vector<uint8_t>> reports;
        const int32_t count = tdSimReaderOutputReportCount(reader);
        for (int32_t i = 0; i < count; ++i) {
            std::vector<uint8_t> report(65);
            const int32_t length = tdSimReaderOutputReport(reader, i, report.data(), 65);
            report.resize(static_cast<size_t>(length > 0 ? length : 0));
            reports.push_back(std::move(report));
        }
        return reports;
    }

    static ConnectionState StateOf(int32_t deviceId) {
        DeviceListEntry entry{};
        EXPECT_EQ(tdUSBGetDevice(deviceId, &entry), TD_OK);
        return entry.connectionState;
    }
};
