// The registry's queries and settings, seen through the exported functions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim_fixture.h"

namespace {

// Drives the exported functions against simulated readers and checks their result codes, the
// entries they write and the last error they leave. Tests that need devices first call
// PlugAndScan, then query by device ID or by list index, two numberings that run in opposite
// directions. Each test relies on starting with an empty registry, so the first reader it scans
// gets ID 0. Where a failure's last error is checked, it is read straight after the failing call,
// before another export can replace it.
class RegistryTest : public SimTest {
  protected:
    // Plugs readers with serial numbers 1..count and scans; their IDs are
    // 0..count-1, newest first in the list.
    std::vector<tdSimReader*> PlugAndScan(int count) {
        std::vector<tdSimReader*> readers;
        // readers[k] has serial number k + 1 and gets ID k, so readers[1] is serial number 2 with
        // ID 1; the tests that unplug readers count on this.
        for (int i = 1; i <= count; ++i) readers.push_back(PlugReader(i));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(tdUSBScanDevices(), TD_OK);
        return readers;
    }
};

TEST_F(RegistryTest, EmptyRegistryAnswers) {
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 0);
    EXPECT_EQ(tdUSBGetFreeDeviceID(), 0);
    EXPECT_EQ(tdUSBDoesDeviceExist(0), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBGetDeviceListIndex(nullptr, 0), TD_ERR_NO_DEVICE);  // before the null check
    DeviceListEntry entry;
    // A non-zero pattern shows whether a call wrote at all; in an entry of zeros, clearing would
    // go unnoticed.
    std::memset(&entry, 0xAA, sizeof entry);
    EXPECT_EQ(tdUSBGetDeviceList(&entry, 0), TD_OK);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&entry)[0], 0xAA) << "capacity 0 writes nothing";
    // Capacity 0 does not excuse a null pointer, though nothing would be written through it.
    EXPECT_EQ(tdUSBGetDeviceList(nullptr, 0), TD_ERR_NULL_POINTER);
}

TEST_F(RegistryTest, DeviceListFillsSlotsZeroesTheRestAndLeavesFillersAlone) {
    PlugAndScan(3);
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 3);
    DeviceListEntry entries[5];
    // Two slots cannot hold three devices, and the call reports this as an error instead of
    // returning a shortened list as a success.
    EXPECT_EQ(tdUSBGetDeviceList(entries, 2), TD_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_BUFFER_TOO_SMALL);

    // Filled only after the failed call, so the checks below judge the second call alone.
    std::memset(entries, 0xAA, sizeof entries);
    ASSERT_EQ(tdUSBGetDeviceList(entries, 5), TD_OK);
    // Newest first: the reader found last has the highest ID.
    const char* serials[] = {"3", "2", "1"};
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_STREQ(entries[slot].serialNumber, serials[slot]);
        // Slot 0 holds ID 2 and slot 2 holds ID 0; the serial number is one more than the ID in
        // each slot.
        EXPECT_EQ(entries[slot].deviceId, 2 - slot);
        EXPECT_EQ(entries[slot].connectionState, TD_STATE_CLOSED);
        EXPECT_EQ(entries[slot].vendorId, 0x04D8);
        EXPECT_EQ(entries[slot].productId, 0xFE2B);
        EXPECT_EQ(entries[slot].reserved, 0);
        EXPECT_EQ(entries[slot].reservedText[0], 0);
        // The filler bytes of a used slot keep the caller's pattern, unlike with tdUSBGetDevice,
        // which clears the whole entry.
        EXPECT_EQ(entries[slot].filler1[0], 0xAA);
        EXPECT_EQ(entries[slot].filler1[1], 0xAA);
        EXPECT_EQ(entries[slot].filler2[0], 0xAA);
        EXPECT_EQ(entries[slot].filler2[1], 0xAA);
    }
    // Compared over the full size of the entry, so the fillers of unused slots must be zero too,
    // although those of used slots are left alone.
    const std::vector<uint8_t> zero(sizeof(DeviceListEntry), 0);
    for (int slot = 3; slot < 5; ++slot) {
        EXPECT_EQ(std::memcmp(&entries[slot], zero.data(), zero.size()), 0) << slot;
    }
}

TEST_F(RegistryTest, ListIndexRules) {
    PlugAndScan(3);
    DeviceListEntry entry;
    std::memset(&entry, 0xAA, sizeof entry);
    ASSERT_EQ(tdUSBGetDeviceListIndex(&entry, 0), TD_OK);
    EXPECT_EQ(entry.deviceId, 2);  // the reader found last
    EXPECT_EQ(entry.filler2[0], 0xAA);
    ASSERT_EQ(tdUSBGetDeviceListIndex(&entry, 2), TD_OK);
    EXPECT_EQ(entry.deviceId, 0);
    // With three devices the valid indexes are 0 to 2: 3 is the first one past the end, and the
    // negative values test the lower bound.
    for (int32_t index : {3, 4, -1, INT32_MIN}) {
        EXPECT_EQ(tdUSBGetDeviceListIndex(&entry, index), TD_ERR_INDEX_OUT_OF_RANGE) << index;
    }
    // The same arguments give TD_ERR_NO_DEVICE on an empty registry; the null pointer is reported
    // here because there is a device at index 0.
    EXPECT_EQ(tdUSBGetDeviceListIndex(nullptr, 0), TD_ERR_NULL_POINTER);
}

TEST_F(RegistryTest, GetDeviceChecksTheIdBeforeThePointerAndClearsTheEntry) {
    PlugAndScan(1);
    DeviceListEntry entry;
    std::memset(&entry, 0xAA, sizeof entry);
    EXPECT_EQ(tdUSBGetDevice(5, &entry), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&entry)[0], 0xAA) << "an unknown ID leaves the entry untouched";
    EXPECT_EQ(tdUSBGetDevice(0, nullptr), TD_ERR_NULL_POINTER);
    ASSERT_EQ(tdUSBGetDevice(0, &entry), TD_OK);
    EXPECT_STREQ(entry.serialNumber, "1");
    EXPECT_EQ(entry.filler1[0], 0) << "the whole entry is cleared first";
    EXPECT_EQ(entry.filler2[1], 0);
    EXPECT_EQ(entry.deviceId, 0);
    EXPECT_NE(entry.productString[0], 0) << "the product string as UTF-16";
    // The null pointer call above failed, so this also shows that a successful call resets the
    // last error.
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
}

// In the lists tried here the answer is the highest ID plus one while ID 0 is present, and 0 once
// it is gone, even if other IDs remain.
TEST_F(RegistryTest, FreeDeviceIdFollowsTheListOrder) {
    auto readers = PlugAndScan(4);  // IDs 0..3, list order 3, 2, 1, 0
    EXPECT_EQ(tdUSBGetFreeDeviceID(), 4);
    tdSimUnplugReader(readers[1]);  // ID 1
    tdUSBScanDevices();
    EXPECT_EQ(tdUSBGetFreeDeviceID(), 4) << "list 3, 2, 0 still gives 4";
    tdSimUnplugReader(readers[2]);  // ID 2
    tdUSBScanDevices();
    EXPECT_EQ(tdUSBGetFreeDeviceID(), 4) << "list 3, 0";
    tdSimUnplugReader(readers[0]);  // ID 0
    tdUSBScanDevices();
    // Only ID 3 is left, yet the answer is 0 and not 4.
    EXPECT_EQ(tdUSBGetFreeDeviceID(), 0) << "a list without ID 0";
}

TEST_F(RegistryTest, FreeDeviceIdAfterTheMiddleReaderWent) {
    auto readers = PlugAndScan(3);  // list order 2, 1, 0
    EXPECT_EQ(tdUSBGetFreeDeviceID(), 3);
    tdSimUnplugReader(readers[1]);
    tdUSBScanDevices();
    // The list is now 2, 0: ID 1 is free, but the answer is 2 + 1 = 3.
    EXPECT_EQ(tdUSBGetFreeDeviceID(), 3) << "not the smallest free ID";
    // A new reader gets that ID and goes to the head of the list.
    PlugReader(77);
    tdUSBScanDevices();
    DeviceListEntry head{};
    ASSERT_EQ(tdUSBGetDeviceListIndex(&head, 0), TD_OK);
    EXPECT_EQ(head.deviceId, 3);
    EXPECT_STREQ(head.serialNumber, "77");
}

// Does nothing; the tests only need a callback that is not null.
void TD_CALL CountingMonitor(const uint8_t*, int32_t, int32_t) {}

TEST_F(RegistryTest, MonitoringNeedsAKnownIdButNoConnection) {
    EXPECT_EQ(tdUSBEnableMonitoring(3, &CountingMonitor), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBDisableMonitoring(3), TD_ERR_DEVICE_NOT_FOUND);
    PlugAndScan(1);
    EXPECT_EQ(tdUSBEnableMonitoring(0, &CountingMonitor), TD_OK);
    // A null callback is accepted for a known ID, even right after a real one was set.
    EXPECT_EQ(tdUSBEnableMonitoring(0, nullptr), TD_OK);
    EXPECT_EQ(tdUSBDisableMonitoring(0), TD_OK);
}

TEST_F(RegistryTest, DebugModeNeedsAKnownIdOnly) {
    EXPECT_EQ(tdUSBSetDebugMode(0, 1), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_DEVICE_NOT_FOUND);
    PlugAndScan(1);
    // Values other than 0 and 1 are accepted as well, and no connection is opened first. Mode 0
    // comes last, so debug mode is not left at another value.
    for (int32_t mode : {2, -1, 0}) EXPECT_EQ(tdUSBSetDebugMode(0, mode), TD_OK) << mode;
}

TEST_F(RegistryTest, DeviceOperationsNeedAKnownIdAndAnOpenConnection) {
    PlugAndScan(1);
    KeyIdentity identity{};
    char text[64];
    uint8_t data[64] = {};
    const uint8_t address[3] = {};
    // One signature for every export: each lambda passes on the arguments its function needs and
    // ignores the rest. The lambdas capture nothing, which is what lets them convert to plain
    // function pointers.
    struct Case {
        const char* name;
        int32_t (*call)(int32_t id, KeyIdentity*, char*, uint8_t*, const uint8_t*);
    };
    // The lengths passed stay within the 64-byte buffers above, so a call that wrongly got past
    // the checks would still have room for what it was told to read or write.
    const Case cases[] = {
        {"GetKeyID", [](int32_t id, KeyIdentity* k, char*, uint8_t*, const uint8_t*) { return tdUSBGetKeyID(id, k); }},
        {"GetKeyPageSize",
         [](int32_t id, KeyIdentity*, char*, uint8_t*, const uint8_t*) { return tdUSBGetKeyPageSize(id); }},
        {"GetNrOfPages",
         [](int32_t id, KeyIdentity*, char*, uint8_t*, const uint8_t*) { return tdUSBGetNrOfPages(id); }},
        {"ReadPageFromKey", [](int32_t id, KeyIdentity*, char*, uint8_t* d,
                               const uint8_t*) { return tdUSBReadPageFromKey(id, 0, d, 64); }},
        {"WritePagesToKey", [](int32_t id, KeyIdentity*, char*, uint8_t* d,
                               const uint8_t*) { return tdUSBWritePagesToKey(id, 1, d, 32); }},
        {"SetEventmode", [](int32_t id, KeyIdentity*, char*, uint8_t*,
                            const uint8_t*) { return tdUSBSetEventmode(id, 1, 0, nullptr, nullptr); }},
        {"SetLED", [](int32_t id, KeyIdentity*, char*, uint8_t*, const uint8_t*) { return tdUSBSetLED(id, 3); }},
        {"SetSettingmode",
         [](int32_t id, KeyIdentity*, char*, uint8_t*, const uint8_t*) { return tdUSBSetSettingmode(id, 1); }},
        {"DeactivateTimeout",
         [](int32_t id, KeyIdentity*, char*, uint8_t*, const uint8_t*) { return tdUSBDeactivateTimeout(id); }},
        {"GetFirmwareVersion", [](int32_t id, KeyIdentity*, char* t, uint8_t*,
                                  const uint8_t*) { return tdUSBGetFirmwareVersion(id, t, 64); }},
        {"GetSerialNumber",
         [](int32_t id, KeyIdentity*, char* t, uint8_t*, const uint8_t*) { return tdUSBGetSerialNumber(id, t, 64); }},
        {"ReadDataFromEEPROM", [](int32_t id, KeyIdentity*, char*, uint8_t* d,
                                  const uint8_t*) { return tdUSBReadDataFromEEPROM(id, d, 64); }},
        {"WriteDataToEEPROM",
         [](int32_t id, KeyIdentity*, char*, uint8_t* d, const uint8_t*) { return tdUSBWriteDataToEEPROM(id, d, 64); }},
        {"DeleteEEPROM",
         [](int32_t id, KeyIdentity*, char*, uint8_t*, const uint8_t*) { return tdUSBDeleteEEPROM(id, "x"); }},
        {"ReadBootLoaderVersion", [](int32_t id, KeyIdentity*, char* t, uint8_t*,
                                     const uint8_t*) { return tdUSBReadBootLoaderVersion(id, t, 64); }},
        {"SetSoftwareUpdateFlag",
         [](int32_t id, KeyIdentity*, char*, uint8_t*, const uint8_t*) { return tdUSBSetSoftwareUpdateFlag(id); }},
        {"ResetTallidor",
         [](int32_t id, KeyIdentity*, char*, uint8_t*, const uint8_t*) { return tdUSBResetTallidor(id); }},
        {"DeleteProgramMemory",
         [](int32_t id, KeyIdentity*, char*, uint8_t*, const uint8_t* a) { return tdUSBDeleteProgramMemory(id, a); }},
        {"WriteDataToProgramMemory", [](int32_t id, KeyIdentity*, char*, uint8_t* d,
                                        const uint8_t* a) { return tdUSBWriteDataToProgramMemory(id, a, d, 8); }},
        {"ReadDataFromProgramMemory", [](int32_t id, KeyIdentity*, char*, uint8_t* d,
                                         const uint8_t* a) { return tdUSBReadDataFromProgramMemory(id, a, d, 8); }},
    };
    for (const auto& c : cases) {
        // ID 9 is unknown, as the single reader has ID 0; that reader is registered but was never
        // connected, so it gives the other code.
        EXPECT_EQ(c.call(9, &identity, text, data, address), TD_ERR_DEVICE_NOT_FOUND) << c.name;
        EXPECT_EQ(tdUSBGetLastError(), TD_ERR_DEVICE_NOT_FOUND) << c.name;
        EXPECT_EQ(c.call(0, &identity, text, data, address), TD_ERR_NOT_CONNECTED) << c.name;
        // The expected last error alternates between the two codes, so a call that failed without
        // setting it would leave the previous call's code and be caught.
        EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NOT_CONNECTED) << c.name;
    }
}

}  // namespace
