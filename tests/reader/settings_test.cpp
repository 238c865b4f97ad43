// LED, configuration mode, time-out and firmware version, through the exported
// functions against the reader model and scripted devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "readerbl_fixture.h"
#include "scripted_device.h"

namespace {

// Drives the exported setters and the version query, and checks three things: the returned code,
// the last error and the commands that reached the device. Tests of normal behaviour use the
// reader model. Tests that hinge on exact reply text script a device, which has to exist before
// the scan so that it can be found and connected. Command logs accumulate across calls, so the
// loops over cases clear them before each call.
class SettingsTest : public ReaderOperationTest {};

// Most rows break two rules at once, so the returned code shows which check comes first. Colour 3
// on a closed reader yields the connection error, so the connection is checked before the colour.
// For the version query the order is null pointer, buffer size, device ID, connection.
TEST_F(SettingsTest, ChecksComeInTheirOrderAndSendNothing) {
    tdSimReader* reader = nullptr;
    const int32_t closed = ClosedReader(1, &reader);
    char version[64];
    char shortVersion[12];
    // A non-zero fill makes bytes the library cleared distinguishable from bytes it never touched.
    std::memset(shortVersion, 0x55, sizeof shortVersion);
    ExpectRefused(
        reader,
        {
            {"LED on an unknown ID", [&] { return tdUSBSetLED(kUnknownId, TD_LED_GREEN); }, TD_ERR_DEVICE_NOT_FOUND},
            {"illegal colour on a closed reader", [&] { return tdUSBSetLED(closed, 3); }, TD_ERR_NOT_CONNECTED},
            {"setting mode on an unknown ID", [&] { return tdUSBSetSettingmode(kUnknownId, 1); },
             TD_ERR_DEVICE_NOT_FOUND},
            {"setting mode on a closed reader", [&] { return tdUSBSetSettingmode(closed, 0); }, TD_ERR_NOT_CONNECTED},
            {"time-out on an unknown ID", [&] { return tdUSBDeactivateTimeout(kUnknownId); }, TD_ERR_DEVICE_NOT_FOUND},
            {"time-out on a closed reader", [&] { return tdUSBDeactivateTimeout(closed); }, TD_ERR_NOT_CONNECTED},
            {"null version before the device", [&] { return tdUSBGetFirmwareVersion(kUnknownId, nullptr, 5); },
             TD_ERR_NULL_POINTER},
            {"short version buffer before the device",
             [&] { return tdUSBGetFirmwareVersion(kUnknownId, shortVersion, 10); }, TD_ERR_BUFFER_TOO_SMALL, false},
            {"zero-size version buffer", [&] { return tdUSBGetFirmwareVersion(closed, version, 0); },
             TD_ERR_BUFFER_TOO_SMALL, false},
            {"version on an unknown ID", [&] { return tdUSBGetFirmwareVersion(kUnknownId, version, 11); },
             TD_ERR_DEVICE_NOT_FOUND},
        });
    // The short buffer got an empty string and nothing more.
    EXPECT_EQ(shortVersion[0], 0);
    // Bytes 1 to 9 lie within the claimed size of 10, and bytes 10 and 11 beyond it; all must keep
    // the fill.
    EXPECT_EQ(std::string(shortVersion + 1, 11), std::string(11, '\x55'));

    // Unlike the too-small case, an accepted size has the whole buffer cleared, so the caller's
    // old content is lost even though the call fails.
    std::memset(version, 0x55, sizeof version);
    EXPECT_EQ(tdUSBGetFirmwareVersion(closed, version, sizeof version), TD_ERR_NOT_CONNECTED);
    EXPECT_EQ(std::string(version, sizeof version), std::string(sizeof version, '\0'))
        << "the buffer is zeroed before the device check";
}

TEST_F(SettingsTest, EachColourHasItsCommandAndOthersAreRefused) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1, &reader);
    const struct {
        int32_t color;
        const char* command;  // null: nothing is sent
        int32_t expected;
    } cases[] = {
        {TD_LED_GREEN, "gon", TD_OK},       {TD_LED_RED, "ron", TD_OK},          {TD_LED_OFF, "off", TD_OK},
        {3, nullptr, TD_ERR_ILLEGAL_COLOR}, {-1, nullptr, TD_ERR_ILLEGAL_COLOR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.color);
        // Without this, commands from earlier colours would still be in the log and the checks
        // below would fail.
        tdSimReaderClearLog(reader);
        EXPECT_EQ(tdUSBSetLED(id, c.color), c.expected);
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        if (c.command != nullptr) {
            EXPECT_EQ(Commands(reader), std::vector<std::string>{c.command});
            EXPECT_EQ(tdSimReaderLedState(reader), c.color);
        } else {
            // An illegal colour has to be refused before any report goes out.
            EXPECT_EQ(tdSimReaderOutputReportCount(reader), 0);
        }
    }
}

TEST_F(SettingsTest, LedReportsAFailedSend) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1, &reader);
    ASSERT_EQ(tdUSBSetDebugMode(id, 1), TD_OK);
    EXPECT_EQ(tdUSBSetLED(id, TD_LED_RED), TD_ERR_TIMEOUT);  // debug mode holds the report back
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_TIMEOUT);
    EXPECT_EQ(tdSimReaderOutputReportCount(reader), 0);
    // Debug mode must be off again, or the next failure could come from it instead of the
    // unplugging.
    ASSERT_EQ(tdUSBSetDebugMode(id, 0), TD_OK);

    tdSimUnplugReader(reader);
    // The first send after unplugging finds the reader gone and drops the connection. The second
    // call is then stopped by the connection check, which also shows that the ID is still known.
    EXPECT_EQ(tdUSBSetLED(id, TD_LED_GREEN), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBSetLED(id, TD_LED_GREEN), TD_ERR_NOT_CONNECTED);
}

TEST_F(SettingsTest, ModelReaderSwitchesConfigModeAndTimeout) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1, &reader);
    // Any non-zero value counts as on: 7 sends "ems" just as 1 does, while 0 sends "eml".
    EXPECT_EQ(tdUSBSetSettingmode(id, 7), TD_OK);
    EXPECT_EQ(tdSimReaderConfigMode(reader), 1);
    EXPECT_EQ(tdUSBSetSettingmode(id, 0), TD_OK);
    EXPECT_EQ(tdSimReaderConfigMode(reader), 0);
    EXPECT_EQ(tdUSBDeactivateTimeout(id), TD_OK);
    EXPECT_EQ(tdSimReaderTimeoutActive(reader), 0);
    EXPECT_EQ(Commands(reader), (std::vector<std::string>{"ems", "eml", "sto"}));
}

// The phrase may stand anywhere in the reply, so "xyOK Config Mode on!" confirms switching on. A
// truncated phrase, or the one for the opposite mode, is a read error.
TEST_F(SettingsTest, OnlyTheMatchingPhraseConfirms) {
    ScriptedDevice device;
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    const int32_t id = DeviceIdOf(0);
    ASSERT_EQ(tdUSBConnectToDevice(id), TD_OK);
    const struct {
        int32_t on;
        std::string reply;
        int32_t expected;
    } cases[] = {
        {1, "OK Config Mode on", TD_OK},       {1, "OK Config Mode off", TD_ERR_READ}, {0, "OK Config Mode off", TD_OK},
        {0, "OK Config Mode on", TD_ERR_READ}, {1, "xyOK Config Mode on!", TD_OK},     {0, "OK Config", TD_ERR_READ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply + (c.on ? " (on)" : " (off)"));
        // Both commands get the same reply, so the result depends on the phrase alone; which
        // command was sent is checked separately below.
        device.AnswerText("ems", {c.reply});
        device.AnswerText("eml", {c.reply});
        device.ClearLog();
        EXPECT_EQ(tdUSBSetSettingmode(id, c.on), c.expected);
        // Successes follow failures in the table, so a success must also set the last error back
        // to TD_OK.
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        EXPECT_EQ(device.Commands(), std::vector<std::string>{c.on ? "ems" : "eml"});
    }
}

TEST_F(SettingsTest, TimeoutNeedsItsPhrase) {
    ScriptedDevice device;
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    const int32_t id = DeviceIdOf(0);
    ASSERT_EQ(tdUSBConnectToDevice(id), TD_OK);
    // A well-formed reply that reports the opposite state must not pass as confirmation.
    device.AnswerText("sto", {"Timeout ON"});
    EXPECT_EQ(tdUSBDeactivateTimeout(id), TD_ERR_READ);
    device.AnswerText("sto", {"ok: Timeout OFF"});
    EXPECT_EQ(tdUSBDeactivateTimeout(id), TD_OK);
}

TEST_F(SettingsTest, MissingRepliesTimeOut) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1, &reader);
    tdSimReaderSetFault(reader, "*", TD_SIM_FAULT_NO_ANSWER, -1, 0);
    EXPECT_EQ(tdUSBSetSettingmode(id, 1), TD_ERR_TIMEOUT);
    EXPECT_EQ(tdUSBDeactivateTimeout(id), TD_ERR_TIMEOUT);
    char version[16];
    // The buffer is cleared before the exchange, so a time-out leaves zeros, not stale text.
    std::memset(version, 0x55, sizeof version);
    EXPECT_EQ(tdUSBGetFirmwareVersion(id, version, sizeof version), TD_ERR_TIMEOUT);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_TIMEOUT);
    EXPECT_EQ(std::string(version, sizeof version), std::string(sizeof version, '\0'));
}

TEST_F(SettingsTest, FirmwareVersionIsItsFirstElevenCharacters) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1, &reader);
    tdSimReaderSetFirmwareVersion(reader, "TD-FW 2.10 2026-11 build 7");

    char version[64];
    std::memset(version, 0x55, sizeof version);
    ASSERT_EQ(tdUSBGetFirmwareVersion(id, version, sizeof version), TD_OK);
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    // The cut is by count, not by word: the eleventh character is the space after "2.10".
    EXPECT_STREQ(version, "TD-FW 2.10 ");
    EXPECT_EQ(std::string(version + 11, sizeof version - 11), std::string(sizeof version - 11, '\0'));
    EXPECT_EQ(Commands(reader), std::vector<std::string>{"ver"});

    // Exactly 11 bytes: no room for a terminator, nothing written beyond.
    char exact[12];
    std::memset(exact, 0x55, sizeof exact);
    ASSERT_EQ(tdUSBGetFirmwareVersion(id, exact, 11), TD_OK);
    // The explicit length is needed because a size of 11, the smallest accepted, leaves the text
    // unterminated.
    EXPECT_EQ(std::string(exact, 11), "TD-FW 2.10 ");
    EXPECT_EQ(static_cast<uint8_t>(exact[11]), 0x55);

    // A shorter answer leaves the rest zero.
    tdSimReaderSetFirmwareVersion(reader, "V1");
    std::memset(version, 0x55, sizeof version);
    // Clearing follows the size passed, not the array: two characters and 18 zeros fill 20 bytes,
    // and byte 20 keeps its fill.
    ASSERT_EQ(tdUSBGetFirmwareVersion(id, version, 20), TD_OK);
    EXPECT_EQ(std::string(version, 20), std::string("V1") + std::string(18, '\0'));
    EXPECT_EQ(static_cast<uint8_t>(version[20]), 0x55);
}

}  // namespace
