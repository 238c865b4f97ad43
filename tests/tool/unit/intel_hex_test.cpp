/*
 * Feeds short Intel HEX texts to the parser and checks the runs of bytes it returns or the error
 * it throws. Parse and ParseError wrap that call, so a test states only its records and, where it
 * matters, the allowed addresses. Data is placed through a segment or linear base, joined where it
 * touches and sorted by address.
 */
#include "intel_hex.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tool_error.h"

namespace {

using tdusb::MemoryRange;
using tdusb::MemoryRun;

constexpr MemoryRange kWholeRange{0, tdusb::kLargestAddress};

std::vector<MemoryRun> Parse(const std::string& text, MemoryRange range = kWholeRange) {
    std::istringstream input(text);
    return tdusb::ParseIntelHex(input, "f.hex", range);
}

// Gives "no error" when nothing is thrown, so data wrongly accepted shows up as a failed
// comparison with the expected message.
std::string ParseError(const std::string& text, MemoryRange range) {
    try {
        Parse(text, range);
    } catch (const tdusb::ToolError& error) {
        return error.what();
    }
    return "no error";
}

// A segment's offsets wrap inside its 64 KiB: the record at 0xFFFE of the
// segment 0x1000 (base 0x10000) holds 0x1FFFE, 0x1FFFF, then 0x10000, 0x10001.
TEST(IntelHexTest, SegmentAddressesWrapInsideTheirSegment) {
    const auto runs = Parse(":020000021000EC\n:04FFFE00DEADBEEFC7\n:00000001FF\n");
    ASSERT_EQ(runs.size(), 2u);
    // Runs come sorted by address, so the wrapped bytes BE EF at 0x10000 precede DE AD, which the
    // record holds first.
    EXPECT_EQ(runs[0].address, 0x10000u);
    EXPECT_EQ(runs[0].bytes, (std::vector<uint8_t>{0xBE, 0xEF}));
    EXPECT_EQ(runs[1].address, 0x1FFFEu);
    EXPECT_EQ(runs[1].bytes, (std::vector<uint8_t>{0xDE, 0xAD}));
}

// A linear base does not wrap: the same record runs on into the next 64 KiB.
TEST(IntelHexTest, LinearAddressesRunOn) {
    const auto runs = Parse(":020000040001F9\n:04FFFE00DEADBEEFC7\n:00000001FF\n");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].address, 0x1FFFEu);
    EXPECT_EQ(runs[0].bytes, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
}

// The higher address comes first in the text: EF at 0x14, then ABCD at 0x10. As 0x10 + 4 = 0x14,
// they join into one run.
TEST(IntelHexTest, AdjacentRecordsBecomeOneRunInAddressOrder) {
    const auto runs = Parse(":0200140045465F\n:0400100041424344E2\n:00000001FF\n");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].address, 0x10u);
    EXPECT_EQ(std::string(runs[0].bytes.begin(), runs[0].bytes.end()), "ABCDEF");
}

TEST(IntelHexTest, DataOutsideTheProgramMemoryIsRefusedWithItsLine) {
    // Both ends of a range belong to it, and the message names the first byte outside, not the
    // record's start: four bytes from 0x7FFE reach 0x8000 with the third.
    const MemoryRange reader = tdusb::kReaderProgramMemory;
    EXPECT_EQ(ParseError(":0100000041BE\n:047FFE00DEADBEEF47\n:00000001FF\n", reader),
              "f.hex:2: address 0x008000 lies outside the program memory 0x000000-0x007fff (--memory-range)");
    EXPECT_EQ(ParseError(":0400100041424344E2\n:00000001FF\n", MemoryRange{0x12, 0x7FFF}),
              "f.hex:1: address 0x000010 lies outside the program memory 0x000012-0x007fff (--memory-range)");
    // Only the second byte, at 0x1FFFF, is outside; the two after it wrap back to 0x10000 and
    // 0x10001.
    EXPECT_EQ(ParseError(":020000021000EC\n:04FFFE00DEADBEEFC7\n:00000001FF\n", MemoryRange{0x10000, 0x1FFFE}),
              "f.hex:2: address 0x01ffff lies outside the program memory 0x010000-0x01fffe (--memory-range)");
}

TEST(IntelHexTest, MemoryRangeReadsAsTwoAddresses) {
    struct Case {
        const char* text;
        bool good;
        MemoryRange range;
    };
    // Digits are hexadecimal with or without 0x, so 100-1ff means 0x100 to 0x1FF. Refused are a
    // last address below the first, one too large, a single address and a missing first address.
    for (const Case& c : std::vector<Case>{{"0x000000-0x007FFF", true, {0, 0x7FFF}},
                                           {"100-1ff", true, {0x100, 0x1FF}},
                                           {"0x10-0x5", false, {}},
                                           {"0x0-0x1000000", false, {}},
                                           {"0x10", false, {}},
                                           {"-0x10", false, {}}}) {
        MemoryRange range;
        const std::string error = tdusb::ParseMemoryRange(c.text, range);
        EXPECT_EQ(error.empty(), c.good) << c.text;
        if (c.good) {
            EXPECT_EQ(range.first, c.range.first) << c.text;
            EXPECT_EQ(range.last, c.range.last) << c.text;
        }
    }
}

}  // namespace
