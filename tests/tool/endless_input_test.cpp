// Inputs that never end, and inputs at the most a command can use. Each
// command stops reading at that bound and fails at once with the reason.
// Every run has a time limit and a capped address space, so a command that
// reads on fails its test (killed, or out of memory) instead of holding it.
#include "tool_process.h"

namespace {

struct BoundedInput {
    const char* name;
    // A shell command line; "$0" is tdusb, run on the simulator with the
    // trace on.
    std::string shell;
    int exitStatus;
    std::string message;
};

void PrintTo(const BoundedInput& input, std::ostream* os) {
    *os << input.name;
}

// A file of exactly the most `eeprom write` reads: 8 characters a byte and 4 KiB.
constexpr size_t kMostEepromFile = 64 * 8 + 4096;

const std::vector<BoundedInput> kBoundedInputs = {
    {"FlashFromAFileWithoutLineFeeds", R"("$0" --sim-bootloader firmware flash /dev/zero)", 2,
     "/dev/zero:1: the line is longer than any record (1024 characters at most)"},
    {"FlashFromEndlessBlankLines", R"(yes '' | "$0" --sim-bootloader firmware flash -)", 2,
     "standard input:66561: more lines than a file for the program memory 0x000000-0x007fff can use (66560 at "
     "most)"},
    {"FlashFromEndlessAddressRecords", R"(yes ':020000040000FA' | "$0" --sim-bootloader firmware flash -)", 2,
     "standard input:66561: more lines than a file for the program memory"},
    {"WriteFromAnEndlessFile", R"("$0" write /dev/zero)", 2,
     "/dev/zero is too large: more than 265728 bytes, and the largest key holds 32704 bytes"},
    {"WriteFromAnEndlessStandardInput", R"("$0" write - </dev/zero)", 2,
     "standard input is too large: more than 265728 bytes"},
    {"WriteFromAnEndlessHexDump", R"(yes '00000000:  00' | "$0" write --format hex -)", 2,
     "standard input is too large: more than 265728 bytes"},
    {"EepromWriteFromAnEndlessFile", R"("$0" eeprom write /dev/zero)", 2,
     "/dev/zero is too large: more than 4608 bytes, and the EEPROM takes exactly 64 bytes"},
    {"EepromWriteFromTheLargestFileItReads",
     R"(head -c )" + std::to_string(kMostEepromFile) + R"( /dev/zero | "$0" eeprom write -)", 2,
     "standard input holds 4608 bytes; the EEPROM takes exactly 64"},
    {"EepromWriteFromAFileOneByteLarger",
     R"(head -c )" + std::to_string(kMostEepromFile + 1) + R"( /dev/zero | "$0" eeprom write -)", 2,
     "standard input is too large: more than 4608 bytes"},
    {"EndlessPassword", R"(tr '\000' a </dev/zero | "$0" eeprom erase --password-stdin)", 2,
     "the password on standard input is longer than 15810 characters, the most one command to the reader carries; "
     "nothing was sent"},
    {"PasswordOneCharacterTooLong", R"(head -c 15811 /dev/zero | tr '\000' a | "$0" eeprom erase --password-stdin)", 2,
     "the password on standard input is longer than 15810 characters"},
};

class BoundedInputTest : public ToolTest, public ::testing::WithParamInterface<BoundedInput> {};

TEST_P(BoundedInputTest, EndsAtOnceWithTheReasonAndSendsNothing) {
    const BoundedInput& bounded = GetParam();
    RunOptions options;
    options.timeLimit = std::chrono::seconds(30);
    options.addressSpaceLimit = size_t{1} << 30;
    const std::string tool = R"("$0" --sim --sim-time-divisor 20 --trace)";
    std::string shell = bounded.shell;
    shell.replace(shell.find(R"("$0")"), 4, tool);
    const ToolRun run = RunProgram("/bin/sh", {"-c", shell, TDUSB_PATH}, options);
    ASSERT_FALSE(run.timedOut) << run;
    EXPECT_EQ(run.exitStatus, bounded.exitStatus) << run;
    EXPECT_NE(run.err.find("tdusb: " + bounded.message), std::string::npos) << run;
    EXPECT_EQ(run.err.find("] sent "), std::string::npos) << run;
}

INSTANTIATE_TEST_SUITE_P(Table, BoundedInputTest, ::testing::ValuesIn(kBoundedInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// The longest password one command carries is read whole and goes to the
// reader, which judges it, also with a carriage return at the line's end.
TEST_F(ToolTest, TheLongestPasswordGoesToTheReader) {
    for (const char* lineEnd : {"\n", "\r\n"}) {
        const ToolRun run = Sim({"eeprom", "erase", "--password-stdin"}, std::string(15810, 'a') + lineEnd);
        EXPECT_EQ(run.exitStatus, 1) << run;
        EXPECT_NE(run.err.find("erasing the EEPROM of reader 0: Wrong password (-8)"), std::string::npos) << run;
    }
}

}  // namespace
