// Intel HEX firmware files: parsing for `firmware flash`, writing for
// `firmware dump --format ihex`.
//
// Records understood: 00 data, 01 end of file, 02 extended segment address
// (base = value x 16), 04 extended linear address (base = value << 16); 03 and
// 05 (start address) are checked and ignored, since a bootloader has no use
// for them. Every record's checksum is verified. Addresses must fit the
// reader's 24 bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tdusb {

inline constexpr uint32_t kLargestAddress = 0xFFFFFF;

// Consecutive bytes of program memory.
struct MemoryRun {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

// The file's data as runs in address order. Throws a usage error
// "SOURCE:LINE: what is wrong".
std::vector<MemoryRun> ParseIntelHex(std::string_view text, const std::string& source);

std::string FormatIntelHex(uint32_t address, std::span<const uint8_t> data);

}  // namespace tdusb
