/*
 * Checks that "-" stands for standard input or output, and that data and status messages stay
 * apart. Saved memory or a file read back serves as the reference for what went through the
 * streams.
 */
#include "tool_process.h"

namespace {

using StreamsTest = ToolTest;

// Data goes to standard output, what the tool did to standard error, so the
// data can be piped on as it is.
TEST_F(StreamsTest, DashIsStandardOutputForData) {
    ToolRun run = Sim({"--sim-save-key", File("saved.bin"), "read", "--all", "-o", "-", "--format", "bin"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_EQ(run.out, ReadFile("saved.bin")) << "standard output holds exactly the key's memory";
    EXPECT_NE(run.err.find("reader 0: read 16 pages (512 bytes) into standard output"), std::string::npos) << run;
    // "-" must not have been taken as a file name in the current folder.
    EXPECT_FALSE(std::filesystem::exists("-"));

    run = Sim({"--sim-bootloader", "firmware", "dump", "--start", "0x100", "--length", "0x40", "-o", "-"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    // Nothing was flashed in this run, so the 64 bytes dumped are all 0xFF.
    EXPECT_EQ(run.out, std::string(0x40, '\xFF'));
}

// As a person types it, through the shell and cmp.
TEST_F(StreamsTest, ReadToStandardOutputPipesIntoCmp) {
    ASSERT_EQ(Sim({"read", "--all", "-o", File("saved.bin")}).exitStatus, 0);
    // Single quotes keep the shell from splitting the paths.
    const std::string pipeline =
        std::string("'") + TDUSB_PATH + "' --sim read --all -o - --format bin | cmp - '" + File("saved.bin") + "'";
    const ToolRun run = RunProgram("/bin/sh", {"-c", pipeline});
    // The shell returns the status of the pipeline's last command, so this is cmp's verdict and
    // not the tool's.
    EXPECT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.err.find("into standard output"), std::string::npos) << run;
}

TEST_F(StreamsTest, DashIsStandardInputForFiles) {
    std::string data(2 * 32, '\0');
    // Values wrap at a byte: the last is 63 * 5 + 1 = 316, stored as 60.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 5 + 1);
    ToolRun run = Sim({"--sim-save-key", File("saved.bin"), "write", "-"}, data);
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_EQ(ReadFile("saved.bin").substr(0, data.size()), data);
    EXPECT_TRUE(run.out.empty()) << run;
    EXPECT_NE(run.err.find("reader 0: wrote 2 pages (64 bytes), verified"), std::string::npos) << run;

    // G is no hex digit; the message must give the line as 1 and call the source "standard input".
    run = Sim({"write", "--format", "hex", "-"}, "00000000:  0G\n");
    EXPECT_EQ(run.exitStatus, 2) << run;
    EXPECT_NE(run.err.find("standard input:1: '0G' is not a run"), std::string::npos) << run;

    run = Sim({"--sim-bootloader", "--sim-save-program", File("program.bin"), "firmware", "flash", "-"},
              ":0400100041424344E2\n:00000001FF\n");
    ASSERT_EQ(run.exitStatus, 0) << run;
    // The record's address field is 0010, so its four bytes land at 0x10 in the saved program.
    EXPECT_EQ(ReadFile("program.bin").substr(0x10, 4), "ABCD");
    EXPECT_NE(run.err.find("flashed 4 bytes from standard input"), std::string::npos) << run;
}

TEST_F(StreamsTest, StatusOfEveryActionGoesToStandardError) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"led", "red"}, {"config", "on"}, {"timeout", "off"}, {"eeprom", "read", "-o", File("e.bin")}}) {
        const ToolRun run = Sim(args);
        ASSERT_EQ(run.exitStatus, 0) << run;
        EXPECT_TRUE(run.out.empty()) << run;
        // True only if the text starts at position 0, so nothing may come before the reader's
        // name.
        EXPECT_EQ(run.err.rfind("reader 0: ", 0), 0u) << run;
    }
}

}  // namespace
