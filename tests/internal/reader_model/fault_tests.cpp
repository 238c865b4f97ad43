// Faults of the reader model, its late replies and its use from two threads.
#include <algorithm>
#include <ostream>
#include <thread>

#include "fake_host.h"

namespace td::sim {
namespace {

using Texts = std::vector<std::string>;

// A positive times is the number of commands the fault hits, -1 keeps it in force, and 0 removes
// the fault for that trigger. The delay is given only with FaultKind::Late.
Fault MakeFault(const char* trigger, FaultKind kind, int32_t times, int32_t delayMs = 0) {
    return {trigger, kind, times, delayMs};
}

// One row: the fault, the command that triggers it and the complete replies expected while it is
// active. The name also becomes part of the test's name, so it must be unique and hold only
// letters, digits or underscores.
struct TextFaultCase {
    const char* name;
    FaultKind kind;
    const char* command;
    Texts replies;
};

// GoogleTest finds this by argument type and uses it to show the row's name in place of a dump of
// the struct's bytes.
void PrintTo(const TextFaultCase& c, std::ostream* out) {
    *out << c.name;
}

class TextFaults : public ::testing::TestWithParam<TextFaultCase> {};

TEST_P(TextFaults, ChangeOneReplyThenWearOff) {
    const TextFaultCase& c = GetParam();
    FakeHost host;
    // Set for a single use: the first exchange consumes it, and the second must give a different,
    // non-empty reply.
    SetFault(host.model(), MakeFault(c.command, c.kind, 1));
    EXPECT_EQ(host.Exchange(c.command), c.replies);
    const Texts normal = host.Exchange(c.command);
    EXPECT_FALSE(normal.empty());
    EXPECT_NE(normal, c.replies);
}

// The expected EEPROM image as 128 hex digits for 64 bytes. The digits "3412" at bytes 32 and 33
// are FakeHost's default serial number 4660 = 0x1234, low byte first, so changing that default
// breaks these rows.
const std::string kImage = std::string(64, '0') + "3412" + std::string(60, '0');

// CutShort keeps the first half, rounded down: "Timeout OFF" has 11 characters and leaves 5, while
// the "ree" reply has 128 + 3 = 131 and leaves 65. Garbage puts a "G", which is no hex digit, at
// that same middle position, index 65, turning "3412" into "3G12".
INSTANTIATE_TEST_SUITE_P(
    Table, TextFaults,
    ::testing::Values(
        TextFaultCase{"NoAnswer", FaultKind::NoAnswer, "evs", {}}, TextFaultCase{"Nok", FaultKind::Nok, "ver", {"NOK"}},
        TextFaultCase{"CutShort", FaultKind::CutShort, "sto", {"Timeo"}},
        TextFaultCase{"CutShortOverSeveralReports", FaultKind::CutShort, "ree", {kImage.substr(0, 65)}},
        TextFaultCase{
            "GarbageInHexText", FaultKind::Garbage, "ree", {kImage.substr(0, 65) + "G" + kImage.substr(66) + "EOT"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextFaultEffects, NokRefusesTheCommandItself) {
    FakeHost host;
    SetFault(host.model(), MakeFault("evs", FaultKind::Nok, 1));
    EXPECT_EQ(host.Exchange("evs"), Texts{"NOK"});
    // A refused command must have no effect, unlike the silenced one below, which differs only in
    // its missing reply.
    EXPECT_FALSE(host.State().eventMode);

    // NO_ANSWER only silences: the command still works.
    SetFault(host.model(), MakeFault("evs", FaultKind::NoAnswer, 1));
    EXPECT_EQ(host.Exchange("evs"), Texts{});
    EXPECT_TRUE(host.State().eventMode);
}

TEST(TextFaultEffects, GarbageLeavesTextsWithoutHexAlone) {
    FakeHost host;
    SetFault(host.model(), MakeFault("ems", FaultKind::Garbage, 1));
    // Single letters such as the "C" and "f" in "Config" are also hex digits, yet the reply passes
    // unchanged, so the fault needs more than a stray hex letter to act.
    EXPECT_EQ(host.Exchange("ems"), Texts{"OK Config Mode on"});
}

TEST(FaultTriggers, DialogueStepIsTriggeredByItsOwnText) {
    // The serial number 3 is the value to look for at the end. Had the 128 letters been stored as
    // hex, the EEPROM would hold 0xAA there.
    FakeHost host(3);
    SetFault(host.model(), MakeFault("001", FaultKind::Nok, 1));
    EXPECT_EQ(host.Exchange("wee"), Texts{"OK"});
    EXPECT_EQ(host.Exchange("001"), Texts{"NOK"});
    EXPECT_EQ(host.Exchange(std::string(128, 'A')), Texts{});  // refused step: the dialogue ended
    EXPECT_EQ(host.State().eeprom[kEepromSerialOffset], 3);
}

TEST(FaultTriggers, CountsAndWildcard) {
    FakeHost host;
    // The count belongs to the fault and not to a command: "gon" uses the first, "ver" the second,
    // and the next "ver" is answered normally.
    SetFault(host.model(), MakeFault("*", FaultKind::NoAnswer, 2));
    EXPECT_EQ(host.Exchange("gon"), Texts{});  // uses one although it has no reply
    EXPECT_EQ(host.Exchange("ver"), Texts{});
    EXPECT_EQ(host.Exchange("ver"), Texts{"TD-FW 2.10 2026-11"});

    // Both faults stay in force side by side. "ver" matches both and gets NOK, while "sto" matches
    // only the wildcard and stays silent.
    SetFault(host.model(), MakeFault("*", FaultKind::NoAnswer, -1));
    SetFault(host.model(), MakeFault("ver", FaultKind::Nok, -1));
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(host.Exchange("ver"), Texts{"NOK"});  // the exact trigger wins
        EXPECT_EQ(host.Exchange("sto"), Texts{});
    }
    SetFault(host.model(), MakeFault("ver", FaultKind::Nok, 0));  // clears that trigger only
    // With its own fault gone, "ver" falls back to the wildcard, which is still active.
    EXPECT_EQ(host.Exchange("ver"), Texts{});
    SetFault(host.model(), MakeFault("", FaultKind::None, 0));  // clears every fault
    EXPECT_EQ(host.Exchange("sto"), Texts{"Timeout OFF"});
    EXPECT_TRUE(host.State().faults.empty());
}

// The compared bytes are the length, the echoed command and three payload bytes. Undisturbed, they
// are 4, 0x06, '1', '.', '0'.
struct FrameFaultCase {
    const char* name;
    FaultKind kind;
    std::vector<uint8_t> answer;  // bytes 2 to 6; empty: no answer
};

void PrintTo(const FrameFaultCase& c, std::ostream* out) {
    *out << c.name;
}

class FrameFaults : public ::testing::TestWithParam<FrameFaultCase> {};

TEST_P(FrameFaults, ChangeTheVersionAnswer) {
    FakeHost host;
    EnterBootloader(host.model());
    // A frame's trigger is "#" and two hex digits, the same form in which the command log records
    // it.
    SetFault(host.model(), MakeFault("#06", GetParam().kind, 1));
    const std::vector<Report> answers = host.ExchangeFrame(Frame(0x06));
    if (GetParam().answer.empty()) {
        EXPECT_TRUE(answers.empty());
    } else {
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(std::vector<uint8_t>(answers[0].begin() + 2, answers[0].begin() + 7), GetParam().answer);
    }
    // The fault was set for one use, so the same request now gets its normal length of 4.
    const std::vector<Report> normal = host.ExchangeFrame(Frame(0x06));
    ASSERT_EQ(normal.size(), 1u);
    EXPECT_EQ(normal[0][2], 4);
}

// Nok keeps the echo but sets length 0, like a refused request. CutShort halves the length from 4
// to 2, leaving the echo and '1'. WrongEcho inverts 0x06 to 0xF9, WrongLength adds one without
// adding data, and Garbage inverts the payload but spares length and echo.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameFaults,
    ::testing::Values(FrameFaultCase{"NoAnswer", FaultKind::NoAnswer, {}},
                      FrameFaultCase{"Nok", FaultKind::Nok, {0, 0x06, 0, 0, 0}},
                      FrameFaultCase{"CutShort", FaultKind::CutShort, {2, 0x06, '1', 0, 0}},
                      FrameFaultCase{"WrongEcho", FaultKind::WrongEcho, {4, 0xF9, '1', '.', '0'}},
                      FrameFaultCase{"WrongLength", FaultKind::WrongLength, {5, 0x06, '1', '.', '0'}},
                      FrameFaultCase{"Garbage",
                                     FaultKind::Garbage,
                                     {4, 0x06, uint8_t{'1' ^ 0xFF}, uint8_t{'.' ^ 0xFF}, uint8_t{'0' ^ 0xFF}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameFaultEffects, NokRefusesTheWriteItself) {
    FakeHost host;
    EnterBootloader(host.model());
    SetFault(host.model(), MakeFault("#04", FaultKind::Nok, 1));
    host.ExchangeFrame(Frame(0x04, 2, 0x100, {1, 2}));
    // Unwritten memory reads 0xFF, so the 1 from the frame was not stored.
    EXPECT_EQ(host.State().programMemory[0x100], 0xFF);
}

TEST(LateReplies, ComeAfterLaterPromptReplies) {
    FakeHost host;
    // One use, so only "ver" is held back for 300 ms and "sto" overtakes it.
    SetFault(host.model(), MakeFault("ver", FaultKind::Late, 1, 300));
    host.Send("ver");
    host.Send("sto");
    // Exchange would return before the delayed reply. Each of the two texts fits in one report, so
    // two reports mean that both have come.
    ASSERT_TRUE(host.WaitForReports(2));
    EXPECT_EQ(host.TakeTexts(), (Texts{"Timeout OFF", "TD-FW 2.10 2026-11"}));
}

TEST(LateReplies, LateFrameAnswerArrivesWhole) {
    FakeHost host;
    EnterBootloader(host.model());
    SetFault(host.model(), MakeFault("#03", FaultKind::Late, 1, 20));
    host.SendFrame(Frame(0x03, 8, 0));
    ASSERT_TRUE(host.WaitForReports(1));
    const std::vector<Report> answers = host.TakeReports();
    ASSERT_EQ(answers.size(), 1u);
    // The echo plus the 8 bytes read, the same length as without a delay.
    EXPECT_EQ(answers[0][2], 9);
}

TEST(LateReplies, DestroyingTheModelDropsPendingRepliesWithoutWaiting) {
    FakeHost host;
    // 3,600,000 ms is one hour, far beyond the run of the test, so the reply is still pending when
    // the model is destroyed.
    SetFault(host.model(), MakeFault("*", FaultKind::Late, -1, 3'600'000));
    host.Send("ver");
    host.ResetModel();  // joins the worker; an hour-long wait would hang the test
    EXPECT_TRUE(host.TakeReports().empty());
}

// The test thread places keys while the host thread sends commands; every
// reply must be whole and every report the host sees well formed.
TEST(Threads, KeysChangeWhileTheHostTalks) {
    FakeHost host;
    // With event mode on, key changes send reports of their own among the command replies.
    // Exchange also takes the "evs" reply out, as the check at the end does not accept it.
    host.Exchange("evs");
    constexpr int kRounds = 300;
    std::thread keys([&] {
        for (int round = 0; round < kRounds; ++round) {
            PlaceKey(host.model(), MakeKey("23", "0000012345AB", "7E"));
            RemoveKey(host.model());
        }
    });
    std::vector<Report> reports;
    for (int round = 0; round < kRounds; ++round) {
        // Starts with "ree" and alternates, so a long reply of several reports is often under way
        // while keys change.
        host.Send(round % 2 ? "key" : "ree");
        const std::vector<Report> more = host.TakeReports();
        reports.insert(reports.end(), more.begin(), more.end());
    }
    // Must come before the last TakeReports, so that reports from the final key changes are
    // collected too.
    keys.join();
    const std::vector<Report> rest = host.TakeReports();
    reports.insert(reports.end(), rest.begin(), rest.end());
    // Texts are joined only after all reports are in, since one TakeReports may end in the middle
    // of a text. A report slipped in between the parts of another reply would spoil the length of
    // 131 or the "EOT" at index 128.
    for (const std::string& text : TextsOf(reports)) {
        const bool known = text.rfind("key present", 0) == 0 || text.rfind("key removed", 0) == 0 ||
                           (text.size() == 131 && text.substr(128) == "EOT");
        EXPECT_TRUE(known) << text;
    }
}

}  // namespace
}  // namespace td::sim
