/*
 * Runs the eeprom erase, read and write commands on the simulator and judges them by exit status,
 * messages and the trace on standard error. The erase tests follow a password from standard input
 * to the reader, and check that it stays out of the trace and that unusable input sends nothing.
 * The last test carries an image through a file: read, change, write, read back.
 */
#include <nlohmann/json.hpp>

#include "tool_process.h"

namespace {

using EepromTest = ToolTest;

constexpr const char* kSimPassword = "tdsim-erase";

TEST_F(EepromTest, ErasePasswordFromStandardInputIsMaskedInTheTrace) {
    const ToolRun run = Sim({"--trace", "eeprom", "erase", "--password-stdin"}, std::string(kSimPassword) + "\n");
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.err.find("EEPROM erased"), std::string::npos) << run;
    EXPECT_EQ(run.err.find(kSimPassword), std::string::npos) << run;
    // These are the first seven characters, "tdsim-e", as a hex dump would show them; the
    // plain-text search above would miss that form.
    EXPECT_EQ(run.err.find("74 64 73 69 6D 2D 65"), std::string::npos) << "the password's bytes in hex\n" << run;
    // One asterisk for each of the 11 characters of kSimPassword.
    EXPECT_NE(TracedText(run.err, "sent").find("del***********"), std::string::npos) << run;
}

TEST_F(EepromTest, PasswordLineMayEndInCarriageReturn) {
    const ToolRun run = Sim({"eeprom", "erase", "--password-stdin"}, std::string(kSimPassword) + "\r\n");
    EXPECT_EQ(run.exitStatus, 0) << run;
}

TEST_F(EepromTest, WrongPasswordIsTheReadersRefusal) {
    const ToolRun run = Sim({"eeprom", "erase", "--password-stdin"}, "not-the-password\n");
    EXPECT_EQ(run.exitStatus, 1) << run;
    EXPECT_NE(run.err.find("erasing the EEPROM of reader 0: Wrong password (-8)"), std::string::npos) << run;
}

TEST_F(EepromTest, WithoutAPasswordNothingIsSent) {
    // The explicit length of 16 keeps the NUL inside the string: 11 characters, the NUL and
    // "tail", without the final line feed. A plain literal would end at the NUL and pass as the
    // right password.
    for (const auto& [args, input, message] :
         std::vector<std::tuple<std::vector<std::string>, std::string, std::string>>{
             {{"--trace", "eeprom", "erase", "--password-stdin"}, "", "no password on standard input"},
             {{"--trace", "eeprom", "erase", "--password-stdin"}, "\n", "the password is empty"},
             {{"--trace", "eeprom", "erase"}, "", "no terminal to ask for the password"},
             {{"--trace", "eeprom", "erase", "--password-stdin"},
              std::string("tdsim-erase\0tail\n", 16),
              "the password on standard input holds a NUL byte"},
         }) {
        const ToolRun run = Sim(args, input);
        EXPECT_EQ(run.exitStatus, 2) << run;
        EXPECT_NE(run.err.find(message), std::string::npos) << run;
        // The trace is on in each row, so a missing "sent" line proves that nothing went out.
        EXPECT_EQ(run.err.find("] sent "), std::string::npos) << run;
    }
}

TEST_F(EepromTest, ReadShowsTheSerialNumberAndWriteReadsBack) {
    ToolRun run = Sim({"--json", "eeprom", "read"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const auto document = nlohmann::json::parse(run.out);
    EXPECT_EQ(document["serialNumber"], "1001");
    const std::string image = document["data"].get<std::string>();
    ASSERT_EQ(image.size(), 128u);
    // Two hex digits a byte put bytes 32 and 33 at offset 64. Low byte first, E9 03 is 0x03E9 =
    // 1001.
    EXPECT_EQ(image.substr(64, 4), "E903");

    run = Sim({"eeprom", "read", "-o", File("eeprom.bin")});
    ASSERT_EQ(run.exitStatus, 0) << run;
    std::string data = ReadFile("eeprom.bin");
    ASSERT_EQ(data.size(), 64u);
    // Stores 0x3039 = 12345, low byte first.
    data[32] = 0x39;
    data[33] = 0x30;
    run = Sim({"--trace", "eeprom", "write", WriteFile("new.bin", data)});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.err.find("EEPROM written, verified"), std::string::npos) << run;
    EXPECT_NE(TracedText(run.err, "recv").find("3930"), std::string::npos) << "the new serial number read back";
}

}  // namespace
