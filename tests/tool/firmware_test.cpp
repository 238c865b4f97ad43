#include <cstdio>

#include "tool_process.h"

namespace {

using FirmwareTest = ToolTest;

std::string Record(int type, int address, const std::string& data) {
    int sum = static_cast<int>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
    std::string record = text;
    for (unsigned char byte : data) {
        std::snprintf(text, sizeof text, "%02X", byte);
        record += text;
        sum += byte;
    }
    std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return record + text;
}

// Data at 0x0100-0x0123 (over a 16-byte frame boundary) and, after an
// extended segment address record, at 0x1000 + 0x0238 = 0x1238, across the
// 64-byte block boundary at 0x1240.
std::string SmallFirmware() {
    return Record(4, 0, std::string("\x00\x00", 2)) + Record(0, 0x0100, "Tallidor firmware update") +
           Record(0, 0x0118, "0123456789AB") + Record(2, 0, std::string("\x01\x00", 2)) +
           Record(0, 0x0238, "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC") + Record(1, 0, "");
}

TEST_F(FirmwareTest, FlashWritesTheFileAtItsAddressesAndResetsLast) {
    const std::string hex = WriteFile("small.hex", SmallFirmware());
    const ToolRun run = Sim({"--sim-bootloader", "--sim-save-program", File("program.bin"), "firmware", "flash", hex});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.out.find("flashed 48 bytes"), std::string::npos) << run;
    EXPECT_NE(run.out.find("3 blocks erased"), std::string::npos) << run;
    EXPECT_NE(run.out.find("verified, reader reset"), std::string::npos) << run;

    const std::string memory = ReadFile("program.bin");
    ASSERT_EQ(memory.size(), 0x8000u);
    EXPECT_EQ(memory.substr(0x0100, 36), "Tallidor firmware update0123456789AB");
    EXPECT_EQ(memory.substr(0x1238, 12), "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC");
    EXPECT_EQ(memory.substr(0x00FF, 1), "\xFF");
    EXPECT_EQ(memory.substr(0x0124, 1), "\xFF");
    EXPECT_EQ(memory.substr(0x1244, 1), "\xFF");
    EXPECT_EQ(memory.find_first_not_of('\xFF', 0x1300), std::string::npos) << "nothing written elsewhere";
}

TEST_F(FirmwareTest, ReadBackThatDiffersStopsBeforeTheReset) {
    const std::string hex = WriteFile("small.hex", SmallFirmware());
    const ToolRun run = Sim({"--sim-bootloader", "--sim-fault", "#03=garbage", "firmware", "flash", hex});
    EXPECT_EQ(run.exitStatus, 1) << run;
    EXPECT_NE(run.err.find("verifying reader 0: 000100 reads AB, but 54 was written; the reader is not reset"),
              std::string::npos)
        << run;
}

TEST_F(FirmwareTest, ReaderOutsideItsBootloaderIsToldApart) {
    const std::string hex = WriteFile("small.hex", SmallFirmware());
    const ToolRun run = Sim({"firmware", "flash", hex});
    EXPECT_EQ(run.exitStatus, 1) << run;
    EXPECT_NE(run.err.find("does not answer as a bootloader"), std::string::npos) << run;
}

TEST_F(FirmwareTest, DumpAsIntelHexFlashesBack) {
    ToolRun run = Sim({"--sim-bootloader", "firmware", "dump", "--start", "0x7FE0", "--length", "0x20", "--format",
                       "ihex", "-o", File("dump.hex")});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_EQ(ReadFile("dump.hex"), Record(0, 0x7FE0, std::string(16, '\xFF')) +
                                        Record(0, 0x7FF0, std::string(16, '\xFF')) + Record(1, 0, ""));
    run = Sim({"--sim-bootloader", "firmware", "flash", File("dump.hex")});
    EXPECT_EQ(run.exitStatus, 0) << run;
}

}  // namespace
