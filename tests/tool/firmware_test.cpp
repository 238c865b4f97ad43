/*
 * Builds small Intel HEX files and drives the firmware flash, dump and reset commands against a
 * simulated reader, mostly one in its bootloader. Flash tests compare the saved program memory
 * with the records byte by byte, and a dump is turned back into a flash to show that the two
 * formats agree. The failure tests check that a wrong read-back prevents the reset and that a
 * reader in the wrong mode is reported as such.
 */
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tool_process.h"

namespace {

using FirmwareTest = ToolTest;

// Makes one Intel HEX line: byte count, address, type, data and a checksum that brings the sum of
// all bytes to 0 modulo 256. Record(1, 0, "") sums to 1, so it ends in FF: ":00000001FF". The
// count and address have fixed widths, so data must stay within 255 bytes and the address within
// 0xFFFF.
std::string Record(int type, int address, const std::string& data) {
    int sum = static_cast<int>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
    std::string record = text;
    // Unsigned, so that a byte such as 0xFF prints as two digits and adds 255 instead of a
    // negative number.
    for (unsigned char byte : data) {
        std::snprintf(text, sizeof text, "%02X", byte);
        record += text;
        sum += byte;
    }
    // The outer mask covers a sum whose low byte is 0: 0x100 would otherwise print as three
    // digits.
    std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return record + text;
}

// Data at 0x0100-0x0123 (over a 16-byte frame boundary) and, after an
// extended segment address record, at 0x1000 + 0x0238 = 0x1238, across the
// 64-byte block boundary at 0x1240.
std::string SmallFirmware() {
    // Data with NUL bytes needs its length given, or the string would end early. The first text
    // has 24 bytes, so the second record starts at 0x0100 + 24 = 0x0118. The type 2 record holds
    // 0x0100, which counts in units of 16 and gives the base 0x1000.
    return Record(4, 0, std::string("\x00\x00", 2)) + Record(0, 0x0100, "Tallidor firmware update") +
           Record(0, 0x0118, "0123456789AB") + Record(2, 0, std::string("\x01\x00", 2)) +
           Record(0, 0x0238, "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC") + Record(1, 0, "");
}

TEST_F(FirmwareTest, FlashWritesTheFileAtItsAddressesAndResetsLast) {
    const std::string hex = WriteFile("small.hex", SmallFirmware());
    const ToolRun run = Sim({"--sim-bootloader", "--sim-save-program", File("program.bin"), "firmware", "flash", hex});
    ASSERT_EQ(run.exitStatus, 0) << run;
    // 24 + 12 + 12 data bytes. They touch three 64-byte blocks: 0x0100, 0x1200 and 0x1240.
    EXPECT_NE(run.err.find("flashed 48 bytes"), std::string::npos) << run;
    EXPECT_NE(run.err.find("3 blocks erased"), std::string::npos) << run;
    EXPECT_NE(run.err.find("verified, reader reset"), std::string::npos) << run;
    EXPECT_TRUE(run.out.empty()) << "status goes to standard error\n" << run;

    const std::string memory = ReadFile("program.bin");
    ASSERT_EQ(memory.size(), 0x8000u);
    EXPECT_EQ(memory.substr(0x0100, 36), "Tallidor firmware update0123456789AB");
    EXPECT_EQ(memory.substr(0x1238, 12), "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC");
    // The bytes just outside the data must still read as erased: one before the first range, then
    // one after each range, with 0x1238 + 12 = 0x1244.
    EXPECT_EQ(memory.substr(0x00FF, 1), "\xFF");
    EXPECT_EQ(memory.substr(0x0124, 1), "\xFF");
    EXPECT_EQ(memory.substr(0x1244, 1), "\xFF");
    EXPECT_EQ(memory.find_first_not_of('\xFF', 0x1300), std::string::npos) << "nothing written elsewhere";
}

TEST_F(FirmwareTest, ReadBackThatDiffersStopsBeforeTheReset) {
    const std::string hex = WriteFile("small.hex", SmallFirmware());
    const ToolRun run = Sim({"--sim-bootloader", "--sim-fault", "#03=garbage", "firmware", "flash", hex});
    EXPECT_EQ(run.exitStatus, 1) << run;
    // 54 is the "T" that starts the data at 0x0100, so the very first byte compared is the one
    // reported.
    EXPECT_NE(run.err.find("verifying reader 0: 000100 reads AB, but 54 was written; the reader is not reset"),
              std::string::npos)
        << run;
}

TEST_F(FirmwareTest, ReaderOutsideItsBootloaderIsToldApart) {
    const std::string hex = WriteFile("small.hex", SmallFirmware());
    const ToolRun run = Sim({"--trace", "firmware", "flash", hex});
    EXPECT_EQ(run.exitStatus, 1) << run;
    EXPECT_NE(run.err.find("reader 0 runs its firmware (version TD-FW 2.10), not its bootloader; tdusb cannot "
                           "switch a reader into its bootloader"),
              std::string::npos)
        << run;
    EXPECT_EQ(run.err.find("sent 65 bytes: 00 01 05 05"), std::string::npos) << "nothing erased\n" << run;
}

// A reader in its bootloader is named as such by the text commands and by
// list, and the reset brings it back to its firmware.
TEST_F(FirmwareTest, ReaderInItsBootloaderIsNamedAndResetBack) {
    // Each of these needs the reader's firmware, so each must give the same explanation rather
    // than an error of its own.
    for (const auto& command : std::vector<std::vector<std::string>>{{"key"}, {"led", "green"}, {"watch"}}) {
        std::vector<std::string> args{"--sim-bootloader"};
        args.insert(args.end(), command.begin(), command.end());
        const ToolRun run = Sim(args);
        EXPECT_EQ(run.exitStatus, 1) << run;
        EXPECT_NE(run.err.find("reader 0 is in its bootloader (version 1.0), which takes no text commands; "
                               "'tdusb firmware reset' starts its firmware"),
                  std::string::npos)
            << run;
    }

    // Unlike the text commands, list succeeds with readers in their bootloader and tells their
    // state in "runs".
    ToolRun run = Sim({"--sim-bootloader", "--sim-readers", "2", "--json", "list"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const auto readers = nlohmann::json::parse(run.out)["readers"];
    ASSERT_EQ(readers.size(), 2u) << run;
    for (const auto& reader : readers) EXPECT_EQ(reader["runs"], "bootloader") << run;

    run = Sim({"--sim-bootloader", "firmware", "reset"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.err.find("reader 0: reset; it runs its firmware again as reader "), std::string::npos) << run;
    EXPECT_NE(run.err.find("(serial 1001)"), std::string::npos) << "its serial number reads again\n" << run;
}

TEST_F(FirmwareTest, DumpAsIntelHexFlashesBack) {
    ToolRun run = Sim({"--sim-bootloader", "firmware", "dump", "--start", "0x7FE0", "--length", "0x20", "--format",
                       "ihex", "-o", File("dump.hex")});
    ASSERT_EQ(run.exitStatus, 0) << run;
    // Erased memory reads FF. The 0x20 bytes come out as two records of 16, then the end record,
    // with no extended address record since the addresses fit in 16 bits.
    EXPECT_EQ(ReadFile("dump.hex"), Record(0, 0x7FE0, std::string(16, '\xFF')) +
                                        Record(0, 0x7FF0, std::string(16, '\xFF')) + Record(1, 0, ""));
    run = Sim({"--sim-bootloader", "firmware", "flash", File("dump.hex")});
    EXPECT_EQ(run.exitStatus, 0) << run;
}

// Without --length a dump runs to the end of the program memory, as
// --memory-range gives it.
TEST_F(FirmwareTest, DumpRunsToTheEndOfTheProgramMemory) {
    // The expected sizes follow from the end of the memory: 0x8000 - 0x7FC0 = 0x40 by default, and
    // 0x0100 - 0x80 = 0x80 when the range ends at 0x00FF, its last address included.
    for (const auto& [range, start, bytes] : std::vector<std::tuple<std::vector<std::string>, std::string, size_t>>{
             {{}, "0x7FC0", 0x40}, {{"--memory-range", "0x0000-0x00FF"}, "0x80", 0x80}}) {
        std::vector<std::string> args{"--sim-bootloader", "firmware", "dump", "--start", start, "-o", "-"};
        args.insert(args.end(), range.begin(), range.end());
        const ToolRun run = Sim(args);
        ASSERT_EQ(run.exitStatus, 0) << run;
        // Comparing the whole output also shows that with "-o -" no status text is mixed into the
        // binary data.
        EXPECT_EQ(run.out, std::string(bytes, '\xFF')) << run;
    }
}

}  // namespace
