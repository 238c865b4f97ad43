// Messages of the result codes and the last-error cell.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tallidor_usb.h"

namespace {

struct CodeText {
    int32_t code;
    const char* text;
};

// The last rows expect a fallback that carries the code in decimal, for negative, positive and
// extreme values alike. A code that gains a message of its own has to leave that group.
const CodeText kCodeTexts[] = {
    {TD_OK, "Success"},
    {TD_ERR_NO_DEVICE, "No device found"},
    {TD_ERR_CANNOT_CONNECT, "Cannot connect to device"},
    {TD_ERR_NOT_CONNECTED, "No open connection to the Tallidor"},
    {TD_ERR_WRONG_PAGE_SIZE, "Wrong page size"},
    {TD_ERR_BUFFER_TOO_SMALL, "The buffer is too small"},
    {TD_ERR_WRONG_PASSWORD, "Wrong password"},
    {TD_ERR_BUSY, "The device is busy"},
    {TD_ERR_DEVICE_NOT_FOUND, "Device not found"},
    {TD_ERR_UNKNOWN, "Unknown error"},
    {TD_ERR_ILLEGAL_DEVICE, "Illegal device"},
    {TD_ERR_WRONG_DATA_SIZE, "Wrong data size"},
    {TD_ERR_READ, "Read error"},
    {TD_ERR_TIMEOUT, "Operation timeout"},
    {TD_ERR_WRONG_PAGE_COUNT, "Wrong amount of pages"},
    {TD_ERR_WRONG_KEY_TYPE, "Wrong key type"},
    {TD_ERR_EVENT_MODE, "Tallidor is in event mode"},
    {TD_ERR_ILLEGAL_PAGE, "Illegal page"},
    {TD_ERR_WRITE, "Write error"},
    {TD_ERR_MULTIPLE_BOOTLOADERS, "More than one Tallidor in bootloader mode"},
    {TD_ERR_CORRUPT_DATA, "Corrupt data received"},
    {TD_ERR_NOT_IMPLEMENTED, "Function not (yet) implemented"},
    {TD_ERR_NO_KEY, "No key on Tallidor"},
    {TD_ERR_TOO_FEW_DATA, "Too few data (dataSize < pageCount * pageSize)"},
    {TD_ERR_INDEX_OUT_OF_RANGE, "The index is out of range"},
    {TD_ERR_ILLEGAL_COLOR, "Illegal color"},
    {TD_ERR_NULL_POINTER, "NULL pointer"},
    // Codes without a message of their own.
    {-2, "Unknown error code (-2)"},
    {-3, "Unknown error code (-3)"},
    {-9, "Unknown error code (-9)"},
    {1, "Unknown error code (1)"},
    {-30, "Unknown error code (-30)"},
    {INT32_MIN, "Unknown error code (-2147483648)"},
};

TEST(ErrorStrings, EveryCodeHasItsTextAndTheLastErrorStays) {
    for (const auto& [code, text] : kCodeTexts) {
        // Seeded again in each round, so the check at the end of a round rests on this call and
        // not on an earlier one. The device list must not hold ID 12345.
        tdUSBDoesDeviceExist(12345);  // stores TD_ERR_DEVICE_NOT_FOUND
        char buffer[100];
        // The filler makes a write behind the terminator visible: for "Success" the terminator is
        // at index 7, and index 8 must still be 'x'. In a zeroed buffer, zero padding would go
        // unnoticed.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(tdUSBGetErrorString(code, buffer, sizeof buffer), TD_OK) << code;
        EXPECT_STREQ(buffer, text) << code;
        // The bytes behind the terminator are left as they were.
        EXPECT_EQ(buffer[std::strlen(text) + 1], 'x') << code;
        // A successful lookup does not store its own TD_OK, so a caller can fetch the text of the
        // last error and still read that error afterwards.
        EXPECT_EQ(tdUSBGetLastError(), TD_ERR_DEVICE_NOT_FOUND) << code;
    }
}

// Unlike a successful lookup, a refused one is stored. The row with a null pointer and size 0
// breaks both rules and so shows which is checked first; size 99 is one byte less than the test
// above passes with success.
TEST(ErrorStrings, BufferChecksComeInOrderAndAreStored) {
    char buffer[100] = {};
    struct Case {
        char* text;
        int32_t size;
        int32_t expected;
    };
    const Case cases[] = {
        {nullptr, 100, TD_ERR_NULL_POINTER},   {nullptr, 0, TD_ERR_NULL_POINTER},  // the null check comes first
        {buffer, 99, TD_ERR_BUFFER_TOO_SMALL}, {buffer, 0, TD_ERR_BUFFER_TOO_SMALL},
        {buffer, -1, TD_ERR_BUFFER_TOO_SMALL}, {buffer, INT32_MIN, TD_ERR_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(tdUSBGetErrorString(TD_ERR_TIMEOUT, c.text, c.size), c.expected) << c.size;
        EXPECT_EQ(tdUSBGetLastError(), c.expected) << c.size;
        EXPECT_EQ(buffer[0], 'x') << "nothing may be written on a failed check";
    }
}

// The load leaving TD_OK is seen by the lifecycle suite, in fresh processes.
TEST(LastError, KeepsTheLastStoredCode) {
    // Needs a run with no reader plugged in: the scan then succeeds with an empty list and leaves
    // TD_OK in the cell as a known start.
    EXPECT_EQ(tdUSBScanDevices(), TD_OK);
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 0);
    // ID 7 is not listed, as the lookup further down shows, so this code tells that the pointer is
    // checked before the device.
    EXPECT_EQ(tdUSBGetKeyID(7, nullptr), TD_ERR_NULL_POINTER);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NULL_POINTER);
    // Counts and IDs are not codes and are not stored.
    tdUSBGetNumberOfDevices();
    tdUSBGetFreeDeviceID();
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NULL_POINTER);
    EXPECT_EQ(tdUSBDoesDeviceExist(7), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_DEVICE_NOT_FOUND);
}

// No reader is set up, yet the answer is the not-implemented code and not a missing device.
TEST(NotImplemented, StubsAnswerWithAnyArgument) {
    for (int32_t argument : {0, -1, 99999}) {
        EXPECT_EQ(tdUSBSetSerialisation(argument), TD_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(tdUSBResetSerialisation(argument), TD_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(tdUSBWriteRawData(argument, argument, argument), TD_ERR_NOT_IMPLEMENTED);
    }
}

}  // namespace
