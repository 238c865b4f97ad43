// Byte data in and out of the tool: hex dumps for people, raw binary files for
// other programs, and hexadecimal strings for JSON.
//
// The hex dump, as `read` prints it and `write` takes it back:
//   00000000:  74 64 73 69 6D 20 70 61  67 65 20 30 30 30 00 01  |tdsim page 000..|
// An offset before ':' (optional when parsing) must continue the bytes before
// it; everything from '|' or '#' to the end of a line is ignored; the bytes
// are pairs of hexadecimal digits separated by white space.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tdusb {

enum class DataFormat { Auto, Binary, HexDump };

// The file name that stands for standard input or standard output.
inline constexpr const char* kStandardStream = "-";

// True for "-" and for the empty path (no file given).
bool IsStandardStream(const std::string& path);
// "standard input" or "standard output" for those, else the path itself.
std::string FileName(const std::string& path, bool input);

struct ByteData {
    uint32_t firstOffset = 0;  // the offset of the first byte in a hex dump; 0 for binary data
    std::vector<uint8_t> bytes;
};

std::string HexDump(std::span<const uint8_t> data, uint32_t firstOffset);
std::string HexString(std::span<const uint8_t> data);  // "0AFF..."

// Throws a usage error "SOURCE:LINE: what is wrong".
ByteData ParseHexDump(std::string_view text, const std::string& source);

// The most data a command can use from a file, and how to say so.
struct DataLimit {
    size_t bytes;
    std::string rule;  // "a key holds at most 32704", "the EEPROM takes exactly 64"
};

// The most characters a file for `limit` may have: 8 a byte, as a hex dump
// with comments of its own may take (one as `read` prints it takes 79 for 16
// bytes), and 4 KiB more.
size_t MostFileSize(const DataLimit& limit);

// Auto reads a file that holds only printable text as a hex dump, any other
// file as binary; "-" reads standard input. Throws a usage error for a file
// that cannot be read, and for one larger than MostFileSize(limit), which is
// not read beyond that, so an endless input ends at once.
ByteData ReadDataFile(const std::string& path, DataFormat format, const DataLimit& limit);

// Writes binary data or a hex dump (Auto: binary) to `path` ("-": standard
// output), or to standard output when `path` is empty (Auto: hex dump).
// Throws a failure (exit status 1) when the data cannot all be written.
void WriteData(const std::string& path, std::span<const uint8_t> data, DataFormat format, uint32_t firstOffset);

// Reads a text or binary file ("-": standard input), at most `mostBytes` + 1
// bytes of it, so the caller sees when there is more; throws a usage error
// naming it.
std::string ReadWholeFile(const std::string& path, size_t mostBytes);
// Writes a whole file, or standard output for "-" and the empty path; throws
// a failure naming it when not everything was written.
void WriteWholeFile(const std::string& path, std::string_view content);

}  // namespace tdusb
