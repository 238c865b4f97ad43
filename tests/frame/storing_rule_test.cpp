// Which exported functions store their result as the last error.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim_fixture.h"

namespace {

// How the last-error cell relates to a call's return value. Result: the cell holds the returned
// value, be it success or an error. Nothing: the cell keeps what it held before. Success: the cell
// holds TD_OK although the call returned something else.
enum class Stored { Result, Nothing, Success };

struct Case {
    const char* name;
    std::function<int32_t(int32_t id)> call;
    Stored stored;
};

class StoringRuleTest : public SimTest {
  protected:
    // Leaves TD_ERR_INDEX_OUT_OF_RANGE in the last-error cell, a code none
    // of the cases below gives.
    static void PresetSentinel() {
        DeviceListEntry entry;
        // Index 99 lies far beyond a list with one reader, so the call fails and stores the code;
        // the entry is not looked at.
        tdUSBGetDeviceListIndex(&entry, 99);
        ASSERT_EQ(tdUSBGetLastError(), TD_ERR_INDEX_OUT_OF_RANGE);
    }
};

// The cases share one connected reader and run in table order, so a case may depend on the state
// left by those before it. DisconnectFromDevice has to stay last, because the cases above it use
// the connection.
TEST_F(StoringRuleTest, EachExportStoresAsItsRuleSays) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(55, &reader);
    // The key query and the page cases need a key in place; without one they would not reach the
    // results their rules describe.
    tdSimReaderPlaceKey(reader, "23", "0000012345AB", "7E");
    // Static storage lets the lambdas in the table use these buffers without capturing them; the
    // device ID reaches them as a parameter.
    static uint8_t data[512];
    static char text[256];
    static DeviceListEntry entries[4];
    static const uint8_t address[3] = {0, 0, 0};
    // Several functions appear twice because their rule depends on the argument: GetErrorString
    // stores nothing at size 100 but stores its error at 99, while GetSerialNumber stores at size
    // 50 and not at 49. Error results count for Stored::Result too, as with the functions that are
    // not implemented.
    const Case cases[] = {
        {"GetLastError", [](int32_t) { return tdUSBGetLastError(); }, Stored::Nothing},
        {"GetErrorString", [](int32_t) { return tdUSBGetErrorString(-5, text, 100); }, Stored::Nothing},
        {"GetErrorString short", [](int32_t) { return tdUSBGetErrorString(-5, text, 99); }, Stored::Result},
        {"GetNumberOfDevices", [](int32_t) { return tdUSBGetNumberOfDevices(); }, Stored::Nothing},
        {"GetFreeDeviceID", [](int32_t) { return tdUSBGetFreeDeviceID(); }, Stored::Nothing},
        {"ScanDevices", [](int32_t) { return tdUSBScanDevices(); }, Stored::Result},
        {"DoesDeviceExist", [](int32_t i) { return tdUSBDoesDeviceExist(i); }, Stored::Result},
        {"GetDevice", [](int32_t i) { return tdUSBGetDevice(i, entries); }, Stored::Result},
        {"GetDeviceList", [](int32_t) { return tdUSBGetDeviceList(entries, 4); }, Stored::Result},
        {"GetDeviceListIndex", [](int32_t) { return tdUSBGetDeviceListIndex(entries, 0); }, Stored::Result},
        {"EnableMonitoring", [](int32_t i) { return tdUSBEnableMonitoring(i, nullptr); }, Stored::Result},
        {"DisableMonitoring", [](int32_t i) { return tdUSBDisableMonitoring(i); }, Stored::Result},
        {"SetDebugMode", [](int32_t i) { return tdUSBSetDebugMode(i, 0); }, Stored::Result},
        {"GetLibraryVersion", [](int32_t) { return tdUSBGetLibraryVersion(text, 16); }, Stored::Result},
        {"GetLibraryPath", [](int32_t) { return tdUSBGetLibraryPath(text, 256); }, Stored::Result},
        {"ConnectToDevice", [](int32_t i) { return tdUSBConnectToDevice(i); }, Stored::Result},
        {"GetKeyID",
         [](int32_t i) {
             KeyIdentity k;
             return tdUSBGetKeyID(i, &k);
         },
         Stored::Result},
        // A size or count is not a code; the key query inside stored its TD_OK.
        {"GetKeyPageSize", [](int32_t i) { return tdUSBGetKeyPageSize(i); }, Stored::Success},
        {"GetNrOfPages", [](int32_t i) { return tdUSBGetNrOfPages(i); }, Stored::Success},
        {"ReadPageFromKey", [](int32_t i) { return tdUSBReadPageFromKey(i, 1, data, 32); }, Stored::Result},
        // An illegal page is returned unstored; the frame had stored TD_OK.
        {"ReadPageFromKey page 16", [](int32_t i) { return tdUSBReadPageFromKey(i, 16, data, 32); }, Stored::Success},
        {"WritePagesToKey", [](int32_t i) { return tdUSBWritePagesToKey(i, 1, data, 32); }, Stored::Result},
        {"SetEventmode", [](int32_t i) { return tdUSBSetEventmode(i, 0, 0, nullptr, nullptr); }, Stored::Result},
        {"SetLED", [](int32_t i) { return tdUSBSetLED(i, TD_LED_RED); }, Stored::Result},
        {"SetSettingmode", [](int32_t i) { return tdUSBSetSettingmode(i, 1); }, Stored::Result},
        {"DeactivateTimeout", [](int32_t i) { return tdUSBDeactivateTimeout(i); }, Stored::Result},
        {"GetFirmwareVersion", [](int32_t i) { return tdUSBGetFirmwareVersion(i, text, 64); }, Stored::Result},
        {"GetFirmwareVersion size 10", [](int32_t i) { return tdUSBGetFirmwareVersion(i, text, 10); }, Stored::Nothing},
        {"GetSerialNumber", [](int32_t i) { return tdUSBGetSerialNumber(i, text, 50); }, Stored::Result},
        {"GetSerialNumber size 49", [](int32_t i) { return tdUSBGetSerialNumber(i, text, 49); }, Stored::Nothing},
        {"ReadDataFromEEPROM", [](int32_t i) { return tdUSBReadDataFromEEPROM(i, data, 64); }, Stored::Result},
        {"WriteDataToEEPROM size 63", [](int32_t i) { return tdUSBWriteDataToEEPROM(i, data, 63); }, Stored::Result},
        {"DeleteEEPROM null", [](int32_t i) { return tdUSBDeleteEEPROM(i, nullptr); }, Stored::Result},
        {"ReadBootLoaderVersion", [](int32_t i) { return tdUSBReadBootLoaderVersion(i, text, 2); }, Stored::Result},
        {"WriteDataToProgramMemory 17", [](int32_t i) { return tdUSBWriteDataToProgramMemory(i, address, data, 17); },
         Stored::Result},
        {"ReadDataFromProgramMemory 0", [](int32_t i) { return tdUSBReadDataFromProgramMemory(i, address, data, 0); },
         Stored::Result},
        {"SetSerialisation", [](int32_t i) { return tdUSBSetSerialisation(i); }, Stored::Result},
        {"ResetSerialisation", [](int32_t i) { return tdUSBResetSerialisation(i); }, Stored::Result},
        {"WriteRawData", [](int32_t i) { return tdUSBWriteRawData(i, 0, 0); }, Stored::Result},
        {"DisconnectFromDevice", [](int32_t i) { return tdUSBDisconnectFromDevice(i); }, Stored::Result},
    };
    for (const auto& c : cases) {
        // Set anew for each case, since the case before may have changed the cell.
        PresetSentinel();
        const int32_t before = tdUSBGetLastError();
        const int32_t result = c.call(id);
        // Read directly after the call, before another library call can store a code of its own.
        const int32_t after = tdUSBGetLastError();
        switch (c.stored) {
            case Stored::Result:
                EXPECT_EQ(after, result) << c.name;
                // If a case returned the sentinel's own code, the comparison above would hold even
                // with no store. A new case must therefore give a different result.
                EXPECT_NE(after, before) << c.name << ": the case must change the cell to show the store";
                break;
            case Stored::Nothing:
                // The result itself may be an error: a firmware version buffer of size 10 is
                // refused, yet the sentinel stays.
                EXPECT_EQ(after, before) << c.name << " returned " << result;
                break;
            case Stored::Success:
                EXPECT_EQ(after, TD_OK) << c.name << " returned " << result;
                // Together with the check above, this shows that the TD_OK came from an inner
                // step. Page 16, for example, returns an error while the cell holds the success of
                // the exchange before it.
                EXPECT_NE(result, TD_OK) << c.name;
                break;
        }
    }
}

}  // namespace
