/*
 * Turns the bytes of a HID report descriptor into the longest input, output and feature report
 * lengths. One forward pass decodes the items: global items set the size, count and report ID in
 * force, and main items add size times count to the running bits of that ID. Collections are only
 * checked for balance. After the pass the largest total of each kind is rounded up to bytes, plus
 * one for the ID byte. A refused item ends the walk at once with nullopt, so partial lengths never
 * come out.
 */
#include "platform/hidraw/report_descriptor.h"

#include <algorithm>
#include <array>
#include <vector>

namespace td::hidraw {
namespace {

// The kernel's limits on what a descriptor may declare.
constexpr uint32_t kMaxReportSizeBits = 256;
constexpr uint32_t kMaxReportCount = 12288;
constexpr uint64_t kMaxReportBytes = 16384;
constexpr size_t kMaxGlobalStack = 32;

constexpr uint8_t kLongItemPrefix = 0xFE;

// An item's first byte holds the tag in its upper four bits, then two bits of type and two of data
// size. 0x75 is thus tag 7, type 1, one data byte: a report size.
enum ItemType : uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };
enum MainTag : uint8_t { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC };
enum GlobalTag : uint8_t { kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9, kPush = 0xA, kPop = 0xB };

// kKindCount sizes the per-kind arrays and also serves the parser as "this main item is no
// report".
enum ReportKind { kInputKind, kOutputKind, kFeatureKind, kKindCount };

// Stays in force from one main item to the next until an item changes it. Push and pop copy it
// whole, report ID included.
struct GlobalState {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint8_t reportId = 0;
};

// Bits declared so far for one report ID, per kind; present once any main
// item of that kind names the ID (a report may consist of padding only).
struct ReportBits {
    std::array<uint64_t, kKindCount> bits{};
    std::array<bool, kKindCount> present{};
};

// 64 fields of 8 bits make 512 bits, so 64 bytes and a result of 65. A report declared with no
// bits still gives 1, while a kind never declared gives 0. The parser's limit on bits keeps the
// cast in range.
int32_t LongestReport(const std::array<ReportBits, 256>& reports, ReportKind kind) {
    bool any = false;
    uint64_t longest = 0;
    for (const ReportBits& report : reports) {
        if (!report.present[kind]) {
            continue;
        }
        any = true;
        longest = std::max(longest, (report.bits[kind] + 7) / 8);
    }
    return any ? static_cast<int32_t>(longest + 1) : 0;
}

}  // namespace

std::optional<ReportLengths> ParseReportDescriptor(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) {
        return std::nullopt;
    }
    std::array<ReportBits, 256> reports{};
    GlobalState global;
    std::vector<GlobalState> pushed;
    int openCollections = 0;
    bool numbered = false;

    size_t pos = 0;
    while (pos < size) {
        const uint8_t prefix = data[pos++];
        if (prefix == kLongItemPrefix) {
            // Long items carry no report layout; skip size byte, tag byte, data.
            if (size - pos < 2 || size - pos - 2 < data[pos]) {
                return std::nullopt;
            }
            pos += 2 + data[pos];
            continue;
        }
        // Size code 3 means four data bytes; codes 0 to 2 mean that many.
        const size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (size - pos < dataSize) {
            return std::nullopt;
        }
        // Data is little-endian: bytes 00 01 give 256. An item without data has the value 0.
        uint32_t value = 0;
        for (size_t i = 0; i < dataSize; ++i) {
            value |= static_cast<uint32_t>(data[pos + i]) << (8 * i);
        }
        pos += dataSize;
        const uint8_t type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;

        if (type == kMain) {
            ReportKind kind = kKindCount;
            switch (tag) {
                case kInput:
                    kind = kInputKind;
                    break;
                case kOutput:
                    kind = kOutputKind;
                    break;
                case kFeature:
                    kind = kFeatureKind;
                    break;
                case kCollection:
                    ++openCollections;
                    break;
                case kEndCollection:
                    if (openCollections == 0) {
                        return std::nullopt;
                    }
                    --openCollections;
                    break;
                default:
                    break;  // reserved main items carry no data the layout needs
            }
            if (kind != kKindCount) {
                // Fields for one ID may be spread over several main items, so they add up here.
                // Slot 0 collects the reports of a device that names no ID.
                ReportBits& report = reports[global.reportId];
                report.present[kind] = true;
                report.bits[kind] += static_cast<uint64_t>(global.reportSize) * global.reportCount;
                // Checked after each addition, so the sum cannot run away: one item adds at most
                // 256 * 12288 bits. A report of exactly 131072 bits still passes.
                if (report.bits[kind] > kMaxReportBytes * 8) {
                    return std::nullopt;
                }
            }
        } else if (type == kGlobal) {
            switch (tag) {
                case kReportSize:
                    if (value > kMaxReportSizeBits) {
                        return std::nullopt;
                    }
                    global.reportSize = value;
                    break;
                case kReportCount:
                    if (value > kMaxReportCount) {
                        return std::nullopt;
                    }
                    global.reportCount = value;
                    break;
                case kReportId:
                    // The upper bound keeps the ID a valid index into the 256 slots, and 0 is the
                    // slot of unnumbered reports.
                    if (value == 0 || value > 255) {
                        return std::nullopt;
                    }
                    global.reportId = static_cast<uint8_t>(value);
                    numbered = true;
                    break;
                case kPush:
                    if (pushed.size() == kMaxGlobalStack) {
                        return std::nullopt;
                    }
                    pushed.push_back(global);
                    break;
                case kPop:
                    if (pushed.empty()) {
                        return std::nullopt;
                    }
                    // Brings back an earlier report ID too, but `numbered` stays set once any ID
                    // has been seen.
                    global = pushed.back();
                    pushed.pop_back();
                    break;
                default:
                    break;  // usage page, logical and physical ranges, units
            }
        }
        // Local items (usages, designators, strings) do not change lengths.
    }
    if (openCollections != 0) {
        return std::nullopt;
    }

    ReportLengths lengths;
    lengths.input = LongestReport(reports, kInputKind);
    lengths.output = LongestReport(reports, kOutputKind);
    lengths.feature = LongestReport(reports, kFeatureKind);
    lengths.numbered = numbered;
    return lengths;
}

}  // namespace td::hidraw
