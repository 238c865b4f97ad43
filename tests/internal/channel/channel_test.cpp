// The command channel's framing and reply collection.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/registry.h"
#include "scripted_device.h"
#include "tallidor_usb_sim.h"
#include "core/channel.h"

namespace {

using Report = std::vector<uint8_t>;

// Owns a copy of the report's bytes, so it can be examined after the callback has returned.
// Direction is 1 for a report sent to the device and 0 for one received from it.
struct MonitorRecord {
    Report bytes;
    int32_t length;
    int32_t direction;
};
// Global because the callback is a plain function without a context argument; SetUp empties it so
// that tests do not see each other's reports.
std::vector<MonitorRecord> g_monitored;

void TD_CALL Monitor(const uint8_t* report, int32_t length, int32_t direction) {
    g_monitored.push_back({Report(report, report + length), length, direction});
}

class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tdSimSetTimeDivisor(20);
        g_monitored.clear();
        tdUSBScanDevices();
        ASSERT_EQ(tdUSBConnectToDevice(0), TD_OK);
        // Drops whatever connecting has sent, so that the tests count their own reports from zero.
        device.ClearLog();
    }
    // The exchange was built on the pinned reader and so goes first. The scan after unplugging
    // lets the library notice the removal, as the next test expects its own device under ID 0.
    void TearDown() override {
        exchange_.reset();
        reader_.reset();
        tdSimUnplugDevice(device.device());
        tdUSBScanDevices();
    }
    // Reader 0, pinned as the call frame pins it for an operation.
    td::PinnedReader& Reader() {
        // ID 0 must be listed here, since the result of pinning is dereferenced unchecked; SetUp's
        // successful connect ensures that.
        if (!reader_) reader_.emplace(std::move(*td::PinRecord(td::LookupRecord(0))));
        return *reader_;
    }
    // One exchange on it, as an operation holds one.
    td::Exchange& Exchange() {
        // Made on first use and kept until TearDown, so successive reads in a test add to the same
        // reply.
        if (!exchange_) exchange_.emplace(Reader());
        return *exchange_;
    }
    std::string Reply() { return Exchange().reply(); }

    ScriptedDevice device;
    std::optional<td::PinnedReader> reader_;
    std::optional<td::Exchange> exchange_;
};

TEST_F(ChannelTest, TextsAreFramedSixtyTwoCharactersAReportCountingDown) {
    struct Case {
        size_t length;
        std::vector<std::pair<int, int>> reports;  // byte 1, byte 2 of each report
    };
    // A report carries up to 62 characters, and byte 1 counts down to 1 for the last one: 128
    // characters go as 62, 62 and 4 with counts 3, 2 and 1. Empty text still sends one report,
    // with count 0.
    const Case cases[] = {
        {0, {{0, 0}}}, {3, {{1, 3}}}, {62, {{1, 62}}}, {63, {{2, 62}, {1, 1}}}, {128, {{3, 62}, {2, 62}, {1, 4}}},
    };
    for (const auto& c : cases) {
        std::string text;
        // The alphabet does not divide 62 evenly, so the second report starts with 'k' and not
        // 'a'; swapped or repeated pieces would show.
        for (size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
        device.ClearLog();
        ASSERT_EQ(Exchange().Send(text), TD_OK) << c.length;
        const auto reports = device.OutputReports();
        ASSERT_EQ(reports.size(), c.reports.size()) << c.length;
        std::string carried;
        for (size_t i = 0; i < reports.size(); ++i) {
            // 65 bytes are the report ID, the count, the length and 62 characters. A wrong size
            // stops the test before the indexing below.
            ASSERT_EQ(reports[i].size(), 65u);
            EXPECT_EQ(reports[i][0], 0);
            EXPECT_EQ(reports[i][1], c.reports[i].first) << c.length << " report " << i;
            EXPECT_EQ(reports[i][2], c.reports[i].second) << c.length << " report " << i;
            carried.append(reinterpret_cast<const char*>(&reports[i][3]), reports[i][2]);
            for (size_t b = 3 + reports[i][2]; b < 65; ++b) ASSERT_EQ(reports[i][b], 0) << "padding";
        }
        EXPECT_EQ(carried, text);
    }
}

TEST_F(ChannelTest, KeyGoesOutAsOneReport) {
    ASSERT_EQ(Exchange().Send("key"), TD_OK);
    Report expected(65, 0);
    expected[1] = 1;
    expected[2] = 3;
    expected[3] = 'k';
    expected[4] = 'e';
    expected[5] = 'y';
    EXPECT_EQ(device.OutputReports(), std::vector<Report>{expected});
}

TEST_F(ChannelTest, RepliesAreJoinedAndEmptyOrNegativeLengthsCarryNothing) {
    device.Send(ScriptedDevice::TextReport("O"));
    device.Send(ScriptedDevice::TextReport("K"));
    ASSERT_EQ(Exchange().Read(1000), TD_OK);
    ASSERT_EQ(Exchange().Read(1000), TD_OK);
    EXPECT_EQ(Reply(), "OK");
    // As a signed byte, 0x80 is -128 and 0xFF is -1. The report still holds "XYZ", so text taken
    // in spite of the length would show up in the reply.
    for (int length : {0, 0x80, 0xFF}) {
        Report report = ScriptedDevice::TextReport("XYZ");
        report[2] = static_cast<uint8_t>(length);
        device.Send(report);
        EXPECT_EQ(Exchange().Read(1000), TD_OK) << length;
        EXPECT_EQ(Reply(), "OK") << length;
    }
}

TEST_F(ChannelTest, LengthByteBeyondTheReportTakesOnlyWhatTheReportHolds) {
    Report report(65, 'z');
    report[0] = 0;
    // The highest positive signed byte, well above the 62 characters that follow the three leading
    // bytes.
    report[2] = 127;
    device.Send(report);
    ASSERT_EQ(Exchange().Read(1000), TD_OK);
    EXPECT_EQ(Reply(), std::string(62, 'z'));
}

TEST_F(ChannelTest, MonitorSeesEveryReportBeforeByteZeroIsReplaced) {
    ASSERT_EQ(tdUSBEnableMonitoring(0, &Monitor), TD_OK);
    device.AnswerText("ver", {"V1"});
    ASSERT_EQ(Exchange().Send("ver"), TD_OK);
    ASSERT_EQ(Exchange().Read(1000), TD_OK);
    // Stops here if a report is missing, as the entries are indexed below: the command first, then
    // its answer.
    ASSERT_EQ(g_monitored.size(), 2u);
    EXPECT_EQ(g_monitored[0].direction, 1);
    EXPECT_EQ(g_monitored[0].length, 65);
    EXPECT_EQ(g_monitored[0].bytes[3], 'v');
    EXPECT_EQ(g_monitored[1].direction, 0);
    EXPECT_EQ(g_monitored[1].length, 65);
    EXPECT_EQ(g_monitored[1].bytes[0], 0) << "seen before the space replaces the report ID";
    tdUSBDisableMonitoring(0);
}

TEST_F(ChannelTest, DebugModeHoldsCommandsBackAndReportsReadsAsTimeouts) {
    ASSERT_EQ(tdUSBEnableMonitoring(0, &Monitor), TD_OK);
    ASSERT_EQ(tdUSBSetDebugMode(0, 1), TD_OK);
    EXPECT_EQ(Exchange().Send("key"), TD_ERR_TIMEOUT);
    EXPECT_EQ(g_monitored.size(), 1u) << "the monitor still sees the report";
    EXPECT_TRUE(device.OutputReports().empty()) << "nothing is written";
    device.Send(ScriptedDevice::TextReport("abc"));
    // Without debug mode this read would succeed, as the report has already arrived.
    EXPECT_EQ(Exchange().Read(1000), TD_ERR_TIMEOUT);
    EXPECT_EQ(Reply(), "abc") << "the text is appended all the same";
    tdUSBSetDebugMode(0, 0);
    tdUSBDisableMonitoring(0);
}

TEST_F(ChannelTest, ReadTimeoutLeavesTheReplyAndALateReportIsDroppedBeforeTheNextCommand) {
    device.Send(ScriptedDevice::TextReport("abc"));
    ASSERT_EQ(Exchange().Read(1000), TD_OK);
    EXPECT_EQ(Exchange().Read(100), TD_ERR_TIMEOUT);
    EXPECT_EQ(Reply(), "abc");
    device.Send(ScriptedDevice::TextReport("late"));
    device.AnswerText("key", {"fresh"});
    // Sending discards both the waiting report and the collected text; otherwise the reply would
    // be "abclatefresh".
    ASSERT_EQ(Exchange().Send("key"), TD_OK);
    ASSERT_EQ(Exchange().Read(1000), TD_OK);
    EXPECT_EQ(Reply(), "fresh");
}

TEST_F(ChannelTest, UnpluggingMakesTheNextReadDeviceNotFoundAndTheOneAfterNotConnected) {
    tdSimUnplugDevice(device.device());
    EXPECT_EQ(Exchange().Read(1000), TD_ERR_DEVICE_NOT_FOUND);
    DeviceListEntry entry{};
    // No scan has run since the unplugging, so the record is still listed, now marked as lost.
    // That mark goes with the change from the first error to TD_ERR_NOT_CONNECTED.
    ASSERT_EQ(tdUSBGetDevice(0, &entry), TD_OK);
    EXPECT_EQ(entry.connectionState, TD_STATE_LOST);
    EXPECT_EQ(Exchange().Read(1000), TD_ERR_NOT_CONNECTED);
    EXPECT_EQ(Exchange().Send("key"), TD_ERR_NOT_CONNECTED);
}

TEST_F(ChannelTest, UnpluggingMakesTheNextSendDeviceNotFound) {
    tdSimUnplugDevice(device.device());
    // The loss is reported once, by whichever call meets it first, here a send instead of a read.
    EXPECT_EQ(Exchange().Send("key"), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(Exchange().Send("key"), TD_ERR_NOT_CONNECTED);
}

TEST_F(ChannelTest, StalledWriteTimesOutAndTheRestIsNotSent) {
    tdSimStallWrites(device.device(), 1);
    // 100 characters need two reports, of 62 and 38. The first one stalls, and the second is not
    // tried.
    EXPECT_EQ(Exchange().Send(std::string(100, 'a')), TD_ERR_TIMEOUT);
    tdSimStallWrites(device.device(), 0);
    EXPECT_TRUE(device.OutputReports().empty());
    EXPECT_EQ(Exchange().Send("key"), TD_OK) << "the connection stays usable";
}

}  // namespace
