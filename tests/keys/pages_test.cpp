// Reading and writing key memory page by page.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "keys_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Adds two helpers to the shared key fixture. Reads and writes that get past their checks query
// the key twice before the first memory command, and the tests compare only what follows.
class PagesTest : public KeyTest {
  protected:
    // Sends the key memory as the reader reads it back: page texts of the
    // commands after the two key queries and the start command.
    static std::vector<std::string> Dialogue(tdSimReader* reader) {
        // The log must have been cleared, or be new, before the one operation under test.
        // Otherwise the first two entries are not its key queries.
        const auto commands = Commands(reader);
        EXPECT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[0], "key");
        EXPECT_EQ(commands[1], "key");
        // Drops the two queries but keeps the start command, so reading page 5 of a 23 key yields
        // "lbs", "005".
        return {commands.begin() + std::min<size_t>(2, commands.size()), commands.end()};
    }

    static bool IsZero(const Bytes& bytes) {
        return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
    }
};

// Runs once with plain page replies and once with "OK" sent ahead of the page, which must not end
// up in the data.
TEST_F(PagesTest, ReadsEveryPageOfA23Key) {
    for (const int32_t style : {0, static_cast<int32_t>(TD_SIM_STYLE_OK_BEFORE_PAGE)}) {
        SCOPED_TRACE(style);
        tdSimReader* reader = nullptr;
        const int32_t id = ReaderWithKey("23", &reader, 1 + style);
        // The pattern's seed changes with the style, so the second round does not expect the same
        // bytes as the first.
        const Bytes memory = Pattern(16 * 32, static_cast<uint8_t>(style + 1));
        ASSERT_EQ(tdSimReaderSetKeyMemory(reader, memory.data(), static_cast<int32_t>(memory.size())), 512);
        tdSimReaderSetReplyStyle(reader, style);
        for (int32_t page = 0; page < 16; ++page) {
            SCOPED_TRACE(page);
            // Eight bytes more than a page, filled with 0xAA, to show that the read clears what it
            // does not fill.
            Bytes buffer(40, 0xAA);
            ASSERT_EQ(tdUSBReadPageFromKey(id, page, buffer.data(), static_cast<int32_t>(buffer.size())), TD_OK);
            EXPECT_EQ(tdUSBGetLastError(), TD_OK);
            // Page n starts at byte n * 32: page 5 covers bytes 160 to 191.
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 32),
                      Bytes(memory.begin() + page * 32, memory.begin() + page * 32 + 32));
            EXPECT_TRUE(IsZero(Bytes(buffer.begin() + 32, buffer.end()))) << "the rest of the buffer is zero";
        }
    }
}

TEST_F(PagesTest, ReadingPageFiveSendsItsNumber) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("23", &reader);
    Bytes buffer(32);
    ASSERT_EQ(tdUSBReadPageFromKey(id, 5, buffer.data(), 32), TD_OK);
    // The page number goes out as three decimal digits with leading zeros, in a command of its own
    // after "lbs".
    EXPECT_EQ(Dialogue(reader), (std::vector<std::string>{"lbs", "005"}));
}

// A 37 key has 64-byte pages and is read with "les" instead of "lbs".
TEST_F(PagesTest, ReadsPagesOfA37Key) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("37", &reader);
    const Bytes memory = Pattern(511 * 64, 3);
    ASSERT_EQ(tdSimReaderSetKeyMemory(reader, memory.data(), static_cast<int32_t>(memory.size())), 511 * 64);
    // The first two pages, the largest number that fits in one byte, and 510, the last of 511
    // pages.
    for (const int32_t page : {0, 1, 255, 510}) {
        SCOPED_TRACE(page);
        // Each read has to start with an empty log, because the dialogue is taken from the log's
        // beginning.
        tdSimReaderClearLog(reader);
        Bytes buffer(64);
        ASSERT_EQ(tdUSBReadPageFromKey(id, page, buffer.data(), 64), TD_OK);
        EXPECT_EQ(buffer, Bytes(memory.begin() + page * 64, memory.begin() + page * 64 + 64));
        // Three digits and the terminator; the highest page, 510, just fits.
        char number[4];
        std::snprintf(number, sizeof number, "%03d", page);
        EXPECT_EQ(Dialogue(reader), (std::vector<std::string>{"les", number}));
    }
}

// The number of key queries shows the order of the checks. A null buffer or a size below 1 is
// refused before anything is sent, a bad page after one query, and a buffer smaller than the page
// after two.
TEST_F(PagesTest, ReadRefusesBadArgumentsAndPagesTheKeyDoesNotHave) {
    struct Case {
        const char* name;
        const char* familyCode;  // null: no key
        int32_t page;
        int32_t size;
        bool nullBuffer;
        int32_t expected;
        // True if the returned code also becomes the last error. An illegal page is only returned,
        // so callers must look at the return value.
        bool stored;
        size_t keyQueries;  // how often the key is asked for before the refusal
    };
    // Each row breaks one rule. A 32-byte buffer would do for a 23 key but not for the 64-byte
    // page of a 37 key, and page 16 is one past the last page of a 23 key.
    const Case cases[] = {
        {"null buffer", "23", 0, 32, true, TD_ERR_NULL_POINTER, true, 0},
        {"size 0", "23", 0, 0, false, TD_ERR_BUFFER_TOO_SMALL, true, 0},
        {"negative size", "23", 0, -1, false, TD_ERR_BUFFER_TOO_SMALL, true, 0},
        {"buffer below the page size", "37", 0, 32, false, TD_ERR_BUFFER_TOO_SMALL, true, 2},
        {"negative page", "23", -1, 32, false, TD_ERR_ILLEGAL_PAGE, false, 1},
        {"page equal to the page count", "23", 16, 32, false, TD_ERR_ILLEGAL_PAGE, false, 1},
        {"the single page of a 14 key is 0", "14", 1, 32, false, TD_ERR_ILLEGAL_PAGE, false, 1},
        {"no key", nullptr, 0, 64, false, TD_ERR_ILLEGAL_PAGE, false, 1},
        {"unknown family", "99", 0, 64, false, TD_ERR_ILLEGAL_PAGE, false, 1},
    };
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.familyCode) {
            tdSimReaderPlaceKey(reader, c.familyCode, kKeyId, kKeyCrc);
        } else {
            tdSimReaderRemoveKey(reader);
        }
        tdSimReaderClearLog(reader);
        Bytes buffer(80, 0xAA);
        DeviceListEntry entry{};
        // A call with index -1 puts a known code in the last error, so the checks below can tell
        // whether the read replaced it.
        const int32_t marker = tdUSBGetDeviceListIndex(&entry, -1);
        EXPECT_EQ(tdUSBReadPageFromKey(id, c.page, c.nullBuffer ? nullptr : buffer.data(), c.size), c.expected);
        if (c.stored) {
            EXPECT_EQ(tdUSBGetLastError(), c.expected);
        } else {
            // The last error is neither the returned code nor the marker: the key query made on
            // the way has set it.
            EXPECT_NE(tdUSBGetLastError(), c.expected);
            EXPECT_NE(tdUSBGetLastError(), marker);
        }
        // The buffer is cleared over its stated size even when the read is refused. With size 32,
        // bytes 0 to 31 become 0 and bytes 32 to 79 keep 0xAA; with a null buffer or a size of 0
        // or less all 80 keep it.
        const size_t zeroed = c.size > 0 && !c.nullBuffer ? static_cast<size_t>(c.size) : 0;
        EXPECT_TRUE(IsZero(Bytes(buffer.begin(), buffer.begin() + zeroed)));
        EXPECT_TRUE(std::all_of(buffer.begin() + zeroed, buffer.end(), [](uint8_t b) { return b == 0xAA; }))
            << "nothing is written beyond the buffer's size";
        const auto commands = Commands(reader);
        EXPECT_EQ(commands, std::vector<std::string>(c.keyQueries, "key"));
    }
}

// The caller never sees old bytes after a failed read: the buffer is cleared even when the id is
// unknown, before any reader is involved.
TEST_F(PagesTest, ReadNeedsAConnectedReaderButZeroesTheBufferFirst) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("23", &reader);
    Bytes buffer(32, 0xAA);
    EXPECT_EQ(tdUSBReadPageFromKey(kUnknownId, 0, buffer.data(), 32), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(buffer, Bytes(32, 0));
    ASSERT_EQ(tdUSBDisconnectFromDevice(id), TD_OK);
    EXPECT_EQ(tdUSBReadPageFromKey(id, 0, buffer.data(), 32), TD_ERR_NOT_CONNECTED);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NOT_CONNECTED);
}

// The code tells which step failed. A refused start command gives TD_ERR_READ, silence at either
// step gives a timeout, and a page text that arrives but cannot be decoded gives
// TD_ERR_CORRUPT_DATA.
TEST_F(PagesTest, ReadFailuresLeaveTheBufferZero) {
    struct Case {
        const char* name;
        // The command at which the fault strikes: "lbs" starts the read, "003" is the page number
        // sent next.
        const char* trigger;
        int32_t fault;
        int32_t expected;
    };
    const Case cases[] = {
        {"read command refused", "lbs", TD_SIM_FAULT_NOK, TD_ERR_READ},
        {"read command unanswered", "lbs", TD_SIM_FAULT_NO_ANSWER, TD_ERR_TIMEOUT},
        {"no page text", "003", TD_SIM_FAULT_NO_ANSWER, TD_ERR_TIMEOUT},
        {"page text cut short", "003", TD_SIM_FAULT_CUT_SHORT, TD_ERR_CORRUPT_DATA},
        {"page text not hexadecimal", "003", TD_SIM_FAULT_GARBAGE, TD_ERR_CORRUPT_DATA},
    };
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("23", &reader);
    const Bytes memory = Pattern(512, 9);
    tdSimReaderSetKeyMemory(reader, memory.data(), 512);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault strikes once and is then used up, so each case and the final read begin with a
        // working reader.
        tdSimReaderSetFault(reader, c.trigger, c.fault, 1, 0);
        Bytes buffer(32, 0xAA);
        EXPECT_EQ(tdUSBReadPageFromKey(id, 3, buffer.data(), 32), c.expected);
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        EXPECT_EQ(buffer, Bytes(32, 0));
    }
    // The reader is usable again afterwards.
    Bytes buffer(32);
    ASSERT_EQ(tdUSBReadPageFromKey(id, 3, buffer.data(), 32), TD_OK);
    // Page 3 of 32 bytes starts at 96 and ends before 128.
    EXPECT_EQ(buffer, Bytes(memory.begin() + 96, memory.begin() + 128));
}

// A page of 32 bytes must arrive as exactly 64 upper-case hexadecimal digits, counted over all
// reports and without a leading "OK". If no digits come the result is a timeout, but text of the
// wrong length or with a wrong character is corrupt data.
TEST_F(PagesTest, OnlyAWholePageTextIsDecoded) {
    const std::string page(64, '0');
    // 4 + 60 = 64 digits, which decode to 0x0A, 0xFF and thirty times 0x77.
    const std::string good = "0AFF" + std::string(60, '7');
    struct Case {
        const char* name;
        std::vector<std::string> reports;
        int32_t expected;
    };
    // The good text is split into 62 and 2 characters. The lower-case and "G" rows also add up to
    // 64, so only the character can be the reason for the refusal; the short and long rows have 63
    // and 65 valid digits.
    const Case cases[] = {
        {"whole page", {good.substr(0, 62), good.substr(62)}, TD_OK},
        {"whole page behind OK", {"OK", good.substr(0, 62), good.substr(62)}, TD_OK},
        {"OK in front in the same report", {"OK" + good.substr(0, 60), good.substr(60)}, TD_OK},
        {"nothing", {}, TD_ERR_TIMEOUT},
        {"only OK", {"OK"}, TD_ERR_TIMEOUT},
        {"one character short", {good.substr(0, 62), good.substr(62, 1)}, TD_ERR_CORRUPT_DATA},
        {"one character long", {good.substr(0, 62), good.substr(62) + "7"}, TD_ERR_CORRUPT_DATA},
        {"lower case", {"0aff" + std::string(58, '7'), "77"}, TD_ERR_CORRUPT_DATA},
        {"not a digit", {std::string(61, '7') + "G", "77"}, TD_ERR_CORRUPT_DATA},
    };
    ScriptedDevice device;
    const int32_t id = ConnectScripted(device);
    // The key and the start command are answered alike in every case; only the reply to page
    // number "000" changes.
    device.AnswerText("key", {KeyPresentReply("23")});
    device.AnswerText("lbs", {"OK"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.AnswerText("000", c.reports);
        Bytes buffer(32, 0xAA);
        EXPECT_EQ(tdUSBReadPageFromKey(id, 0, buffer.data(), 32), c.expected);
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        if (c.expected == TD_OK) {
            EXPECT_EQ(buffer[0], 0x0A);
            EXPECT_EQ(buffer[1], 0xFF);
            EXPECT_EQ(Bytes(buffer.begin() + 2, buffer.end()), Bytes(30, 0x77));
        } else {
            EXPECT_EQ(buffer, Bytes(32, 0));
        }
    }
    tdSimUnplugDevice(device.device());
}

// Global because the monitoring callback is a plain function without a context argument, and
// atomic so that the count holds even if reports are delivered on another thread.
std::atomic<int> g_reportsReceived{0};
void TD_CALL CountReceived(const uint8_t*, int32_t, int32_t direction) {
    // Direction 0 marks a report coming from the device; what the host sends is not counted.
    if (direction == 0) ++g_reportsReceived;
}

// Reports without text bring the page no nearer to completion, so the read must limit how many it
// takes and not just wait for silence.
TEST_F(PagesTest, AReaderSendingReportsWithoutTextCannotHoldTheRead) {
    ScriptedDevice device;
    const int32_t id = ConnectScripted(device);
    device.AnswerText("key", {KeyPresentReply("23")});
    device.AnswerText("lbs", {"OK"});
    // 200 empty reports are far more than the limit checked below, so a read that took them all
    // would fail the test.
    device.Answer("000", std::vector<std::vector<uint8_t>>(200, ScriptedDevice::TextReport("")));
    ASSERT_EQ(tdUSBEnableMonitoring(id, &CountReceived), TD_OK);
    // Set to 0 right before the read, so that only its own reports are counted.
    g_reportsReceived = 0;
    Bytes buffer(32);
    EXPECT_EQ(tdUSBReadPageFromKey(id, 0, buffer.data(), 32), TD_ERR_TIMEOUT);
    // Two key replies and the "OK" come before the page text reads.
    EXPECT_LE(g_reportsReceived.load() - 3, 2 * 32 + 4);
    tdUSBDisableMonitoring(id);
    tdSimUnplugDevice(device.device());
}

TEST_F(PagesTest, WritesEveryPageOfA23Key) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("23", &reader);
    Bytes data = Pattern(512, 5);
    // These two bytes check the text form: 0x0A needs its leading zero and 0xFF its capitals.
    data[0] = 0x0A;
    data[1] = 0xFF;
    ASSERT_EQ(tdUSBWritePagesToKey(id, 16, data.data(), 512), TD_OK);
    EXPECT_EQ(tdUSBGetLastError(), TD_OK);
    EXPECT_EQ(KeyMemory(reader), data);

    // A write starts with "sbs" and the number of pages, 016, not a page index. The pages follow
    // in order from page 0, each as one text of 64 digits.
    std::vector<std::string> expected{"sbs", "016"};
    for (int page = 0; page < 16; ++page) expected.push_back(Hex(data.data() + page * 32, 32));
    const auto dialogue = Dialogue(reader);
    EXPECT_EQ(dialogue, expected);
    ASSERT_GE(dialogue.size(), 3u);
    // Compared with a literal, so the digits are checked without the Hex helper that built the
    // expected list.
    EXPECT_EQ(dialogue[2].substr(0, 4), "0AFF");

    // What was written reads back.
    Bytes buffer(32);
    ASSERT_EQ(tdUSBReadPageFromKey(id, 0, buffer.data(), 32), TD_OK);
    EXPECT_EQ(buffer, Bytes(data.begin(), data.begin() + 32));
}

// Five pages of data are passed with a page count of 3. The count decides: 192 bytes are written
// and the other 128 are ignored.
TEST_F(PagesTest, WritesExactlyThePageCountAlthoughMoreDataIsGiven) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("37", &reader);
    const Bytes data = Pattern(5 * 64, 11);
    ASSERT_EQ(tdUSBWritePagesToKey(id, 3, data.data(), 5 * 64), TD_OK);
    std::vector<std::string> expected{"ses", "003"};
    for (int page = 0; page < 3; ++page) expected.push_back(Hex(data.data() + page * 64, 64));
    EXPECT_EQ(Dialogue(reader), expected);
    const Bytes memory = KeyMemory(reader);
    ASSERT_EQ(memory.size(), 511u * 64);
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 3 * 64), Bytes(data.begin(), data.begin() + 3 * 64));
    // The key memory past the third page is still zero, so neither the surplus data nor anything
    // else reached it.
    EXPECT_TRUE(IsZero(Bytes(memory.begin() + 3 * 64, memory.end())));
}

// The checks run in this order: null data, debug mode, key, data size, page count, amount of data.
// Many rows break several rules at once and expect the code of the first, so moving a check
// changes the result.
TEST_F(PagesTest, WriteChecksItsArgumentsInOrder) {
    struct Case {
        const char* name;
        const char* familyCode;  // null: no key
        int32_t pageCount;
        int32_t size;
        bool nullData;
        bool debugMode;
        int32_t expected;
    };
    // With 32-byte pages, 33 and -33 leave a remainder and fail the size check. -32 leaves none,
    // passes it, and is then less than the 32 bytes one page needs. Two pages need 64 bytes, so 32
    // are too few.
    const Case cases[] = {
        {"null data before debug mode", "23", 17, 33, true, true, TD_ERR_NULL_POINTER},
        {"debug mode before the key", nullptr, 17, 33, false, true, TD_ERR_TIMEOUT},
        {"no key before the data size", nullptr, 17, 33, false, false, TD_ERR_WRONG_KEY_TYPE},
        {"unknown family", "99", 1, 32, false, false, TD_ERR_WRONG_KEY_TYPE},
        {"data size before the page count", "23", 17, 33, false, false, TD_ERR_WRONG_PAGE_SIZE},
        {"negative data size not a multiple", "23", 1, -33, false, false, TD_ERR_WRONG_PAGE_SIZE},
        {"page count above the key's", "23", 17, 32 * 17, false, false, TD_ERR_WRONG_PAGE_COUNT},
        {"page count before too few data", "23", 0, 32, false, false, TD_ERR_WRONG_PAGE_COUNT},
        {"negative page count", "23", -1, 32, false, false, TD_ERR_WRONG_PAGE_COUNT},
        {"too few data", "23", 2, 32, false, false, TD_ERR_TOO_FEW_DATA},
        {"negative data size", "23", 1, -32, false, false, TD_ERR_TOO_FEW_DATA},
        {"a single page of a 14 key at most", "14", 2, 64, false, false, TD_ERR_WRONG_PAGE_COUNT},
    };
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    // 17 pages, one more than a 23 key holds, so the row with a count of 17 passes a buffer as
    // large as it claims.
    const Bytes data(32 * 17, 0x42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.familyCode) {
            tdSimReaderPlaceKey(reader, c.familyCode, kKeyId, kKeyCrc);
        } else {
            tdSimReaderRemoveKey(reader);
        }
        // Debug mode stays on until it is switched off, so it is set in every case, not just where
        // it is wanted.
        ASSERT_EQ(tdUSBSetDebugMode(id, c.debugMode ? 1 : 0), TD_OK);
        tdSimReaderClearLog(reader);
        EXPECT_EQ(tdUSBWritePagesToKey(id, c.pageCount, c.nullData ? nullptr : data.data(), c.size), c.expected);
        EXPECT_EQ(tdUSBGetLastError(), c.expected);
        for (const auto& command : Commands(reader)) EXPECT_EQ(command, "key") << "only the key may be asked for";
        if (c.debugMode || c.nullData) {
            // Debug mode holds back even the key query, which is why that row ends in a timeout
            // and not in a wrong key type.
            EXPECT_EQ(tdSimReaderOutputReportCount(reader), 0);
        }
    }
    ASSERT_EQ(tdUSBSetDebugMode(id, 0), TD_OK);
    // The data is null as well, but the unknown id is reported: the connection is checked before
    // the arguments.
    EXPECT_EQ(tdUSBWritePagesToKey(kUnknownId, 1, nullptr, 32), TD_ERR_DEVICE_NOT_FOUND);
    ASSERT_EQ(tdUSBDisconnectFromDevice(id), TD_OK);
    EXPECT_EQ(tdUSBWritePagesToKey(id, 1, nullptr, 32), TD_ERR_NOT_CONNECTED);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NOT_CONNECTED);
}

// Every failure of a write comes back as a timeout, also a plain refusal, so the caller cannot
// tell the two apart. The dialogue shows how far the write got before it stopped.
TEST_F(PagesTest, RefusalsAndMissingRepliesEndTheWrite) {
    const Bytes data = Pattern(4 * 32, 21);
    // The third page covers bytes 64 to 95. Its own text serves as the fault's trigger, so the
    // refusal hits this page and not the others.
    const std::string third = Hex(data.data() + 64, 32);
    struct Case {
        const char* name;
        std::string trigger;
        int32_t fault;
        std::vector<std::string> dialogue;
    };
    // The page count "004" still goes out when "sbs" is refused or unanswered, but no page
    // follows. When the third page is refused, the first two have already been sent and the fourth
    // is not.
    const Case cases[] = {
        {"start refused", "sbs", TD_SIM_FAULT_NOK, {"sbs", "004"}},
        {"start unanswered", "sbs", TD_SIM_FAULT_NO_ANSWER, {"sbs", "004"}},
        {"count refused", "004", TD_SIM_FAULT_NOK, {"sbs", "004"}},
        {"third page refused",
         third,
         TD_SIM_FAULT_NOK,
         {"sbs", "004", Hex(data.data(), 32), Hex(data.data() + 32, 32), third}},
    };
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("23", &reader);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdSimReaderSetFault(reader, c.trigger.c_str(), c.fault, 1, 0);
        tdSimReaderClearLog(reader);
        EXPECT_EQ(tdUSBWritePagesToKey(id, 4, data.data(), static_cast<int32_t>(data.size())), TD_ERR_TIMEOUT);
        EXPECT_EQ(tdUSBGetLastError(), TD_ERR_TIMEOUT);
        EXPECT_EQ(Dialogue(reader), c.dialogue);
    }
}

}  // namespace
