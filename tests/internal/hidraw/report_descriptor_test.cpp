// Report lengths from report descriptors: the lengths the core sees count
// the report ID byte, and a descriptor the kernel would refuse gives none.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sysfs_tree.h"
#include "platform/hidraw/report_descriptor.h"

namespace td::hidraw {
namespace {

using testing::kKeyboardDescriptor;
using testing::kNumberedReaderDescriptor;
using testing::kReaderDescriptor;

// Takes `front` by value and appends to that copy, so shared constants such as kCollectionOpen
// stay as they are. Nested calls build a descriptor from the inside out: opening bytes, then the
// items under test, then the end.
std::vector<uint8_t> Join(std::vector<uint8_t> front, const std::vector<uint8_t>& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// Gives the first `size` bytes as a vector of their own. `size` must not exceed the descriptor's
// size, as the end iterator is not checked.
std::vector<uint8_t> Cut(const std::vector<uint8_t>& descriptor, size_t size) {
    return {descriptor.begin(), descriptor.begin() + static_cast<std::ptrdiff_t>(size)};
}

// One row of the table: the bytes to parse and either the exact lengths or a refusal. `name` also
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct DescriptorCase {
    std::string name;
    std::vector<uint8_t> descriptor;
    std::optional<ReportLengths> expected;  // nullopt: refused
};

// GoogleTest finds this through the argument's namespace and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const DescriptorCase& c, std::ostream* out) {
    *out << c.name;
}

class ReportDescriptorTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(ReportDescriptorTest, GivesLengthsOrRefuses) {
    const DescriptorCase& c = GetParam();
    const std::optional<ReportLengths> lengths = ParseReportDescriptor(c.descriptor.data(), c.descriptor.size());
    // Stops here when one side is refused and the other is not. The checks below read `c.expected`
    // without testing it again.
    ASSERT_EQ(lengths.has_value(), c.expected.has_value());
    if (lengths) {
        EXPECT_EQ(lengths->input, c.expected->input);
        EXPECT_EQ(lengths->output, c.expected->output);
        EXPECT_EQ(lengths->feature, c.expected->feature);
        EXPECT_EQ(lengths->numbered, c.expected->numbered);
    }
}

// Usage page, usage and the start of a collection. They declare no report, so the lengths a case
// expects come only from the items placed behind them. Each use needs kCollectionEnd to close the
// collection.
const std::vector<uint8_t> kCollectionOpen = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
const std::vector<uint8_t> kCollectionEnd = {0xC0};

// The expected lengths are bytes plus one for the report ID, counted even when `numbered` is
// false; a kind without reports stays 0. Keyboard input is 8 + 8 + 48 bits, so 8 + 1 = 9.
// BitsRoundUp has 3 + 6 = 9 bits, so 2 + 1 = 3. PushPop adds 1 x 16 and, after the pop, 2 x 8
// bits, so 4 + 1 = 5. Cutting the reader's descriptor at 15 leaves the item 0x26 with one of its
// two data bytes. ReportSizeTooLarge asks for 0x0101 = 257 bits a field, ReportTooLong for 255 x
// 12288 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportDescriptorTest,
    ::testing::Values(
        DescriptorCase{"Reader", kReaderDescriptor, ReportLengths{65, 65, 0, false}},
        DescriptorCase{"NumberedReader", kNumberedReaderDescriptor, ReportLengths{65, 65, 0, true}},
        DescriptorCase{"Keyboard", kKeyboardDescriptor, ReportLengths{9, 2, 0, false}},
        // Report 1 has 4 input bytes, report 2 has 10: the longest counts.
        DescriptorCase{"LongestOfSeveralNumbered",
                       Join(Join(kCollectionOpen,
                                 {0x75, 0x08, 0x95, 0x04, 0x85, 0x01, 0x81, 0x02, 0x95, 0x0A, 0x85, 0x02, 0x81, 0x02}),
                            kCollectionEnd),
                       ReportLengths{11, 0, 0, true}},
        // Bits of one report add up across items and round up to bytes.
        DescriptorCase{
            "BitsRoundUp",
            Join(Join(kCollectionOpen, {0x75, 0x03, 0x95, 0x01, 0x81, 0x02, 0x75, 0x06, 0x81, 0x02}), kCollectionEnd),
            ReportLengths{3, 0, 0, false}},
        DescriptorCase{"FeatureOnly", Join(Join(kCollectionOpen, {0x75, 0x08, 0x95, 0x07, 0xB1, 0x02}), kCollectionEnd),
                       ReportLengths{0, 0, 8, false}},
        // Pop brings back the report size and count pushed before.
        DescriptorCase{"PushPop",
                       Join(Join(kCollectionOpen,
                                 {0x75, 0x08, 0x95, 0x02, 0xA4, 0x75, 0x10, 0x95, 0x01, 0x81, 0x02, 0xB4, 0x81, 0x02}),
                            kCollectionEnd),
                       ReportLengths{5, 0, 0, false}},
        // Four-byte item data (size code 3) and a long item in front.
        DescriptorCase{
            "FourByteDataAndLongItem",
            Join({0xFE, 0x02, 0x10, 0xAA, 0xBB},
                 Join(Join(kCollectionOpen, {0x77, 0x08, 0x00, 0x00, 0x00, 0x97, 0x40, 0x00, 0x00, 0x00, 0x91, 0x02}),
                      kCollectionEnd)),
            ReportLengths{0, 65, 0, false}},
        DescriptorCase{"Empty", {}, std::nullopt},
        DescriptorCase{"CutInsideItemData", Cut(kReaderDescriptor, 15), std::nullopt},
        DescriptorCase{"CutBeforeEndCollection", Cut(kReaderDescriptor, kReaderDescriptor.size() - 1), std::nullopt},
        DescriptorCase{"CutLongItem", {0xFE, 0x04, 0x10, 0xAA}, std::nullopt},
        DescriptorCase{"EndCollectionWithoutCollection", Join(kReaderDescriptor, {0xC0}), std::nullopt},
        DescriptorCase{"ReportIdZero",
                       Join(Join(kCollectionOpen, {0x85, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}), kCollectionEnd),
                       std::nullopt},
        DescriptorCase{"PopWithoutPush", Join(Join(kCollectionOpen, {0xB4}), kCollectionEnd), std::nullopt},
        DescriptorCase{"ReportSizeTooLarge",
                       Join(Join(kCollectionOpen, {0x76, 0x01, 0x01, 0x95, 0x01, 0x81, 0x02}), kCollectionEnd),
                       std::nullopt},
        DescriptorCase{"ReportTooLong",
                       Join(Join(kCollectionOpen, {0x75, 0xFF, 0x96, 0x00, 0x30, 0x81, 0x02}), kCollectionEnd),
                       std::nullopt}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

// A descriptor cut anywhere is refused or, when it stops between items
// before any report, declares no report; nothing is read beyond its end
// (the sanitizer builds see to that).
TEST(ReportDescriptor, ACutDescriptorNeverCountsAPartOfAReport) {
    for (const std::vector<uint8_t>* descriptor :
         {&kReaderDescriptor, &kNumberedReaderDescriptor, &kKeyboardDescriptor}) {
        // Stops one short of the full size, because the whole descriptor does declare reports and
        // would fail the check below.
        for (size_t size = 0; size < descriptor->size(); ++size) {
            // A separate vector for each prefix, so that a read past `size` leaves the allocation
            // instead of landing in the rest of the descriptor. At size 0 the data pointer may be
            // null.
            const std::vector<uint8_t> prefix = Cut(*descriptor, size);
            const std::optional<ReportLengths> lengths = ParseReportDescriptor(prefix.data(), prefix.size());
            // Both outcomes are allowed. Cut to 3 bytes, the reader's descriptor is one whole item
            // with no collection open, so zero lengths are as good as a refusal.
            if (lengths) {
                EXPECT_EQ(lengths->input + lengths->output + lengths->feature, 0) << "size " << size;
            }
        }
    }
}

}  // namespace
}  // namespace td::hidraw
