/*
 * Turns Intel HEX text into checked runs of program memory and writes bytes back as such text.
 * Parsing goes line by line: a line is bounded, trimmed, decoded to bytes and checked for length
 * and checksum before its type is acted on. Address records only change the base that later data
 * records are added to, so record order matters there, while data may come in any address order.
 * Accepted data collects in a map sorted by address, which is joined into runs once the whole
 * input has passed. The first fault ends parsing by exception, so no partial result gets out.
 */
#include "intel_hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "hex_digits.h"
#include "safe_text.h"
#include "tool_error.h"

namespace tdusb {
namespace {

// Unscoped, so a type byte read from a record can be switched on directly and an enumerator passes
// as the `uint8_t` that `Record` takes.
enum RecordType : uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kExtendedSegmentAddress = 0x02,
    kStartSegmentAddress = 0x03,
    kExtendedLinearAddress = 0x04,
    kStartLinearAddress = 0x05,
};

constexpr size_t kRecordOverhead = 5;  // length, two address bytes, type, checksum
// Applies to writing only; the parser accepts up to 255 data bytes in a record.
constexpr size_t kDataPerRecord = 16;
constexpr uint32_t kSegmentSize = 0x10000;
// The longest record (255 data bytes) is 521 characters; trailing blanks
// and a carriage return are allowed beyond that.
constexpr size_t kLongestLine = 1024;
constexpr uint64_t kSpareLines = 1024;  // the end record and blank lines

// Data from one record (or one half of a record that wraps in its segment).
struct Piece {
    std::vector<uint8_t> bytes;
    // Kept so that a later record giving the same address can be reported with the line that gave
    // it first.
    size_t line;
};

// One line without its '\n'; false at the end of the input. A line longer
// than `kLongestLine` is not read on: `tooLong` is set as soon as it passes
// that length, so input without line feeds ends at once.
bool ReadLine(std::istream& input, std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    char c = 0;
    bool any = false;
    while (input.get(c)) {
        any = true;
        if (c == '\n') return true;
        if (line.size() == kLongestLine) {
            tooLong = true;
            return true;
        }
        line += c;
    }
    return any;
}

// The most lines a file for `memory` can use: a data record and an address
// record for each of its bytes (no byte may be given twice), the end record
// and blank lines. A file with more is not read on, so an endless input ends.
uint64_t MostLines(MemoryRange memory) {
    // Widened to 64 bits before the subtraction, so even the full 32-bit range cannot wrap. For
    // 0x000000-0x007FFF this gives 2 * 32768 + 1024 = 66560 lines.
    return 2 * (uint64_t{memory.last} - memory.first + 1) + kSpareLines;
}

// The checksum makes all bytes of a record add up to 0 modulo 256. The end record sums to 01, so
// it gets FF; a sum of 0 gives 0x100, which the cast turns into 00. `data` must hold at most 255
// bytes to fit the two-digit length.
std::string Record(uint8_t type, uint16_t address, std::span<const uint8_t> data) {
    auto sum = static_cast<uint8_t>(data.size() + (address >> 8) + (address & 0xFF) + type);
    std::string record = fmt::format(":{:02X}{:04X}{:02X}", data.size(), address, type);
    for (uint8_t byte : data) {
        record += fmt::format("{:02X}", byte);
        sum = static_cast<uint8_t>(sum + byte);
    }
    return record + fmt::format("{:02X}\n", static_cast<uint8_t>(0x100 - sum));
}

}  // namespace

std::string MemoryRangeText(MemoryRange range) {
    // The width of 8 counts the "0x", which leaves six digits for a 24-bit address.
    return fmt::format("{:#08x}-{:#08x}", range.first, range.last);
}

std::string ParseMemoryRange(const std::string& text, MemoryRange& range) {
    const size_t dash = text.find('-');
    auto parse = [](std::string part, uint32_t& value) {
        if (part.rfind("0x", 0) == 0 || part.rfind("0X", 0) == 0) part.erase(0, 2);
        // At most six digits are let through, all hexadecimal, so `std::stoul` below can neither
        // throw nor exceed 0xFFFFFF. A lone "0x" is empty by now and is refused, as is a second
        // dash, which is no digit.
        if (part.empty() || part.size() > 6 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return tdcli::HexDigitValue(c) >= 0; })) {
            return false;
        }
        value = static_cast<uint32_t>(std::stoul(part, nullptr, 16));
        return true;
    };
    MemoryRange parsed;
    if (dash == std::string::npos || !parse(text.substr(0, dash), parsed.first) ||
        !parse(text.substr(dash + 1), parsed.last) || parsed.last < parsed.first) {
        return "a memory range is FIRST-LAST, two 24-bit hexadecimal addresses in order, e.g. 0x000000-0x007FFF";
    }
    // Assigned only after every check, so `range` keeps its old value when the text is refused.
    range = parsed;
    return {};
}

std::vector<MemoryRun> ParseIntelHex(std::istream& input, const std::string& source, MemoryRange memory) {
    std::map<uint32_t, Piece> pieces;  // by first address; they never overlap
    // Stays 0 until an address record comes, so a file without one is placed in the first 64 KiB.
    uint32_t base = 0;
    bool segmented = false;  // the base came from a segment record: offsets wrap at 64 KiB
    bool endSeen = false;
    size_t lineNumber = 0;
    std::string text;
    bool tooLong = false;
    const uint64_t mostLines = MostLines(memory);
    while (ReadLine(input, text, tooLong)) {
        ++lineNumber;
        // Does not return: the code after each check relies on the condition having held.
        auto fail = [&](const std::string& what) { FailUsage(fmt::format("{}:{}: {}", source, lineNumber, what)); };
        if (tooLong) fail(fmt::format("the line is longer than any record ({} characters at most)", kLongestLine));
        if (lineNumber > mostLines) {
            fail(fmt::format("more lines than a file for the program memory {} can use ({} at most)",
                             MemoryRangeText(memory), mostLines));
        }
        std::string_view line = text;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty()) continue;

        // Reading goes on after the end record so that trailing blank lines pass and anything else
        // is refused.
        if (endSeen) fail("a record after the end-of-file record");
        if (line.front() != ':') fail("a record must start with ':'");
        line.remove_prefix(1);
        for (char c : line) {
            if (tdcli::HexDigitValue(c) < 0)
                fail(fmt::format("'{}' is not a hexadecimal digit", tdcli::Escaped(std::string(1, c))));
        }
        if (line.size() % 2 != 0) fail("odd number of hexadecimal digits");
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < line.size(); i += 2) {
            bytes.push_back(
                static_cast<uint8_t>(tdcli::HexDigitValue(line[i]) * 16 + tdcli::HexDigitValue(line[i + 1])));
        }
        // Must come before the length comparison, whose message subtracts the overhead from an
        // unsigned size.
        if (bytes.size() < kRecordOverhead) fail("too short for a record");
        const size_t length = bytes[0];
        if (bytes.size() != length + kRecordOverhead) {
            fail(fmt::format("the record gives {} data bytes but holds {}", length, bytes.size() - kRecordOverhead));
        }
        uint8_t sum = 0;
        for (uint8_t byte : bytes) sum = static_cast<uint8_t>(sum + byte);
        if (sum != 0) {
            // Taking the excess off the given checksum yields the right one: an end record closed
            // with FE sums to FF, and FE - FF is FF modulo 256.
            const auto expected = static_cast<uint8_t>(bytes.back() - sum);
            fail(fmt::format("checksum {:02X} is wrong, the record's bytes need {:02X}", bytes.back(), expected));
        }
        const uint32_t offset = bytes[1] << 8 | bytes[2];
        const uint8_t type = bytes[3];
        const std::span<const uint8_t> data(bytes.data() + 4, length);
        auto requireLength = [&](size_t wanted) {
            if (length != wanted)
                fail(fmt::format("a record of type {:02X} carries {} data bytes, not {}", type, wanted, length));
        };
        // Adds data at `address`, refusing what lies outside the memory or
        // was given before.
        auto add = [&](uint64_t address, std::span<const uint8_t> part) {
            const uint64_t last = address + part.size() - 1;
            if (address < memory.first || last > memory.last) {
                // Names the first byte that falls outside: with memory up to 0x007FFF, 16 bytes at
                // 0x007FF8 are reported as 0x008000.
                const uint64_t outside =
                    address < memory.first ? address : std::max<uint64_t>(address, memory.last + 1);
                fail(fmt::format("address {:#08x} lies outside the program memory {} (--memory-range)", outside,
                                 MemoryRangeText(memory)));
            }
            const auto start = static_cast<uint32_t>(address);
            // Stored pieces do not overlap, so checking the neighbour on each side is enough. With
            // 16 bytes stored at 0x10, new data at 0x18 clashes with the piece before it, and 16
            // bytes at 0x08 clash with the piece after it, reported at 0x10.
            auto next = pieces.upper_bound(start);
            auto clash = pieces.end();
            if (next != pieces.begin() && std::prev(next)->first + std::prev(next)->second.bytes.size() > start) {
                clash = std::prev(next);
            } else if (next != pieces.end() && next->first <= last) {
                clash = next;
            }
            if (clash != pieces.end()) {
                fail(fmt::format("address {:#08x} is given again (first on line {})", std::max(start, clash->first),
                                 clash->second.line));
            }
            // Copies the bytes, since `part` views a buffer that lasts only for this line.
            pieces.emplace(start, Piece{{part.begin(), part.end()}, lineNumber});
        };

        switch (type) {
            case kData:
                // An empty data record is valid and adds nothing; `add` could not take it.
                if (length == 0) break;
                // At offset FFFC, 8 bytes split into 4 at base + FFFC and 4 at the base itself.
                // Under a linear base the same record simply runs on into the next 64 KiB.
                if (segmented && offset + length > kSegmentSize) {
                    const size_t before = kSegmentSize - offset;
                    add(uint64_t{base} + offset, data.first(before));
                    add(base, data.subspan(before));
                } else {
                    add(uint64_t{base} + offset, data);
                }
                break;
            case kEndOfFile:
                requireLength(0);
                endSeen = true;
                break;
            case kExtendedSegmentAddress:
                requireLength(2);
                // A value of 1000 gives base 0x10000. It replaces the earlier base, of either
                // kind, rather than adding to it.
                base = (uint32_t{data[0]} << 8 | data[1]) << 4;
                segmented = true;
                break;
            case kExtendedLinearAddress:
                requireLength(2);
                base = (uint32_t{data[0]} << 8 | data[1]) << 16;
                segmented = false;
                break;
            case kStartSegmentAddress:
            case kStartLinearAddress:
                requireLength(4);
                break;
            default:
                fail(fmt::format("record type {:02X} is not one of 00, 01, 02, 03, 04, 05", type));
        }
    }
    if (!endSeen) FailUsage(fmt::format("{}: the end-of-file record (:00000001FF) is missing", source));
    if (pieces.empty()) FailUsage(fmt::format("{}: the file holds no data", source));

    std::vector<MemoryRun> runs;
    for (auto& [address, piece] : pieces) {
        // A new run starts only at a gap: pieces of 16 bytes at 0x00 and 0x10 join, and one at
        // 0x40 begins another run.
        if (runs.empty() || runs.back().address + runs.back().bytes.size() != address) runs.push_back({address, {}});
        runs.back().bytes.insert(runs.back().bytes.end(), piece.bytes.begin(), piece.bytes.end());
    }
    return runs;
}

std::string FormatIntelHex(uint32_t address, std::span<const uint8_t> data) {
    std::string text;
    uint32_t upper = 0;
    for (size_t i = 0; i < data.size();) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        // The base starts at 0 as in the parser, so data below 64 KiB gets no address record. For
        // 16 bytes at 0xFFF8, 8 go out first, then an address record with value 0001, then 8 at
        // offset 0000.
        if (at >> 16 != upper) {
            upper = at >> 16;
            const uint8_t value[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            text += Record(kExtendedLinearAddress, 0, value);
        }
        // A record ends at the next 64 KiB boundary, where the next base begins.
        const size_t count = std::min({kDataPerRecord, data.size() - i, size_t{kSegmentSize} - (at & 0xFFFF)});
        text += Record(kData, static_cast<uint16_t>(at & 0xFFFF), data.subspan(i, count));
        i += count;
    }
    // Empty data yields just this end record, which `ParseIntelHex` refuses as a file without
    // data.
    return text + Record(kEndOfFile, 0, {});
}

}  // namespace tdusb
