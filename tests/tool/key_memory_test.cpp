/*
 * Reads and writes the simulated key's memory through the tool and compares it with bytes worked
 * out here. Pages not written are recognised by the label they start with, written ones by a
 * pattern that differs from page to page. Each Sim call is a new process, so memory after a write
 * is examined through the file that --sim-save-key names.
 */
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tool_process.h"

namespace {

using KeyMemoryTest = ToolTest;

// The size of the key Sim uses when --sim-key is not given, 512 bytes in all; the large-key test
// has its own numbers.
constexpr size_t kPageSize = 32;
constexpr size_t kPages = 16;

// Page 3 gives "tdsim page 003": three digits keep the label at 14 characters for pages up to 999.
std::string PageLabel(size_t page) {
    char label[32];
    std::snprintf(label, sizeof label, "tdsim page %03zu", page);
    return label;
}

// Bytes that no page of the virtual key holds: every page differs.
std::string DistinctData() {
    std::string data(kPageSize * kPages, '\0');
    // The page number is added because i * 7 alone repeats after 256 bytes: page 8 would equal
    // page 0. With it, page 8 starts at 256 * 7 + 8 = 1800, low byte 0x08, and page 0 at 0x00.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / kPageSize) & 0xFF);
    return data;
}

std::string Hex(const std::string& bytes) {
    std::string text;
    char pair[3];
    // Unsigned on purpose: a negative char would widen to FFFFFFE1, and the three-byte buffer
    // would keep only "FF" instead of "E1".
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

TEST_F(KeyMemoryTest, ReadAllIntoABinaryFileGivesEveryPage) {
    const ToolRun run = Sim({"read", "--all", "-o", File("key.bin")});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const std::string memory = ReadFile("key.bin");
    // Asserted first because substr throws when a page starts beyond the end of a short file.
    ASSERT_EQ(memory.size(), kPageSize * kPages);
    for (size_t page = 0; page < kPages; ++page) {
        EXPECT_EQ(memory.substr(page * kPageSize, PageLabel(page).size()), PageLabel(page)) << "page " << page;
    }
}

TEST_F(KeyMemoryTest, HexDumpOfOnePageCarriesItsOffset) {
    const ToolRun run = Sim({"read", "--page", "3"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    // Page 3 starts at 3 * 32 = 96 = 0x60. Searching backwards from position 0 makes this a test
    // of how the output starts.
    EXPECT_EQ(run.out.rfind("00000060:  74 64 73 69 6D 20 70 61  67 65 20 30 30 33", 0), 0u) << run;
    EXPECT_NE(run.out.find("|tdsim page 003"), std::string::npos) << run;
    // 32 bytes at 16 to a line make two lines, so a heading or an extra page would fail here.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run;
}

TEST_F(KeyMemoryTest, JsonReadGivesEachPageAsHex) {
    const ToolRun run = Sim({"--json", "read", "--all"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const auto document = nlohmann::json::parse(run.out);
    ASSERT_EQ(document["pages"].size(), kPages);
    EXPECT_EQ(document["pages"][15]["page"], 15);
    // The label's 14 characters take 28 hex digits.
    EXPECT_EQ(document["pages"][15]["data"].get<std::string>().substr(0, 28), Hex(PageLabel(15)));
}

// What the tool writes is what the key holds afterwards, and the tool's own
// read-back saw it too.
TEST_F(KeyMemoryTest, WholeKeyRoundTripFromBinaryAndFromHexDump) {
    const std::string data = DistinctData();
    const std::string binary = WriteFile("data.bin", data);
    ToolRun run = Sim({"--sim-save-key", File("saved.bin"), "--trace", "write", binary});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.err.find("wrote 16 pages (512 bytes), verified"), std::string::npos) << run;
    EXPECT_EQ(ReadFile("saved.bin"), data);
    // TracedText joins the received reports, so the page is found even if it arrived in several
    // pieces.
    EXPECT_NE(TracedText(run.err, "recv").find(Hex(data.substr(15 * kPageSize))), std::string::npos)
        << "the last page was not read back";

    // A hex dump as 'read --format hex' makes it, edited, goes back as bytes.
    run = Sim({"read", "--all", "--format", "hex", "-o", File("dump.txt")});
    ASSERT_EQ(run.exitStatus, 0) << run;
    // This run and the dump above must see the same memory, since the expected result is built
    // from this file.
    run = Sim({"read", "--all", "-o", File("original.bin")});
    ASSERT_EQ(run.exitStatus, 0) << run;
    std::string dump = ReadFile("dump.txt");
    const std::string edited = "00000010:  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50";
    const size_t line = dump.find("00000010:");
    ASSERT_NE(line, std::string::npos) << dump;
    // Only the offset and the 16 byte pairs are replaced; whatever follows them on the line keeps
    // describing the old bytes, and the pairs must win.
    dump.replace(line, edited.size(), edited);
    run = Sim({"--sim-save-key", File("saved2.bin"), "write", WriteFile("edited.txt", dump)});
    ASSERT_EQ(run.exitStatus, 0) << run;
    std::string expected = ReadFile("original.bin");
    expected.replace(16, 16, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(ReadFile("saved2.bin"), expected);
}

TEST_F(KeyMemoryTest, ShorterFileWritesOnlyItsPages) {
    const std::string data = DistinctData().substr(0, 2 * kPageSize);
    const ToolRun run = Sim({"--sim-save-key", File("saved.bin"), "write", WriteFile("two.bin", data)});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const std::string saved = ReadFile("saved.bin");
    ASSERT_EQ(saved.size(), kPageSize * kPages);
    EXPECT_EQ(saved.substr(0, data.size()), data);
    EXPECT_EQ(saved.substr(2 * kPageSize, PageLabel(2).size()), PageLabel(2)) << "page 2 must be left alone";
}

TEST_F(KeyMemoryTest, LargeKeyReadsAllItsPages) {
    const ToolRun run = Sim({"--sim-key", "37", "read", "--all", "-o", File("large.bin")});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const std::string memory = ReadFile("large.bin");
    // Pages count from 0, so the last of the 511 is page 510, at byte 32640.
    ASSERT_EQ(memory.size(), 511u * 64u);
    EXPECT_EQ(memory.substr(510 * 64, PageLabel(510).size()), PageLabel(510));
}

}  // namespace
