#include "intel_hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "hex_digits.h"
#include "text_lines.h"
#include "tool_error.h"

namespace tdusb {
namespace {

enum RecordType : uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kExtendedSegmentAddress = 0x02,
    kStartSegmentAddress = 0x03,
    kExtendedLinearAddress = 0x04,
    kStartLinearAddress = 0x05,
};

constexpr size_t kRecordOverhead = 5;  // length, two address bytes, type, checksum
constexpr size_t kDataPerRecord = 16;

struct ByteOrigin {
    uint8_t value;
    size_t line;
};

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

std::vector<MemoryRun> ParseIntelHex(std::string_view text, const std::string& source) {
    std::map<uint32_t, ByteOrigin> memory;
    uint32_t base = 0;
    bool endSeen = false;
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        std::string_view line = TakeLine(text);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        auto fail = [&](const std::string& what) { FailUsage(fmt::format("{}:{}: {}", source, lineNumber, what)); };

        if (endSeen) fail("a record after the end-of-file record");
        if (line.front() != ':') fail("a record must start with ':'");
        line.remove_prefix(1);
        for (char c : line) {
            if (HexDigitValue(c) < 0) fail(fmt::format("'{}' is not a hexadecimal digit", c));
        }
        if (line.size() % 2 != 0) fail("odd number of hexadecimal digits");
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < line.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(HexDigitValue(line[i]) * 16 + HexDigitValue(line[i + 1])));
        }
        if (bytes.size() < kRecordOverhead) fail("too short for a record");
        const size_t length = bytes[0];
        if (bytes.size() != length + kRecordOverhead) {
            fail(fmt::format("the record gives {} data bytes but holds {}", length, bytes.size() - kRecordOverhead));
        }
        uint8_t sum = 0;
        for (uint8_t byte : bytes) sum = static_cast<uint8_t>(sum + byte);
        if (sum != 0) {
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

        switch (type) {
            case kData:
                for (size_t i = 0; i < data.size(); ++i) {
                    const uint64_t address = uint64_t{base} + offset + i;
                    if (address > kLargestAddress) {
                        fail(fmt::format("address {:#x} does not fit the reader's 24-bit addresses", address));
                    }
                    const auto [it, added] =
                        memory.emplace(static_cast<uint32_t>(address), ByteOrigin{data[i], lineNumber});
                    if (!added)
                        fail(
                            fmt::format("address {:#08x} is given again (first on line {})", address, it->second.line));
                }
                break;
            case kEndOfFile:
                requireLength(0);
                endSeen = true;
                break;
            case kExtendedSegmentAddress:
                requireLength(2);
                base = (uint32_t{data[0]} << 8 | data[1]) << 4;
                break;
            case kExtendedLinearAddress:
                requireLength(2);
                base = (uint32_t{data[0]} << 8 | data[1]) << 16;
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
    if (memory.empty()) FailUsage(fmt::format("{}: the file holds no data", source));

    std::vector<MemoryRun> runs;
    for (const auto& [address, origin] : memory) {
        if (runs.empty() || runs.back().address + runs.back().bytes.size() != address) runs.push_back({address, {}});
        runs.back().bytes.push_back(origin.value);
    }
    return runs;
}

std::string FormatIntelHex(uint32_t address, std::span<const uint8_t> data) {
    std::string text;
    uint32_t upper = 0;
    for (size_t i = 0; i < data.size();) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        if (at >> 16 != upper) {
            upper = at >> 16;
            const uint8_t value[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            text += Record(kExtendedLinearAddress, 0, value);
        }
        // A record ends at the next 64 KiB boundary, where the next base begins.
        const size_t count = std::min({kDataPerRecord, data.size() - i, size_t{0x10000} - (at & 0xFFFF)});
        text += Record(kData, static_cast<uint16_t>(at & 0xFFFF), data.subspan(i, count));
        i += count;
    }
    return text + Record(kEndOfFile, 0, {});
}

}  // namespace tdusb
