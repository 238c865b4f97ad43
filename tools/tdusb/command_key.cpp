// key, read and write: the identity of the key on a reader and its memory.
#include <fmt/format.h>

#include "commands.h"
#include "progress.h"
#include "safe_text.h"

namespace tdusb {
namespace {

// The largest key memory the library knows: family 37, 511 pages of 64 bytes.
constexpr size_t kLargestKeyMemory = 511 * 64;

// Both numbers stay 0 until read. The product fits easily: the largest key named above has 511 *
// 64 = 32704 bytes.
struct KeyGeometry {
    int32_t pageSize = 0;
    int32_t pageCount = 0;
    int32_t Bytes() const { return pageSize * pageCount; }
};

// Checks only that the call went well. Whether a key is there is told by keyPresent, which the
// caller has to look at.
KeyIdentity ReadKey(const Session& session, int32_t id) {
    KeyIdentity identity{};
    Check(session, session.api().getKeyID(id, &identity), fmt::format("reading the key on reader {}", id));
    return identity;
}

// The library returns a size or an error code in the same integer, so each value goes through
// Check before it is used. A missing key is picked out first to get a plain message. Callers can
// count on both numbers being other than 0, which RunWrite needs for its division by the page
// size.
KeyGeometry ReadGeometry(const Session& session, int32_t id) {
    KeyGeometry geometry;
    geometry.pageSize = session.api().getKeyPageSize(id);
    if (geometry.pageSize == TD_ERR_NO_KEY) FailReader(fmt::format("there is no key on reader {}", id));
    Check(session, geometry.pageSize, fmt::format("reading the page size of the key on reader {}", id));
    geometry.pageCount = session.api().getNrOfPages(id);
    Check(session, geometry.pageCount, fmt::format("reading the page count of the key on reader {}", id));
    if (geometry.Bytes() == 0) {
        FailReader(fmt::format("the key on reader {} (family {}) has no memory that the library knows", id,
                               tdcli::Escaped(FieldText(ReadKey(session, id).familyCode))));
    }
    return geometry;
}

// Reads `count` pages from `first` into `data`, with a progress bar for more
// than one page.
void ReadPages(const Session& session, int32_t id, const KeyGeometry& geometry, int32_t first, int32_t count,
               std::vector<uint8_t>& data, const std::string& label) {
    // `data` is replaced, not added to. Page first + i lands at i * pageSize: with 32-byte pages
    // and first = 4, page 6 fills bytes 64 to 95. The range is not checked here, so the caller
    // must keep first + count within the key's page count.
    data.assign(static_cast<size_t>(count * geometry.pageSize), 0);
    Progress progress(label, count, count > 1 && !session.options.trace);
    for (int32_t i = 0; i < count; ++i) {
        Check(session,
              session.api().readPageFromKey(id, first + i, data.data() + i * geometry.pageSize, geometry.pageSize),
              fmt::format("reading page {} of the key on reader {}", first + i, id));
        AdvanceProgress(progress);
    }
}

// Gives "1 page (32 bytes)" or "3 pages (96 bytes)" for 32-byte pages.
std::string PagesText(int32_t count, const KeyGeometry& geometry) {
    return fmt::format("{} page{} ({} bytes)", count, count == 1 ? "" : "s", count * geometry.pageSize);
}

// An absent key is an ordinary result here and not a failure: it is printed with keyPresent false,
// and the memory size is not asked for.
void RunKey(const ToolOptions& options, int32_t requested) {
    OnReader(options, requested, ReaderMode::Firmware, [&](const Session& session, int32_t id) {
        const KeyIdentity key = ReadKey(session, id);
        Json json{{"reader", id},
                  {"keyPresent", key.keyPresent == 1},
                  {"status", FieldText(key.status)},
                  {"familyCode", FieldText(key.familyCode)},
                  {"id", FieldText(key.id)},
                  {"crc", FieldText(key.crc)}};
        if (key.keyPresent != 1) {
            PrintResult(options, json, fmt::format("reader {}: no key", id));
            return;
        }
        const int32_t pageSize = session.api().getKeyPageSize(id);
        const int32_t pageCount = session.api().getNrOfPages(id);
        // One check covers both calls, because a negative error code in either is the smaller
        // value: 32 and -5 give -5. A size of 0 passes and is shown as memory the library does not
        // know, where ReadGeometry would fail.
        Check(session, std::min(pageSize, pageCount),
              fmt::format("reading the memory size of the key on reader {}", id));
        json["pageSize"] = pageSize;
        json["pageCount"] = pageCount;
        const std::string memory = pageSize * pageCount > 0 ? fmt::format("{} pages of {} bytes ({} bytes)", pageCount,
                                                                          pageSize, pageSize * pageCount)
                                                            : std::string("none the library knows");
        PrintResult(
            options, json,
            fmt::format("reader {}: {}\n  family code  {}\n  ID           {}\n  CRC          {}\n  memory       {}", id,
                        tdcli::Escaped(FieldText(key.status)), tdcli::Escaped(FieldText(key.familyCode)),
                        tdcli::Escaped(FieldText(key.id)), tdcli::Escaped(FieldText(key.crc)), memory));
    });
}

// A page of -1 means that --page was not given; the option itself accepts nothing below 0.
struct ReadOptions {
    int32_t device = kNoDeviceChosen;
    int32_t page = -1;
    bool all = false;
    std::string output;
    DataFormat format = DataFormat::Auto;
};

// Reads one page or all of them through ReadPages, then either prints the data or writes it to a
// file and reports that. The choice of pages and the clash of --json with '-o -' are checked
// before the reader is opened.
void RunRead(const ToolOptions& options, const ReadOptions& read) {
    if (!read.all && read.page < 0) FailUsage("read needs --page N or --all");
    if (options.json && read.output == kStandardStream)
        FailUsage("--json and -o - would both write to standard output");
    OnReader(options, read.device, ReaderMode::Firmware, [&](const Session& session, int32_t id) {
        const KeyGeometry geometry = ReadGeometry(session, id);
        // With --all the page is still -1, so this can only refuse a page asked for by number.
        // Pages count from 0: a key with 16 pages has 0 to 15.
        if (read.page >= geometry.pageCount) {
            FailUsage(fmt::format("the key on reader {} has pages 0 to {}; there is no page {}", id,
                                  geometry.pageCount - 1, read.page));
        }
        const int32_t first = read.all ? 0 : read.page;
        const int32_t count = read.all ? geometry.pageCount : 1;
        std::vector<uint8_t> data;
        ReadPages(session, id, geometry, first, count, data, "reading key");
        // The position of the data within the key: page 3 of 32-byte pages starts at 96. WriteData
        // gets it for the dump's offsets, and RunWrite refuses a dump that does not start at 0.
        const auto firstOffset = static_cast<uint32_t>(first * geometry.pageSize);

        Json json{
            {"reader", id}, {"pageSize", geometry.pageSize}, {"pageCount", geometry.pageCount}, {"firstPage", first}};
        // Without -o the data itself is the output, so no status line follows. In JSON each page
        // is an entry of its own with its number on the key, and --format plays no part.
        if (read.output.empty()) {
            if (options.json) {
                Json pages = Json::array();
                for (int32_t i = 0; i < count; ++i) {
                    pages.push_back(
                        {{"page", first + i},
                         {"data", HexString(std::span(data).subspan(i * geometry.pageSize, geometry.pageSize))}});
                }
                json["pages"] = pages;
                PrintJson(json);
            } else {
                WriteData("", data, read.format, firstOffset);
            }
            return;
        }
        WriteData(read.output, data, read.format, firstOffset);
        json["file"] = read.output;
        json["bytes"] = data.size();
        PrintStatus(
            options, json,
            fmt::format("reader {}: read {} into {}", id, PagesText(count, geometry), FileName(read.output, false)));
    });
}

struct WriteOptions {
    int32_t device = kNoDeviceChosen;
    std::string file;
    DataFormat format = DataFormat::Auto;
    bool noVerify = false;
};

// Writes whole pages from page 0 on and, unless told otherwise, reads the same pages back. Checks
// that need only the file come first; those that depend on the key's geometry follow once the
// reader is open, still before the write.
void RunWrite(const ToolOptions& options, const WriteOptions& write) {
    // The whole input is checked before the reader hears anything.
    const ByteData input =
        ReadDataFile(write.file, write.format,
                     {kLargestKeyMemory, fmt::format("the largest key holds {} bytes", kLargestKeyMemory)});
    const std::string source = FileName(write.file, true);
    if (input.bytes.empty()) FailUsage(fmt::format("{} holds no data", source));
    if (input.firstOffset != 0) {
        FailUsage(fmt::format("{}: the dump starts at offset {:08X}, but a key is written from its first page", source,
                              input.firstOffset));
    }
    OnReader(options, write.device, ReaderMode::Firmware, [&](const Session& session, int32_t id) {
        const KeyGeometry geometry = ReadGeometry(session, id);
        const auto size = static_cast<int32_t>(input.bytes.size());
        // A part of a page is refused and not padded: with 32-byte pages, 100 bytes leave 4 over
        // and are refused, while 96 bytes make 3 pages.
        if (size % geometry.pageSize != 0) {
            FailUsage(fmt::format("{} holds {} bytes, not whole pages of {} bytes as the key on reader {} has", source,
                                  size, geometry.pageSize, id));
        }
        const int32_t count = size / geometry.pageSize;
        // Fewer pages than the key has are accepted; only `count` pages are then handed to the
        // library and compared.
        if (count > geometry.pageCount) {
            FailUsage(fmt::format("{} holds {} pages, but the key on reader {} has {}", source, count, id,
                                  geometry.pageCount));
        }
        Check(session, session.api().writePagesToKey(id, count, input.bytes.data(), size),
              fmt::format("writing {} to the key on reader {}", PagesText(count, geometry), id));
        if (!write.noVerify) {
            std::vector<uint8_t> readBack;
            ReadPages(session, id, geometry, 0, count, readBack, "verifying");
            // readBack holds count * pageSize bytes, which equals the input's size after the
            // checks above, so the comparison stays within both.
            const auto mismatch = std::mismatch(readBack.begin(), readBack.end(), input.bytes.begin());
            if (mismatch.first != readBack.end()) {
                // Reading back began at page 0, so this is also the offset on the key. With
                // 32-byte pages, offset 70 is reported as page 2, byte 6.
                const auto offset = mismatch.first - readBack.begin();
                FailReader(fmt::format(
                    "verifying the key on reader {}: page {} byte {} reads {:02X}, but {:02X} was "
                    "written",
                    id, offset / geometry.pageSize, offset % geometry.pageSize, *mismatch.first, *mismatch.second));
            }
        }
        // With verification on, this line is reached only after an equal comparison, so `verified`
        // can be taken straight from the option.
        PrintStatus(
            options, {{"reader", id}, {"file", write.file}, {"pagesWritten", count}, {"verified", !write.noVerify}},
            fmt::format("reader {}: wrote {}{}", id, PagesText(count, geometry), write.noVerify ? "" : ", verified"));
    });
}

}  // namespace

// The option structs are shared with the functions stored in `commands`, because those run after
// this function has returned; the parser fills the same structs in between. `options` is held by
// reference and must outlive them.
void AddKeyCommands(CLI::App& tool, const ToolOptions& options, Commands& commands) {
    auto keyDevice = std::make_shared<int32_t>(kNoDeviceChosen);
    CLI::App* key = tool.add_subcommand("key", "Show the identity of the key on a reader");
    AddDeviceOption(*key, *keyDevice);
    commands.push_back({key, [&options, keyDevice] { RunKey(options, *keyDevice); }});

    auto read = std::make_shared<ReadOptions>();
    CLI::App* readCommand =
        tool.add_subcommand("read", "Read one page or the whole key: a hex dump on standard output, or a file with -o");
    AddDeviceOption(*readCommand, read->device);
    auto* page = readCommand->add_option("-p,--page", read->page, "Read page N")->check(IntRange(0))->type_name("N");
    // CLI11 refuses --all together with --page. Giving neither is not an error to the parser, so
    // RunRead catches that case.
    readCommand->add_flag("-a,--all", read->all, "Read every page of the key")->excludes(page);
    AddOutputOption(*readCommand, read->output);
    AddFormatOption(*readCommand, read->format,
                    "bin or hex (a hex dump); default: hex on standard output, bin in a file");
    commands.push_back({readCommand, [&options, read] { RunRead(options, *read); }});

    auto write = std::make_shared<WriteOptions>();
    CLI::App* writeCommand =
        tool.add_subcommand("write", "Write a file to the key from its first page, then read it back and compare");
    AddDeviceOption(*writeCommand, write->device);
    writeCommand
        ->add_option("FILE", write->file,
                     "Whole pages of data: raw bytes or a hex dump as 'read' prints it; '-': standard input")
        ->required();
    AddFormatOption(*writeCommand, write->format,
                    "bin, hex, or auto (default): a file of printable text is a hex dump");
    writeCommand->add_flag("--no-verify", write->noVerify, "Do not read the pages back");
    commands.push_back({writeCommand, [&options, write] { RunWrite(options, *write); }});
}

}  // namespace tdusb
