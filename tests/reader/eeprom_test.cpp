// The reader's EEPROM: read, write and erase through the exported functions,
// against the reader model and scripted devices.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "readerbl_fixture.h"
#include "scripted_device.h"

namespace {

using Image = std::array<uint8_t, 64>;

// Every byte value class that matters for the hex text: 0x00, 0xFF, digits
// above 9, and 0x80 whose sign must not leak into the text.
Image SampleImage() {
    // The image is written out as hex text and read back by several tests, so it has to be the
    // same on each call; nothing here is random.
    Image image{};
    // The cast keeps the low eight bits: byte 4 is 159 (0x9F), while byte 7 would be 270 and wraps
    // to 14 (0x0E). As 37 is odd, no two of the 64 generated values are equal, so a swapped or
    // shifted byte shows up.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 37 + 11);
    image[0] = 0x00;
    image[1] = 0xFF;
    image[2] = 0x10;
    image[3] = 0x80;
    // Low byte first: 0x30 * 256 + 0x39 = 12345. The bytes after these two keep their generated,
    // non-zero values, so a serial number read from more than two bytes would not come out as
    // 12345.
    image[32] = 0x39;  // serial number 0x3039 = 12345
    image[33] = 0x30;
    return image;
}

// Two upper-case digits a byte, so 64 bytes give 128 characters. The leading zero matters: 0x00
// must become "00", or all later bytes would move by one character.
std::string HexText(const Image& image) {
    std::string text;
    for (uint8_t byte : image) {
        // Two digits and the terminator. The byte is unsigned and reaches snprintf as a
        // non-negative int, so 0x80 prints as "80" and fits; a signed char would ask for
        // "FFFFFF80".
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

// Takes the image from the reader model and not through tdUSBReadDataFromEEPROM, so the write and
// erase tests do not depend on the library's own decoding.
Image EepromOf(tdSimReader* reader) {
    Image image{};
    tdSimReaderGetEeprom(reader, image.data());
    return image;
}

class EepromTest : public ReaderOperationTest {};

// The unknown-ID cases carry a second mistake, a null pointer or a size of 3, and the expected
// code tells which check comes first: the ID wins over the arguments.
TEST_F(EepromTest, ChecksComeInTheirOrderAndSendNothing) {
    tdSimReader* reader = nullptr;
    const int32_t closed = ClosedReader(1, &reader);
    uint8_t buffer[64] = {};
    ExpectRefused(
        reader,
        {
            {"read, unknown ID before the null buffer",
             [&] { return tdUSBReadDataFromEEPROM(kUnknownId, nullptr, 64); }, TD_ERR_DEVICE_NOT_FOUND},
            {"read, closed reader", [&] { return tdUSBReadDataFromEEPROM(closed, buffer, 64); }, TD_ERR_NOT_CONNECTED},
            {"write, unknown ID before the size", [&] { return tdUSBWriteDataToEEPROM(kUnknownId, buffer, 3); },
             TD_ERR_DEVICE_NOT_FOUND},
            {"write, closed reader", [&] { return tdUSBWriteDataToEEPROM(closed, buffer, 64); }, TD_ERR_NOT_CONNECTED},
            {"erase, unknown ID before the null password", [&] { return tdUSBDeleteEEPROM(kUnknownId, nullptr); },
             TD_ERR_DEVICE_NOT_FOUND},
            {"erase, closed reader", [&] { return tdUSBDeleteEEPROM(closed, "tdsim-erase"); }, TD_ERR_NOT_CONNECTED},
        });
}

// The write with size 0 and null data settles the order of the argument checks: the size is judged
// before the pointer, so the page size error is the one reported.
TEST_F(EepromTest, ArgumentsAreCheckedOnAnOpenReaderBeforeAnythingIsSent) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1, &reader);
    const Image before = EepromOf(reader);
    // Holds exactly 64 bytes, so the write of size 65 below must be refused on its size alone,
    // before the data is touched. The 0xAA filling makes any byte the library writes visible.
    std::vector<uint8_t> buffer(64, 0xAA);
    ExpectRefused(
        reader,
        {
            {"read, null buffer", [&] { return tdUSBReadDataFromEEPROM(id, nullptr, 64); }, TD_ERR_NULL_POINTER},
            {"read, size 0", [&] { return tdUSBReadDataFromEEPROM(id, buffer.data(), 0); }, TD_ERR_BUFFER_TOO_SMALL},
            {"read, size -1", [&] { return tdUSBReadDataFromEEPROM(id, buffer.data(), -1); }, TD_ERR_BUFFER_TOO_SMALL},
            {"write, size 63", [&] { return tdUSBWriteDataToEEPROM(id, buffer.data(), 63); }, TD_ERR_WRONG_PAGE_SIZE},
            {"write, size 65", [&] { return tdUSBWriteDataToEEPROM(id, buffer.data(), 65); }, TD_ERR_WRONG_PAGE_SIZE},
            {"write, size before null data", [&] { return tdUSBWriteDataToEEPROM(id, nullptr, 0); },
             TD_ERR_WRONG_PAGE_SIZE},
            {"write, null data", [&] { return tdUSBWriteDataToEEPROM(id, nullptr, 64); }, TD_ERR_NULL_POINTER},
            {"erase, null password", [&] { return tdUSBDeleteEEPROM(id, nullptr); }, TD_ERR_NULL_POINTER},
        });
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xAA)) << "sizes below 1 write nothing";

    // 63 bytes: zeroed, then refused, nothing sent.
    tdSimReaderClearLog(reader);
    EXPECT_EQ(tdUSBReadDataFromEEPROM(id, buffer.data(), 63), TD_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_BUFFER_TOO_SMALL);
    // The 64th byte must keep its 0xAA: the clearing goes by the size the caller gave, 63, and may
    // not run on to the full image size.
    std::vector<uint8_t> expected(63, 0);
    expected.push_back(0xAA);
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(tdSimReaderOutputReportCount(reader), 0);
    EXPECT_EQ(EepromOf(reader), before);
}

TEST_F(EepromTest, ReadDecodesTheImageAndLeavesTheRestZero) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1, &reader);
    const Image image = SampleImage();
    tdSimReaderSetEeprom(reader, image.data());

    // Larger than the image and filled with 0xAA, so the 36 bytes after the image read as zero
    // only if the library cleared them itself.
    std::vector<uint8_t> buffer(100, 0xAA);
    ASSERT_EQ(tdUSBReadDataFromEEPROM(id, buffer.data(), 100), TD_OK);
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 64),
              std::vector<uint8_t>(image.begin(), image.end()));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 64, buffer.end()), std::vector<uint8_t>(36, 0));
    EXPECT_EQ(Commands(reader), std::vector<std::string>{"ree"});
}

TEST_F(EepromTest, ReadOfAMissingShortOrGarbledImageFails) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1, &reader);
    const struct {
        const char* name;
        int32_t fault;
        int32_t expected;
    } cases[] = {
        {"no answer", TD_SIM_FAULT_NO_ANSWER, TD_ERR_TIMEOUT},
        {"refused", TD_SIM_FAULT_NOK, TD_ERR_CORRUPT_DATA},
        {"cut short", TD_SIM_FAULT_CUT_SHORT, TD_ERR_CORRUPT_DATA},
        {"a non-hex character", TD_SIM_FAULT_GARBAGE, TD_ERR_CORRUPT_DATA},
    };
    // The cases share one connection, so a failed read must leave the reader open; otherwise the
    // next case would report TD_ERR_NOT_CONNECTED in place of its own code.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdSimReaderSetFault(reader, "ree", c.fault, 1, 0);
        std::vector<uint8_t> buffer(64, 0xAA);
        EXPECT_EQ(tdUSBReadDataFromEEPROM(id, buffer.data(), 64), c.expected);
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        // A failed read leaves zeros and no partial image, even when part of the text had arrived
        // and could have been decoded.
        EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0));
    }
}

TEST_F(EepromTest, ReadRefusesLowerCaseAndShortTexts) {
    ScriptedDevice device;
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    const int32_t id = DeviceIdOf(0);
    ASSERT_EQ(tdUSBConnectToDevice(id), TD_OK);
    const std::string good = HexText(SampleImage());
    std::string lower = good;
    // Byte 63 is 0x26, so this turns the final '6' into 'f'. That is a valid digit to a decoder
    // that ignores case, so only a strict one refuses the text.
    lower[127] = 'f';
    const struct {
        const char* name;
        std::vector<std::string> reports;
        int32_t expected;
    } cases[] = {
        {"127 characters", {good.substr(0, 62), good.substr(62, 62), good.substr(124, 3), "EOT"}, TD_ERR_CORRUPT_DATA},
        {"lower case in the last character",
         {lower.substr(0, 62), lower.substr(62, 62), lower.substr(124) + "EOT"},
         TD_ERR_CORRUPT_DATA},
        {"reports without text", {"", ""}, TD_ERR_TIMEOUT},
        {"the image and more", {good.substr(0, 62), good.substr(62, 62), good.substr(124) + "EOT", "trailing"}, TD_OK},
    };
    // Here too one open device serves all cases. The last case shows that reading ends at EOT: the
    // 128 characters before it are complete, and the report that follows does not spoil them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device.AnswerText("ree", c.reports);
        std::vector<uint8_t> buffer(64, 0xAA);
        EXPECT_EQ(tdUSBReadDataFromEEPROM(id, buffer.data(), 64), c.expected);
        const Image image = SampleImage();
        EXPECT_EQ(buffer,
                  c.expected == TD_OK ? std::vector<uint8_t>(image.begin(), image.end()) : std::vector<uint8_t>(64, 0));
    }
}

TEST_F(EepromTest, WriteSendsTheHexTextAndTheSerialNumberFollows) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1, &reader);
    const Image image = SampleImage();
    ASSERT_EQ(tdUSBWriteDataToEEPROM(id, image.data(), 64), TD_OK);
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    EXPECT_EQ(EepromOf(reader), image);
    const std::string text = HexText(image);
    // Pins the helper's own output against a literal, since the comparison below would not notice
    // a mistake made alike in HexText and in the library.
    ASSERT_EQ(text.substr(0, 8), "00FF1080");
    EXPECT_EQ(Commands(reader), (std::vector<std::string>{"wee", "001", text}));

    // The image goes out in three reports of 62, 62 and 4 characters.
    const auto reports = OutputReports(reader);
    // One report each for "wee" and "001", then three for the 128 characters of the image, which
    // is why the loop below starts at report 2.
    ASSERT_EQ(reports.size(), 5u);
    // Each pair is report byte 1, which counts down the reports still to come including this one,
    // and byte 2, the number of characters in it: 62 + 62 + 4 = 128.
    const int counts[][2] = {{3, 62}, {2, 62}, {1, 4}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reports[2 + i][1], counts[i][0]) << i;
        EXPECT_EQ(reports[2 + i][2], counts[i][1]) << i;
    }

    // Asked for on the same connection, with no new scan or connect after the write, so the
    // library may not answer with the number from before it.
    char serial[50] = {};
    ASSERT_EQ(tdUSBGetSerialNumber(id, serial, sizeof serial), TD_OK);
    EXPECT_STREQ(serial, "12345");
}

// A write has three steps: "wee", the page "001" and the hex text. Silence is a timeout at each of
// them, but a refusal has its own code only at the page and the text; refusing "wee" also counts
// as a timeout.
TEST_F(EepromTest, WriteStopsAtTheFirstUnconfirmedStep) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1, &reader);
    const Image image = SampleImage();
    const std::string text = HexText(image);
    // commandsSent is the number of the step that fails: a fault on "001" must leave two commands
    // in the log, so the image text was not sent after it. The trigger of the last two cases
    // points into text, which has to outlive the table.
    const struct {
        const char* trigger;
        int32_t fault;
        int32_t expected;
        size_t commandsSent;
    } cases[] = {
        {"wee", TD_SIM_FAULT_NOK, TD_ERR_TIMEOUT, 1},      {"wee", TD_SIM_FAULT_NO_ANSWER, TD_ERR_TIMEOUT, 1},
        {"001", TD_SIM_FAULT_NOK, TD_ERR_ILLEGAL_PAGE, 2}, {"001", TD_SIM_FAULT_NO_ANSWER, TD_ERR_TIMEOUT, 2},
        {text.c_str(), TD_SIM_FAULT_NOK, TD_ERR_WRITE, 3}, {text.c_str(), TD_SIM_FAULT_NO_ANSWER, TD_ERR_TIMEOUT, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.trigger).substr(0, 8) + " fault " + std::to_string(c.fault));
        tdSimReaderSetFault(reader, c.trigger, c.fault, 1, 0);
        tdSimReaderClearLog(reader);
        EXPECT_EQ(tdUSBWriteDataToEEPROM(id, image.data(), 64), c.expected);
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        EXPECT_EQ(Commands(reader).size(), c.commandsSent);
        // Removes the fault before the next case. One left on "wee" would stop a later case at the
        // first command, before the step it is meant to test.
        tdSimReaderSetFault(reader, "*", TD_SIM_FAULT_NONE, 0, 0);
    }
}

TEST_F(EepromTest, EraseSendsThePasswordAfterTheActivationText) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1, &reader);
    const Image before = EepromOf(reader);
    tdSimReaderSetErasePassword(reader, "right one");

    EXPECT_EQ(tdUSBDeleteEEPROM(id, "wrong one"), TD_ERR_WRONG_PASSWORD);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_WRONG_PASSWORD);
    EXPECT_EQ(EepromOf(reader), before);

    tdSimReaderClearLog(reader);
    ASSERT_EQ(tdUSBDeleteEEPROM(id, "right one"), TD_OK);
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    Image erased;
    erased.fill(0xFF);
    EXPECT_EQ(EepromOf(reader), erased);
    EXPECT_EQ(Commands(reader), (std::vector<std::string>{"del", "right one"}));

    // A password longer than one report arrives whole, as one command.
    const std::string longPassword(100, 'p');
    // With at most 62 characters in a report, 100 characters need more than one; the log must
    // still show them joined into a single command.
    tdSimReaderSetErasePassword(reader, longPassword.c_str());
    tdSimReaderClearLog(reader);
    EXPECT_EQ(tdUSBDeleteEEPROM(id, longPassword.c_str()), TD_OK);
    EXPECT_EQ(Commands(reader), (std::vector<std::string>{"del", longPassword}));
}

TEST_F(EepromTest, NoActivationTextMeansThePasswordIsNeverSent) {
    tdSimReader* reader = nullptr;
    const int32_t id = ConnectedReader(1, &reader);
    // A refusal and a truncated activation text are treated like no answer: the erase ends as a
    // timeout with "del" as the only command, so the password never leaves the library.
    for (const int32_t fault : {TD_SIM_FAULT_NOK, TD_SIM_FAULT_CUT_SHORT}) {
        SCOPED_TRACE(fault);
        tdSimReaderSetFault(reader, "del", fault, 1, 0);
        tdSimReaderClearLog(reader);
        EXPECT_EQ(tdUSBDeleteEEPROM(id, "tdsim-erase"), TD_ERR_TIMEOUT);
        EXPECT_EQ(Commands(reader), std::vector<std::string>{"del"});
    }
    tdSimReaderSetFault(reader, "del", TD_SIM_FAULT_NO_ANSWER, 1, 0);
    EXPECT_EQ(tdUSBDeleteEEPROM(id, "tdsim-erase"), TD_ERR_TIMEOUT);
}

TEST_F(EepromTest, TheVerdictMayComeInEitherReplyAfterThePassword) {
    ScriptedDevice device;
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    const int32_t id = DeviceIdOf(0);
    ASSERT_EQ(tdUSBConnectToDevice(id), TD_OK);
    // Set once for all cases, since the password goes out only after this text; the cases then
    // differ just in what follows the password.
    device.AnswerText("del", {"Delete EEPROM activated - send password"});
    const struct {
        const char* name;
        std::vector<std::string> replies;
        int32_t expected;
    } cases[] = {
        {"OK first", {"OK"}, TD_OK},
        {"OK second", {"erasing", "OK"}, TD_OK},
        {"error first", {"error"}, TD_ERR_WRONG_PASSWORD},
        {"error first, OK second", {"error", "OK"}, TD_ERR_WRONG_PASSWORD},
        {"error only second", {"erasing", "error"}, TD_ERR_UNKNOWN},
        {"neither", {"erasing", "done"}, TD_ERR_UNKNOWN},
        {"refused", {"NOK"}, TD_ERR_UNKNOWN},
        {"silence", {}, TD_ERR_UNKNOWN},
    };
    // OK counts in either reply, but an error means a wrong password only in the first, and then a
    // later OK does not undo it. Anything else, silence included, is TD_ERR_UNKNOWN and not a
    // timeout. "NOK" contains "OK" yet must not pass as success, so a plain search for those two
    // letters would not do.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device.AnswerText("secret", c.replies);
        device.ClearLog();
        EXPECT_EQ(tdUSBDeleteEEPROM(id, "secret"), c.expected);
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        EXPECT_EQ(device.Commands(), (std::vector<std::string>{"del", "secret"}));
    }
}

}  // namespace
