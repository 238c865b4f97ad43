/*
 * Moves byte data between memory and files or the standard streams, as raw bytes or as a hex dump.
 * ReadDataFile reads the content under a size cap, then picks the format and parses; WriteData
 * picks the format and hands the finished text or bytes to WriteWholeFile. ParseHexDump accepts
 * the layout that HexDump prints, so a dump can be edited and read back. Input problems go to
 * FailUsage, output problems to FailReader.
 */
#include "data_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "hex_digits.h"
#include "text_lines.h"
#include "tool_error.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace tdusb {
namespace {

constexpr size_t kBytesPerLine = 16;
// A full line from HexDump takes 80 characters for 16 bytes, or 5 for each byte, so 8 leaves room
// for wider layouts and remarks.
constexpr size_t kFileCharactersPerByte = 8;
constexpr size_t kFileSpareCharacters = 4096;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Empty content counts as text, so with Auto an empty file goes to ParseHexDump and gives no
// bytes. One byte outside printable ASCII, tab, CR and LF is enough to make the content binary.
bool IsText(std::string_view content) {
    return std::all_of(content.begin(), content.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u < 0x7F) || c == '\n' || c == '\r' || c == '\t';
    });
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string HexDump(std::span<const uint8_t> data, uint32_t firstOffset) {
    std::string dump;
    for (size_t line = 0; line < data.size(); line += kBytesPerLine) {
        const auto row = data.subspan(line, std::min(kBytesPerLine, data.size() - line));
        dump += fmt::format("{:08X}: ", firstOffset + line);
        for (size_t i = 0; i < kBytesPerLine; ++i) {
            if (i == kBytesPerLine / 2) dump += ' ';
            // Each byte missing from a short last row becomes three blanks, which keeps the
            // character column in line.
            dump += i < row.size() ? fmt::format(" {:02X}", row[i]) : std::string("   ");
        }
        dump += "  |";
        for (uint8_t byte : row) dump += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
        dump += "|\n";
    }
    return dump;
}

std::string HexString(std::span<const uint8_t> data) {
    std::string text;
    text.reserve(data.size() * 2);
    for (uint8_t byte : data) text += fmt::format("{:02X}", byte);
    return text;
}

ByteData ParseHexDump(std::string_view text, const std::string& source) {
    ByteData result;
    bool offsetSeen = false;
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        std::string_view line = TakeLine(text);
        // For a missing mark find() gives npos, the largest size_t, so the minimum falls back to
        // the whole line. The cut comes first because the text column may itself hold a ':' or hex
        // digits.
        line = line.substr(0, std::min({line.find('|'), line.find('#'), line.size()}));
        auto fail = [&](const std::string& what) { FailUsage(fmt::format("{}:{}: {}", source, lineNumber, what)); };

        if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view offsetText = line.substr(0, colon);
            while (!offsetText.empty() && IsBlank(offsetText.front())) offsetText.remove_prefix(1);
            // At most eight digits keep the value within 32 bits, and testing them here keeps
            // stoul from meeting text it would throw on.
            if (offsetText.empty() || offsetText.size() > 8 ||
                !std::all_of(offsetText.begin(), offsetText.end(),
                             [](char c) { return tdcli::HexDigitValue(c) >= 0; })) {
                fail(fmt::format("'{}' is not an offset of 1 to 8 hexadecimal digits", offsetText));
            }
            const auto offset = static_cast<uint32_t>(std::stoul(std::string(offsetText), nullptr, 16));
            // Only an offset ahead of all bytes sets the start. Later ones must continue the
            // count: after 00000100 and 16 bytes, the next offset has to be 00000110. Lines
            // without an offset simply add their bytes.
            if (!offsetSeen && result.bytes.empty()) {
                result.firstOffset = offset;
            } else if (offset != result.firstOffset + result.bytes.size()) {
                fail(fmt::format("offset {:08X} does not follow the bytes before it (expected {:08X})", offset,
                                 result.firstOffset + result.bytes.size()));
            }
            offsetSeen = true;
            line.remove_prefix(colon + 1);
        }

        while (!line.empty()) {
            if (IsBlank(line.front())) {
                line.remove_prefix(1);
                continue;
            }
            size_t length = 0;
            while (length < line.size() && !IsBlank(line[length])) ++length;
            const std::string_view token = line.substr(0, length);
            line.remove_prefix(length);
            // Pairs may be run together or kept apart: "0A1B" and "0A 1B" give the same two bytes,
            // while "A1B" fails.
            if (token.size() % 2 != 0 ||
                !std::all_of(token.begin(), token.end(), [](char c) { return tdcli::HexDigitValue(c) >= 0; })) {
                fail(fmt::format("'{}' is not a run of hexadecimal byte pairs", token));
            }
            for (size_t i = 0; i < token.size(); i += 2) {
                result.bytes.push_back(
                    static_cast<uint8_t>(tdcli::HexDigitValue(token[i]) * 16 + tdcli::HexDigitValue(token[i + 1])));
            }
        }
    }
    return result;
}

bool IsStandardStream(const std::string& path) {
    return path.empty() || path == kStandardStream;
}

std::string FileName(const std::string& path, bool input) {
    if (!IsStandardStream(path)) return path;
    return input ? "standard input" : "standard output";
}

std::string ReadWholeFile(const std::string& path, size_t mostBytes) {
    std::unique_ptr<std::FILE, FileCloser> opened;
    std::FILE* file = stdin;
    if (path == kStandardStream) {
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    } else {
        opened.reset(std::fopen(path.c_str(), "rb"));
        if (!opened) FailUsage(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
        file = opened.get();
    }
    std::string content;
    char chunk[4096];
    size_t got = 0;
    // Reads up to one byte past the limit, so the caller can tell content that is too large from
    // content that just fits, and an endless stream stops as well. With mostBytes 6144, full reads
    // take 4096 and then 2049 bytes, and content ends at 6145.
    while (content.size() <= mostBytes &&
           (got = std::fread(chunk, 1, std::min(sizeof chunk, mostBytes + 1 - content.size()), file)) > 0) {
        content.append(chunk, got);
    }
    if (std::ferror(file)) FailUsage(fmt::format("cannot read {}: {}", FileName(path, true), std::strerror(errno)));
    return content;
}

void WriteWholeFile(const std::string& path, std::string_view content) {
    if (IsStandardStream(path)) {
#if defined(_WIN32)
        // Text already buffered must go out before the mode changes, or it would miss the line-end
        // translation of text mode.
        std::fflush(stdout);
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        if (std::fwrite(content.data(), 1, content.size(), stdout) != content.size() || std::fflush(stdout) != 0) {
            FailReader(fmt::format("cannot write standard output: {}", std::strerror(errno)));
        }
        return;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) FailReader(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    const bool written =
        std::fwrite(content.data(), 1, content.size(), file) == content.size() && std::fflush(file) == 0;
    // Kept because fclose may overwrite errno. The test below calls fclose first, so the file is
    // closed even after a failed write; its own error is reported only when the write succeeded.
    const int error = errno;
    if (std::fclose(file) != 0 || !written) {
        FailReader(fmt::format("cannot write {}: {}", path, std::strerror(written ? errno : error)));
    }
}

size_t MostFileSize(const DataLimit& limit) {
    // For a limit of 256 bytes this gives 256 * 8 + 4096 = 6144. It bounds the size of the file,
    // not the number of bytes parsed from it.
    return limit.bytes * kFileCharactersPerByte + kFileSpareCharacters;
}

ByteData ReadDataFile(const std::string& path, DataFormat format, const DataLimit& limit) {
    const size_t mostBytes = MostFileSize(limit);
    const std::string content = ReadWholeFile(path, mostBytes);
    const std::string source = FileName(path, true);
    if (content.size() > mostBytes) {
        FailUsage(
            fmt::format("{} is too large: more than {} bytes, and {} (as raw bytes, or as a hex dump of at most "
                        "{} characters)",
                        source, mostBytes, limit.rule, mostBytes));
    }
    // A hex dump that was asked for fails with the parser's message alone; only the guess made for
    // Auto adds the hint about --format bin.
    if (format == DataFormat::HexDump) return ParseHexDump(content, source);
    if (format == DataFormat::Auto && IsText(content)) {
        try {
            return ParseHexDump(content, source);
        } catch (const ToolError& error) {
            FailUsage(fmt::format("{} (a text file is read as a hex dump; --format bin takes it as raw bytes)",
                                  error.what()));
        }
    }
    return ByteData{0, std::vector<uint8_t>(content.begin(), content.end())};
}

void WriteData(const std::string& path, std::span<const uint8_t> data, DataFormat format, uint32_t firstOffset) {
    const bool dump = format == DataFormat::HexDump || (format == DataFormat::Auto && path.empty());
    // "-" is standard output too, but a file name asked for on purpose: the
    // bytes go there as they would to a file unless --format hex says otherwise.
    if (dump) {
        WriteWholeFile(path, HexDump(data, firstOffset));
    } else {
        WriteWholeFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }
}

}  // namespace tdusb
