// Intel HEX firmware files: parsing for `firmware flash`, writing for
// `firmware dump --format ihex`.
//
// Records understood: 00 data, 01 end of file, 02 extended segment address
// (base = value x 16; the record's offsets wrap inside the 64 KiB segment),
// 04 extended linear address (base = value << 16); 03 and 05 (start address)
// are checked and ignored, since a bootloader has no use for them. Every
// record's checksum is verified.
#pragma once

#include <cstdint>
#include <istream>
#include <span>
#include <string>
#include <vector>

namespace tdusb {

inline constexpr uint32_t kLargestAddress = 0xFFFFFF;

// Program memory from `first` to `last`, both included.
struct MemoryRange {
    uint32_t first = 0;
    uint32_t last = 0;
};
// The reader's program memory, as the reader model has it.
inline constexpr MemoryRange kReaderProgramMemory{0x000000, 0x007FFF};

// "0x000000-0x007FFF" (hexadecimal, the 0x optional); empty when it reads
// well, else what is wrong.
std::string ParseMemoryRange(const std::string& text, MemoryRange& range);
// "0x000000-0x007fff", as messages name a range.
std::string MemoryRangeText(MemoryRange range);

// Consecutive bytes of program memory.
struct MemoryRun {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

// The file's data as runs in address order, read line by line; only the
// data is kept, as ranges, so memory use follows the data inside `memory`,
// not the file. Throws a usage error "SOURCE:LINE: what is wrong" for a bad
// record, an address given twice, data outside `memory`, a line longer than
// any record or more lines than a file for `memory` can use; the input is
// not read beyond the line at fault.
std::vector<MemoryRun> ParseIntelHex(std::istream& input, const std::string& source, MemoryRange memory);

std::string FormatIntelHex(uint32_t address, std::span<const uint8_t> data);

}  // namespace tdusb
