// The reader model's ordinary firmware: report framing both ways, the text
// commands and their dialogues, event reports.
#include <algorithm>
#include <ostream>

#include "fake_host.h"
#include "tallidor_usb.h"

namespace td::sim {
namespace {

using Texts = std::vector<std::string>;

// Both identities have the same fixed layout and come to 52 characters, so either fits one report
// of 62. Without a key the family, ID and CRC fields are filled with zeros rather than left out.
const std::string kNoKey = "key removed Family Code: 00 ID: 000000000000 CRC: 00";
const std::string kKey23 = "key present Family Code: 23 ID: 0000012345AB CRC: 7E";

// Gives bytes that step by 7 and wrap at 256, so neighbours differ and a shifted or swapped byte
// shows up in a comparison. Pattern(32, 5) starts 05, 0C, 13; tests that need two distinguishable
// pages pass two different seeds.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<uint8_t>(seed + index * 7);
    }
    return bytes;
}

// The layout pinned here holds for reports in both directions: byte 0 is zero, byte 1 counts the
// reports still to come including this one, byte 2 is the number of characters, and the text
// starts at byte 3.
TEST(ReplyFraming, LongReplyCountsDownInReportsOf62WithZeroPadding) {
    FakeHost host;
    host.Send("ree");
    const std::vector<Report> reports = host.TakeReports();
    ASSERT_EQ(reports.size(), 3u);
    // The reply is 64 EEPROM bytes as 128 hex digits plus "EOT", 131 characters, which splits into
    // 62 + 62 + 7.
    const uint8_t expectedChars[] = {62, 62, 7};
    for (size_t index = 0; index < reports.size(); ++index) {
        EXPECT_EQ(reports[index][0], 0);
        EXPECT_EQ(reports[index][1], 3 - index);
        EXPECT_EQ(reports[index][2], expectedChars[index]);
        // Padding begins right after the text, so in the last report the bytes from 3 + 7 = 10
        // onwards must be zero.
        EXPECT_TRUE(std::all_of(reports[index].begin() + 3 + reports[index][2], reports[index].end(),
                                [](uint8_t byte) { return byte == 0; }));
    }
    EXPECT_EQ(TextsOf(reports)[0].substr(128), "EOT");
}

// The split style changes how many characters a report carries, not the layout: the countdown in
// byte 1 and the length in byte 2 work as before, and joining the pieces gives back the same
// single text.
TEST(ReplyFraming, SplitStyleUsesReportsOfSevenCharacters) {
    FakeHost host;
    host.Change([](ReaderState& state) { state.replyStyle = kStyleSplit; });
    host.Send("ver");
    const std::vector<Report> reports = host.TakeReports();
    ASSERT_EQ(reports.size(), 3u);  // "TD-FW 2.10 2026-11": 7 + 7 + 4
    EXPECT_EQ(reports[0][1], 3);
    EXPECT_EQ(reports[0][2], 7);
    EXPECT_EQ(reports[2][1], 1);
    EXPECT_EQ(reports[2][2], 4);
    EXPECT_EQ(TextsOf(reports), Texts{"TD-FW 2.10 2026-11"});
}

// The image is 128 hex digits and cannot fit one report, so it is sent by hand as 62 + 62 + 4
// characters with byte 1 going 3, 2, 1. The report with countdown 1 completes the command, and
// nothing may be answered before it.
TEST(CommandReassembly, TextOverSeveralReportsIsOneCommandAnsweredAfterItsLastReport) {
    FakeHost host;
    // The EEPROM write has two short steps before the image: the command and the page "001".
    // Without both, the long text would not be taken as an image.
    ASSERT_EQ(host.Exchange("wee"), Texts{"OK"});
    ASSERT_EQ(host.Exchange("001"), Texts{"OK"});
    const std::vector<uint8_t> image = Pattern(kEepromSize, 3);
    const std::string text = Hex(image);

    // The first two reports of the image must not be answered.
    Report first{};
    first[1] = 3;
    first[2] = 62;
    std::copy_n(text.begin(), 62, first.begin() + 3);
    host.SendFrame(first);
    EXPECT_TRUE(host.TakeReports().empty());
    // Copying the first report keeps its length of 62; the countdown and the whole text area are
    // then overwritten.
    Report second = first;
    second[1] = 2;
    std::copy_n(text.begin() + 62, 62, second.begin() + 3);
    host.SendFrame(second);
    EXPECT_TRUE(host.TakeReports().empty());
    // Starts from zeros instead of a copy, so no characters of the earlier reports remain behind
    // the four that are valid.
    Report last{};
    last[1] = 1;
    last[2] = 4;
    std::copy_n(text.begin() + 124, 4, last.begin() + 3);
    host.SendFrame(last);
    EXPECT_EQ(host.TakeTexts(), Texts{"OK"});

    const ReaderState state = host.State();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), state.eeprom.begin()));
    // The command log holds reassembled texts, so the three image reports count as one entry. The
    // report log holds raw reports: one for "wee", one for "001" and three for the image, which
    // puts the second image report at index 3.
    EXPECT_EQ(state.commandLog, (Texts{"wee", "001", text}));
    ASSERT_EQ(state.reportLog.size(), 5u);
    EXPECT_EQ(state.reportLog[3], std::vector<uint8_t>(second.begin(), second.end()));
}

// A length byte of 200 would reach past the end of the report, so the model takes 62 characters at
// most. The command becomes "key" followed by 59 zero characters, which matches no command name.
TEST(CommandReassembly, LengthByteAboveOneReportIsCutToTheReport) {
    FakeHost host;
    Report report{};
    report[1] = 1;
    report[2] = 200;
    std::memcpy(report.data() + 3, "key", 3);
    host.SendFrame(report);
    const ReaderState state = host.State();
    ASSERT_EQ(state.commandLog.size(), 1u);
    EXPECT_EQ(state.commandLog[0].size(), 62u);
    EXPECT_TRUE(host.TakeReports().empty());  // not "key" any more: unknown, unanswered
}

// One row of the command table: the text sent, the exact replies (an empty list means silence) and
// a look at the state afterwards. The check is a plain function pointer, so its lambdas cannot
// capture anything.
struct SimpleCase {
    const char* command;
    Texts replies;
    void (*check)(const ReaderState&);
};

// GoogleTest finds this by argument-dependent lookup and prints the command in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const SimpleCase& c, std::ostream* out) {
    *out << '"' << c.command << '"';
}

class SimpleCommands : public ::testing::TestWithParam<SimpleCase> {};

// Each row gets its own host, so no row sees modes or a log left by another. The replies are
// collected before the state is examined.
TEST_P(SimpleCommands, AnswerAndChangeState) {
    FakeHost host;
    EXPECT_EQ(host.Exchange(GetParam().command), GetParam().replies);
    GetParam().check(host.State());
}

// The LED commands change state without answering. "KEY" is neither answered nor allowed to touch
// the LED, because command names are case-sensitive. Even the empty text is logged as a received
// command.
INSTANTIATE_TEST_SUITE_P(
    Table, SimpleCommands,
    ::testing::Values(SimpleCase{"evs", {"Eventmode on"}, [](const ReaderState& s) { EXPECT_TRUE(s.eventMode); }},
                      SimpleCase{"evl", {"Eventmode off"}, [](const ReaderState& s) { EXPECT_FALSE(s.eventMode); }},
                      SimpleCase{"ems", {"OK Config Mode on"}, [](const ReaderState& s) { EXPECT_TRUE(s.configMode); }},
                      SimpleCase{
                          "eml", {"OK Config Mode off"}, [](const ReaderState& s) { EXPECT_FALSE(s.configMode); }},
                      SimpleCase{"sto", {"Timeout OFF"}, [](const ReaderState& s) { EXPECT_FALSE(s.timeoutActive); }},
                      SimpleCase{"ver", {"TD-FW 2.10 2026-11"}, [](const ReaderState&) {}},
                      SimpleCase{"gon", {}, [](const ReaderState& s) { EXPECT_EQ(s.ledState, TD_LED_GREEN); }},
                      SimpleCase{"ron", {}, [](const ReaderState& s) { EXPECT_EQ(s.ledState, TD_LED_RED); }},
                      SimpleCase{"off", {}, [](const ReaderState& s) { EXPECT_EQ(s.ledState, TD_LED_OFF); }},
                      SimpleCase{"KEY", {}, [](const ReaderState& s) { EXPECT_EQ(s.ledState, -1); }},
                      SimpleCase{"", {}, [](const ReaderState& s) { EXPECT_EQ(s.commandLog, Texts{""}); }}));

// One host goes through no key, key placed, and key removed again, which shows that the answer
// follows the current key and not the last one seen. Outside event mode the placing itself sends
// nothing that could mix into the replies.
TEST(KeyQuery, AnswersWithTheKeyOrWithTheEmptyIdentity) {
    FakeHost host;
    EXPECT_EQ(host.Exchange("key"), Texts{kNoKey});
    PlaceKey(host.model(), MakeKey("23", "0000012345AB", "7E"));
    EXPECT_EQ(host.Exchange("key"), Texts{kKey23});
    // In this style "EOT" is a reply text of its own ahead of the identity, not a prefix of it,
    // and it is sent whether or not a key is present.
    host.Change([](ReaderState& state) { state.replyStyle = kStyleEotBeforeKey; });
    EXPECT_EQ(host.Exchange("key"), (Texts{"EOT", kKey23}));
    RemoveKey(host.model());
    EXPECT_EQ(host.Exchange("key"), (Texts{"EOT", kNoKey}));
}

// Each text is one or more characters too long: the family is cut to 2, the ID to 12 and the CRC
// to 2. That restores the 52-character reply, where uncut fields would let the length depend on
// the caller.
TEST(KeyQuery, KeyTextsAreCutToTheirFieldsSoTheReplyFitsOneReport) {
    FakeHost host;
    PlaceKey(host.model(), MakeKey("230", "0000012345ABCDEF", "7EX"));
    host.Send("key");
    const std::vector<Report> reports = host.TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(TextsOf(reports), Texts{kKey23});
}

// The family code alone decides the geometry: "23" has 16 × 32 = 512 bytes, "37" has 511 × 64 =
// 32704. Family "01" gets no pages and an empty memory, which the page commands later refuse.
TEST(KeyGeometry, FamilySizesTheMemory) {
    struct Case {
        const char* family;
        int32_t pageSize, pageCount;
    };
    for (const Case& c : {Case{"23", 32, 16}, Case{"14", 32, 1}, Case{"37", 64, 511}, Case{"01", 0, 0}}) {
        const Key key = MakeKey(c.family, "0000000000AA", "00");
        EXPECT_EQ(key.pageSize, c.pageSize) << c.family;
        EXPECT_EQ(key.pageCount, c.pageCount) << c.family;
        EXPECT_EQ(key.memory, std::vector<uint8_t>(static_cast<size_t>(c.pageSize * c.pageCount), 0)) << c.family;
    }
}

// The same place and remove steps run before, during and after event mode, so silence in the first
// and last part shows that the mode, not the key, decides whether a report goes out.
TEST(EventMode, PlacingAndRemovingReportOnlyInEventMode) {
    FakeHost host;
    PlaceKey(host.model(), MakeKey("23", "0000012345AB", "7E"));
    RemoveKey(host.model());
    EXPECT_TRUE(host.TakeReports().empty());

    ASSERT_EQ(host.Exchange("evs"), Texts{"Eventmode on"});
    PlaceKey(host.model(), MakeKey("23", "0000012345AB", "7E"));
    RemoveKey(host.model());
    RemoveKey(host.model());  // nothing there: nothing to report
    EXPECT_EQ(host.TakeTexts(), (Texts{kKey23, kNoKey}));

    ASSERT_EQ(host.Exchange("evl"), Texts{"Eventmode off"});
    PlaceKey(host.model(), MakeKey("23", "0000012345AB", "7E"));
    EXPECT_TRUE(host.TakeReports().empty());
}

// One page read dialogue: the key placed beforehand, the start command with its reply, then the
// page text. expectedPage selects which part of the key's memory must come back.
struct PageReadCase {
    const char* name;
    const char* family;  // nullptr: no key
    const char* command;
    const char* page;
    int32_t style;
    Texts startReply;
    int32_t expectedPage;  // -1: the page text is refused
};

void PrintTo(const PageReadCase& c, std::ostream* out) {
    *out << c.name;
}

class PageRead : public ::testing::TestWithParam<PageReadCase> {};

// Runs both steps and computes the expected page from the model's own memory. Rows that are
// refused return early, before anything depends on a key being present.
TEST_P(PageRead, Dialogue) {
    const PageReadCase& c = GetParam();
    FakeHost host;
    host.Change([&](ReaderState& state) { state.replyStyle = c.style; });
    size_t pageSize = 0;
    if (c.family) {
        Key key = MakeKey(c.family, "0000012345AB", "7E");
        for (size_t index = 0; index < key.memory.size(); ++index) {
            // index * 13 alone repeats after 256 bytes, which is 8 pages of 32, so a wrong page
            // could look right. Adding index / 251 separates them: page 5 of family 23 starts at
            // byte 160 with 20 hex, page 13 at byte 416 with 21 hex.
            key.memory[index] = static_cast<uint8_t>(index * 13 + index / 251);
        }
        // Taken before the key is moved into the model, since the local key must not be relied on
        // afterwards.
        pageSize = static_cast<size_t>(key.pageSize);
        PlaceKey(host.model(), std::move(key));
    }
    ASSERT_EQ(host.Exchange(c.command), c.startReply);
    const Texts pageReply = host.Exchange(c.page);
    if (c.expectedPage < 0) {
        // A bad page text gets "NOK" only when the start command opened the dialogue. If the start
        // was itself refused, the page text arrives as an ordinary unknown command and gets no
        // answer.
        EXPECT_EQ(pageReply, c.startReply == Texts{"OK"} ? Texts{"NOK"} : Texts{});
        return;
    }
    const std::vector<uint8_t> memory = host.State().key->memory;
    // Page 510 of family 37 starts at 510 × 64 = 32640 and ends exactly at the memory's end,
    // 32704.
    const auto begin = memory.begin() + static_cast<std::ptrdiff_t>(c.expectedPage * pageSize);
    Texts expected{Hex(std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(pageSize)))};
    // The style is a set of flags, so it is tested by bit. The "OK" comes as a separate text
    // before the page.
    if (c.style & kStyleOkBeforePage) {
        expected.insert(expected.begin(), "OK");
    }
    EXPECT_EQ(pageReply, expected);
}

// "lbs" reads keys with 32-byte pages and "les" those with 64-byte pages; a mismatch is refused at
// the start command. Pages count from 0, so 16 pages end at "015" and "016" is refused. The row
// names become test names and must therefore be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Table, PageRead,
                         ::testing::Values(PageReadCase{"Family23Page5", "23", "lbs", "005", 0, {"OK"}, 5},
                                           PageReadCase{"LastPageOf37", "37", "les", "510", 0, {"OK"}, 510},
                                           PageReadCase{
                                               "OkBeforePage", "14", "lbs", "000", kStyleOkBeforePage, {"OK"}, 0},
                                           PageReadCase{"PageEqualToCount", "23", "lbs", "016", 0, {"OK"}, -1},
                                           PageReadCase{"PageNotANumber", "23", "lbs", "0x5", 0, {"OK"}, -1},
                                           PageReadCase{"WrongPageSize", "23", "les", "000", 0, {"NOK"}, -1},
                                           PageReadCase{"NoKey", nullptr, "lbs", "000", 0, {"NOK"}, -1},
                                           PageReadCase{"FamilyWithoutMemory", "01", "lbs", "000", 0, {"NOK"}, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page of 64 bytes is 128 hex digits without a trailing "EOT": 62 + 62 + 4 characters.
TEST(PageRead, PageTextOf64BytePageTakesThreeReports) {
    FakeHost host;
    PlaceKey(host.model(), MakeKey("37", "0000012345AB", "7E"));
    host.Exchange("les");
    host.Send("000");
    EXPECT_EQ(host.TakeReports().size(), 3u);
}

// The number after "sbs" is how many pages follow, not a page address. "002" therefore accepts two
// page texts, which go to bytes 0 to 31 and 32 to 63 and leave the rest of the key untouched.
TEST(PageWrite, PagesGoToPagesZeroOneAndSoOnInOrder) {
    FakeHost host;
    PlaceKey(host.model(), MakeKey("23", "0000012345AB", "7E"));
    const std::vector<uint8_t> first = Pattern(32, 1), second = Pattern(32, 90);
    EXPECT_EQ(host.Exchange("sbs"), Texts{"OK"});
    EXPECT_EQ(host.Exchange("002"), Texts{"OK"});
    EXPECT_EQ(host.Exchange(Hex(first)), Texts{"OK"});
    EXPECT_EQ(host.Exchange(Hex(second)), Texts{"OK"});
    // The dialogue is over: a third page text is no command.
    EXPECT_EQ(host.Exchange(Hex(first)), Texts{});

    const std::vector<uint8_t> memory = host.State().key->memory;
    EXPECT_TRUE(std::equal(first.begin(), first.end(), memory.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), memory.begin() + 32));
    EXPECT_TRUE(std::all_of(memory.begin() + 64, memory.end(), [](uint8_t byte) { return byte == 0; }));
}

// Replies are collected over all three steps. After a refusal the remaining texts are still sent
// but find no dialogue and stay unanswered, so the expected list simply ends at "NOK".
TEST(PageWrite, RefusalsEndTheDialogue) {
    struct Case {
        const char* name;
        const char* family;
        const char* command;
        const char* count;
        std::string page;
        Texts replies;  // to command, count, page
    };
    // The pattern's hex text contains letters, for example 0C as its second byte, so the
    // lower-case copy really differs from it.
    const std::string good = Hex(Pattern(32, 5));
    std::string lower = good;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    // Counts must lie between 1 and the key's page count: 17 exceeds the 16 pages of family 23,
    // and 2 exceeds the single page of family 14. A page text must be exactly two upper-case
    // digits per byte, so 62 characters for 32 bytes are refused.
    const Case cases[] = {
        {"count 0", "23", "sbs", "000", good, {"OK", "NOK"}},
        {"count above pages", "23", "sbs", "017", good, {"OK", "NOK"}},
        {"count above pages of 14", "14", "sbs", "002", good, {"OK", "NOK"}},
        {"page too short", "23", "sbs", "001", good.substr(2), {"OK", "OK", "NOK"}},
        {"page in lower case", "23", "sbs", "001", lower, {"OK", "OK", "NOK"}},
        {"wrong page size", "23", "ses", "001", good, {"NOK"}},
        {"64-byte page to 37", "37", "ses", "001", Hex(Pattern(64, 5)), {"OK", "OK", "OK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        PlaceKey(host.model(), MakeKey(c.family, "0000012345AB", "7E"));
        Texts replies = host.Exchange(c.command);
        for (const std::string& next : {std::string(c.count), c.page}) {
            const Texts more = host.Exchange(next);
            replies.insert(replies.end(), more.begin(), more.end());
        }
        EXPECT_EQ(replies, c.replies);
        // Only a row that reaches a third "OK" may change the memory. A new key is all zeros and
        // the patterns are not, so any nonzero byte proves a write.
        const bool written = c.replies.size() == 3 && c.replies[2] == "OK";
        const std::vector<uint8_t> memory = host.State().key->memory;
        EXPECT_EQ(std::any_of(memory.begin(), memory.end(), [](uint8_t byte) { return byte != 0; }), written);
    }
}

// A command name takes precedence over the pending page step and cancels it. The later "005" then
// has no dialogue to belong to, although it would have been a valid page.
TEST(Dialogue, CommandNameInsteadOfTheNextStepRunsAsCommand) {
    FakeHost host;
    PlaceKey(host.model(), MakeKey("23", "0000012345AB", "7E"));
    ASSERT_EQ(host.Exchange("lbs"), Texts{"OK"});
    EXPECT_EQ(host.Exchange("key"), Texts{kKey23});
    EXPECT_EQ(host.Exchange("005"), Texts{});  // the page read was given up
}

// The serial number sits at byte 32, which is digit 64 of the text, low byte first: 0x1234 reads
// "3412". The 32 bytes before it are zero in a new image.
TEST(Eeprom, ImageCarriesTheSerialNumberLittleEndian) {
    FakeHost host(0x1234);
    const Texts replies = host.Exchange("ree");
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].size(), 131u);
    EXPECT_EQ(replies[0].substr(64, 4), "3412");
    EXPECT_EQ(replies[0].substr(0, 64), std::string(64, '0'));

    host.Change([](ReaderState& state) { SetSerialNumber(state, 65535); });
    EXPECT_EQ(host.Exchange("ree")[0].substr(64, 4), "FFFF");
}

// An image is taken whole or not at all. The refused rows check the serial byte as well, to show
// that the old contents survived.
TEST(Eeprom, WriteDialogue) {
    struct Case {
        const char* name;
        const char* page;
        std::string image;
        Texts replies;  // to "wee", page, image
        bool replaced;
    };
    const std::vector<uint8_t> image = Pattern(kEepromSize, 11);
    std::string badImage = Hex(image);
    // Position 70 is a digit of byte 35, so the bytes before it would decode correctly. They must
    // not be stored either.
    badImage[70] = 'g';
    const Case cases[] = {
        {"accepted", "001", Hex(image), {"OK", "OK", "OK"}, true},
        {"other page", "002", Hex(image), {"OK", "NOK"}, false},
        {"image too short", "001", Hex(image).substr(1), {"OK", "OK", "NOK"}, false},
        {"image not hex", "001", badImage, {"OK", "OK", "NOK"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Serial 7 fits the low byte, so that one byte identifies the old image. The new pattern
        // has 11 + 32 × 7 = 235 at the same place and cannot be mistaken for it.
        FakeHost host(7);
        Texts replies = host.Exchange("wee");
        for (const std::string& next : {std::string(c.page), c.image}) {
            const Texts more = host.Exchange(next);
            replies.insert(replies.end(), more.begin(), more.end());
        }
        EXPECT_EQ(replies, c.replies);
        const ReaderState state = host.State();
        EXPECT_EQ(std::equal(image.begin(), image.end(), state.eeprom.begin()), c.replaced);
        if (!c.replaced) {
            EXPECT_EQ(state.eeprom[kEepromSerialOffset], 7);
        }
    }
}

// The erase runs in two steps, and a wrong password must leave the EEPROM as it was. After the
// right one every byte is FF, including the serial number.
TEST(Eeprom, EraseNeedsThePassword) {
    FakeHost host(99);
    EXPECT_EQ(host.Exchange("del"), Texts{"Delete EEPROM activated - send password"});
    EXPECT_EQ(host.Exchange("wrong"), Texts{"error"});
    EXPECT_EQ(host.State().eeprom[kEepromSerialOffset], 99);

    // The password is set to a command name on purpose. Elsewhere a command name cancels the
    // pending step, but here it has to be compared as the password first.
    host.Change([](ReaderState& state) { state.erasePassword = "key"; });
    EXPECT_EQ(host.Exchange("del"), Texts{"Delete EEPROM activated - send password"});
    EXPECT_EQ(host.Exchange("key"), Texts{"OK"});  // the password step takes command names too
    const ReaderState state = host.State();
    EXPECT_TRUE(std::all_of(state.eeprom.begin(), state.eeprom.end(), [](uint8_t byte) { return byte == 0xFF; }));
}

// Nothing changes the state before the erase, so this pins the password that a new model starts
// with.
TEST(Eeprom, DefaultPasswordIsDocumentedOne) {
    FakeHost host;
    host.Exchange("del");
    EXPECT_EQ(host.Exchange("tdsim-erase"), Texts{"OK"});
}

}  // namespace
}  // namespace td::sim
