// firmware version|flash|dump|reset: the reader's program memory, through its
// bootloader, and the reset that starts its firmware again. Addresses go to
// the bootloader as three bytes, lowest first (a little-endian 24-bit
// number), which is how the reader reads them.
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "commands.h"
#include "intel_hex.h"
#include "progress.h"
#include "safe_text.h"

namespace tdusb {
namespace {

// Erasing works on whole blocks that start at multiples of this size, so EraseBlocks rounds every
// address down to one.
constexpr uint32_t kEraseBlockSize = 64;
constexpr uint32_t kWriteFrameSize = 16;       // the most a write request carries
constexpr uint32_t kReadFrameSize = 32;        // a read answer carries up to 61
constexpr int32_t kBootloaderVersionSize = 4;  // three characters and a terminator
// How long a reset reader may take to come back with its firmware, and how
// often the tool looks for it.
constexpr auto kResetReturnTime = std::chrono::seconds(5);
// With 5 s to wait, this gives at most about 25 looks, fewer by the time that the scans themselves
// take.
constexpr auto kResetLookInterval = std::chrono::milliseconds(200);
constexpr const char* kAddressNote =
    "Addresses are 24 bits and go to the bootloader as three bytes, lowest first (little-endian).";

// 0x012345 becomes 45 23 01. Bits above the 24th are dropped without notice, so callers must keep
// addresses within 24 bits.
std::array<uint8_t, 3> AddressBytes(uint32_t address) {
    return {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address >> 16)};
}

std::string BootloaderVersion(const Session& session, int32_t id) {
    char version[kBootloaderVersionSize] = {};
    Check(session, session.api().readBootLoaderVersion(id, version, kBootloaderVersionSize),
          fmt::format("reading the bootloader version of reader {}", id));
    return FieldText(version);
}

// A piece of memory handled by one request.
struct Frame {
    // `bytes` only points into the MemoryRun it was cut from. The runs must outlive the frames and
    // stay unchanged; RunFirmwareFlash keeps both as locals until the reader is done.
    uint32_t address;
    std::span<const uint8_t> bytes;
};

// Cuts the runs into frames that do not cross a multiple of `size`.
std::vector<Frame> Frames(const std::vector<MemoryRun>& runs, uint32_t size) {
    // With size 16, a run of 20 bytes at 0x00000A gives 6 bytes at 0x00000A, up to the next
    // multiple, and then 14 bytes at 0x000010. The count is at least 1 in each round, so the loop
    // ends. Runs are not joined: two that meet inside the same 16 bytes give separate frames.
    std::vector<Frame> frames;
    for (const MemoryRun& run : runs) {
        for (size_t offset = 0; offset < run.bytes.size();) {
            const uint32_t address = run.address + static_cast<uint32_t>(offset);
            const size_t count = std::min<size_t>(size - address % size, run.bytes.size() - offset);
            frames.push_back({address, std::span(run.bytes).subspan(offset, count)});
            offset += count;
        }
    }
    return frames;
}

// The start addresses of the blocks that the runs touch. A run of 32 bytes at 0x000030 ends at
// 0x00004F, so blocks 0x000000 and 0x000040 are listed. The set names a block once even when
// several runs share it. Each run must hold at least one byte, because the last address is taken
// as start plus size minus 1.
std::set<uint32_t> EraseBlocks(const std::vector<MemoryRun>& runs) {
    std::set<uint32_t> blocks;
    for (const MemoryRun& run : runs) {
        const uint32_t last = run.address + static_cast<uint32_t>(run.bytes.size()) - 1;
        for (uint32_t block = run.address / kEraseBlockSize; block <= last / kEraseBlockSize; ++block) {
            blocks.insert(block * kEraseBlockSize);
        }
    }
    return blocks;
}

// Reads with a single request, so `count` must fit into one answer: the dump asks for at most
// kReadFrameSize bytes and the verification for at most kWriteFrameSize. The result has exactly
// `count` bytes, which the comparison after a flash relies on.
std::vector<uint8_t> ReadProgramMemory(const Session& session, int32_t id, uint32_t address, uint32_t count) {
    std::vector<uint8_t> data(count);
    const auto bytes = AddressBytes(address);
    Check(session, session.api().readDataFromProgramMemory(id, bytes.data(), data.data(), static_cast<int32_t>(count)),
          fmt::format("reading program memory at {:06X} on reader {}", address, id));
    return data;
}

// The JSON result carries the version text as read, while the line for the terminal has it
// escaped.
void RunFirmwareVersion(const ToolOptions& options, int32_t requested) {
    OnReader(options, requested, ReaderMode::Bootloader, [&](const Session& session, int32_t id) {
        const std::string version = BootloaderVersion(session, id);
        PrintResult(options, {{"reader", id}, {"bootloaderVersion", version}},
                    fmt::format("reader {}: bootloader {}", id, tdcli::Escaped(version)));
    });
}

// The device IDs of the readers that run their firmware: their serial number
// read at the scan.
std::set<int32_t> FirmwareReaders(const Session& session) {
    std::set<int32_t> ids;
    for (const DeviceListEntry& entry : ListReaders(session)) {
        if (!MayRunBootloader(entry)) ids.insert(entry.deviceId);
    }
    return ids;
}

// Resets the reader and then scans until a reader turns up that runs its firmware and was not
// doing so before. Its device ID may differ from the one that was reset, so the result names both.
void RunFirmwareReset(const ToolOptions& options, int32_t requested) {
    OnReader(options, requested, ReaderMode::Bootloader, [&](const Session& session, int32_t id) {
        // Must be taken before the reset: it is what keeps other readers, already running their
        // firmware, from being mistaken for the one coming back.
        const std::set<int32_t> before = FirmwareReaders(session);
        Check(session, session.api().resetTallidor(id), fmt::format("resetting reader {}", id));
        // The reader leaves the bus and comes back as a new reader that runs
        // its firmware; a scan finds it.
        const auto deadline = std::chrono::steady_clock::now() + kResetReturnTime;
        // The time is checked only after a look at the readers, so there is at least one scan, and
        // one more after the last sleep even if that sleep ran past the deadline. The steady clock
        // keeps the wait right when the system time is changed.
        for (;;) {
            Check(session, session.api().scanDevices(), "scanning for the reset reader");
            for (const DeviceListEntry& entry : ListReaders(session)) {
                // Passes over readers that may still be in the bootloader and those from before
                // the reset. The first one left is reported as the reader that came back.
                if (MayRunBootloader(entry) || before.count(entry.deviceId) != 0) continue;
                const std::string serial = FieldText(entry.serialNumber);
                PrintStatus(
                    options,
                    {{"reader", id}, {"reset", true}, {"firmwareReader", entry.deviceId}, {"serialNumber", serial}},
                    fmt::format("reader {}: reset; it runs its firmware again as reader {} (serial {})", id,
                                entry.deviceId, tdcli::Escaped(serial)));
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(kResetLookInterval);
        }
        // The reset itself was accepted by then; the failure says only that nothing was seen to
        // return in time.
        FailReader(fmt::format("reader {} was reset, but no reader came back running its firmware within {} s", id,
                               kResetReturnTime.count()));
    });
}

struct FlashOptions {
    int32_t device = kNoDeviceChosen;
    std::string file;
    MemoryRange memory = kReaderProgramMemory;
};

// Parses the file, or standard input for '-', into runs checked against `memory`. It needs no
// reader, so a bad file is refused before one is opened.
std::vector<MemoryRun> ReadIntelHexFile(const std::string& path, MemoryRange memory) {
    if (path == kStandardStream) return ParseIntelHex(std::cin, FileName(path, true), memory);
    std::error_code ignored;
    // On Linux a folder can be opened like a file and fails only when read, so it is caught here
    // with a clear message. The error_code form does not throw; if the path cannot be examined,
    // the open below reports the reason.
    if (std::filesystem::is_directory(path, ignored)) FailUsage(fmt::format("cannot read {}: it is a folder", path));
    std::ifstream file(path, std::ios::binary);
    if (!file) FailUsage(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    auto runs = ParseIntelHex(file, path, memory);
    // A read error stops the stream much as the end of the file does. Only bad() tells them apart,
    // and without it the runs of a file cut short could be flashed.
    if (file.bad()) FailUsage(fmt::format("cannot read {}", path));
    return runs;
}

// Parsing, block list and frames are finished before the reader is opened. On the reader the order
// is fixed: erase all, write all, compare all, reset. The reset comes last so that firmware which
// failed a step is not started by this command.
void RunFirmwareFlash(const ToolOptions& options, const FlashOptions& flash) {
    const auto runs = ReadIntelHexFile(flash.file, flash.memory);
    const auto blocks = EraseBlocks(runs);
    const auto frames = Frames(runs, kWriteFrameSize);
    size_t bytes = 0;
    for (const MemoryRun& run : runs) bytes += run.bytes.size();

    OnReader(options, flash.device, ReaderMode::Bootloader, [&](const Session& session, int32_t id) {
        const std::string version = BootloaderVersion(session, id);
        const auto& api = session.api();
        // Each frame counts twice, once written and once read back. For 100 bytes from address 0
        // there are 2 blocks and 7 frames (six of 16 bytes, one of 4), so 2 + 14 = 16 steps. The
        // bar is off while tracing.
        Progress progress("erasing", static_cast<int>(blocks.size() + 2 * frames.size()), !options.trace);
        // All blocks go before the first write. A block holds up to four full frames, so erasing
        // one later would wipe frames already written. The bytes of a block that the file does not
        // cover are erased too and are not restored.
        for (uint32_t block : blocks) {
            const auto address = AddressBytes(block);
            Check(session, api.deleteProgramMemory(id, address.data()),
                  fmt::format("erasing the block at {:06X} on reader {}", block, id));
            AdvanceProgress(progress);
        }
        RelabelProgress(progress, "writing");
        for (const Frame& frame : frames) {
            const auto address = AddressBytes(frame.address);
            Check(session,
                  api.writeDataToProgramMemory(id, address.data(), frame.bytes.data(),
                                               static_cast<int32_t>(frame.bytes.size())),
                  fmt::format("writing {} bytes at {:06X} on reader {}", frame.bytes.size(), frame.address, id));
            AdvanceProgress(progress);
        }
        RelabelProgress(progress, "verifying");
        // A second pass over all frames, after the last write, so it also notices a frame that a
        // later write has disturbed.
        for (const Frame& frame : frames) {
            const auto readBack =
                ReadProgramMemory(session, id, frame.address, static_cast<uint32_t>(frame.bytes.size()));
            // This form of std::mismatch takes the second range to be as long as the first; it is,
            // since readBack was asked for exactly the size of the frame.
            const auto mismatch = std::mismatch(readBack.begin(), readBack.end(), frame.bytes.begin());
            if (mismatch.first != readBack.end()) {
                // The index within the frame is added to its address, so a difference at index 5
                // of the frame at 000120 is reported as 000125.
                FailReader(fmt::format(
                    "verifying reader {}: {:06X} reads {:02X}, but {:02X} was written; the reader "
                    "is not reset",
                    id, frame.address + (mismatch.first - readBack.begin()), *mismatch.first, *mismatch.second));
            }
            AdvanceProgress(progress);
        }
        FinishProgress(progress);
        // Reached only when every frame compared equal. Unlike 'firmware reset', this does not
        // wait for the reader to come back with its firmware.
        Check(session, api.resetTallidor(id), fmt::format("resetting reader {}", id));
        PrintStatus(options,
                    {{"reader", id},
                     {"bootloaderVersion", version},
                     {"file", flash.file},
                     {"bytes", bytes},
                     {"blocksErased", blocks.size()},
                     {"framesWritten", frames.size()},
                     {"verified", true},
                     {"reset", true}},
                    fmt::format("reader {}: flashed {} bytes from {} ({} blocks erased, {} frames written), verified, "
                                "reader reset",
                                id, bytes, FileName(flash.file, true), blocks.size(), frames.size()));
    });
}

// The output forms of a dump. RunFirmwareDump writes IntelHex itself and maps the others to
// DataFormat for WriteData.
enum class DumpFormat { Auto, Binary, HexDump, IntelHex };

// A length of 0 can only mean that --length was not given, because the option accepts nothing
// below 1.
struct DumpOptions {
    int32_t device = kNoDeviceChosen;
    uint32_t start = 0;
    uint32_t length = 0;  // 0: to the end of the program memory
    MemoryRange memory = kReaderProgramMemory;
    std::string output;
    DumpFormat format = DumpFormat::Auto;
};

// The bytes to dump, checked against the program memory as a flash checks
// its file: before anything is sent.
uint32_t DumpLength(const DumpOptions& dump) {
    const MemoryRange memory = dump.memory;
    if (dump.start < memory.first || dump.start > memory.last) {
        FailUsage(fmt::format("--start {:#08x} lies outside the program memory {} (--memory-range)", dump.start,
                              MemoryRangeText(memory)));
    }
    // `last` is part of the range, hence the + 1: in the default range, --start 0x7F00 alone gives
    // 0x7FFF - 0x7F00 + 1 = 256 bytes.
    const uint32_t length = dump.length != 0 ? dump.length : memory.last - dump.start + 1;
    // Computed in 64 bits so that a large start and length cannot wrap round and pass. Start
    // 0x7FF0 with length 0x10 ends at 0x7FFF and is accepted; length 0x11 ends at 0x8000 and is
    // refused.
    if (uint64_t{dump.start} + length - 1 > memory.last) {
        FailUsage(fmt::format("--start {:#08x} --length {:#x} goes beyond the program memory {} (--memory-range)",
                              dump.start, length, MemoryRangeText(memory)));
    }
    return length;
}

// Reads the whole range into memory before anything is written, so a read that fails halfway
// leaves no partial output behind.
void RunFirmwareDump(const ToolOptions& options, const DumpOptions& dump) {
    const uint32_t length = DumpLength(dump);
    if (options.json && dump.output == kStandardStream)
        FailUsage("--json and -o - would both write to standard output");
    OnReader(options, dump.device, ReaderMode::Bootloader, [&](const Session& session, int32_t id) {
        std::vector<uint8_t> memory;
        memory.reserve(length);
        // Rounded up to whole requests: 100 bytes take 4, the last one for the 4 bytes from offset
        // 96. Requests are counted from dump.start and are not aligned to multiples of 32.
        Progress progress("reading", static_cast<int>((length + kReadFrameSize - 1) / kReadFrameSize), !options.trace);
        for (uint32_t offset = 0; offset < length; offset += kReadFrameSize) {
            const auto frame =
                ReadProgramMemory(session, id, dump.start + offset, std::min(kReadFrameSize, length - offset));
            memory.insert(memory.end(), frame.begin(), frame.end());
            AdvanceProgress(progress);
        }
        FinishProgress(progress);

        Json json{{"reader", id}, {"start", dump.start}, {"length", length}};
        // This case has to come before the mapping further down, which knows no IntelHex and would
        // turn it into Auto.
        if (dump.format == DumpFormat::IntelHex) {
            WriteWholeFile(dump.output, FormatIntelHex(dump.start, memory));
        } else if (dump.output.empty() && options.json) {
            // Without a file the bytes travel inside the JSON object as a hex string. The return
            // keeps the file status below from being printed as well.
            json["data"] = HexString(memory);
            PrintJson(json);
            return;
        } else {
            const DataFormat format = dump.format == DumpFormat::Binary    ? DataFormat::Binary
                                      : dump.format == DumpFormat::HexDump ? DataFormat::HexDump
                                                                           : DataFormat::Auto;
            // dump.start goes along as the offset of the first byte, so that a hex dump can show
            // addresses in program memory and not offsets from 0.
            WriteData(dump.output, memory, format, dump.start);
        }
        if (!dump.output.empty()) {
            json["file"] = dump.output;
            PrintStatus(options, json,
                        fmt::format("reader {}: {} bytes from {:06X} dumped into {}", id, length, dump.start,
                                    FileName(dump.output, false)));
        }
    });
}

// The text is parsed twice. The check parses into a throwaway range and hands any error text to
// CLI11; the callback runs only after the check has passed, so it stores the range and does not
// look at the result. `memory` is kept by reference and must outlive the parsing.
void AddMemoryRangeOption(CLI::App& command, MemoryRange& memory, const std::string& description) {
    command
        .add_option_function<std::string>(
            "--memory-range", [&memory](const std::string& text) { ParseMemoryRange(text, memory); },
            "The reader's program memory, FIRST-LAST (default 0x000000-0x007FFF); " + description)
        ->type_name("FIRST-LAST")
        ->check([](const std::string& text) {
            MemoryRange ignored;
            return ParseMemoryRange(text, ignored);
        });
}

}  // namespace

// Each subcommand has its own option struct, shared between the parser's bindings and the function
// stored in `commands`, which runs after this one has returned. `options` is held by reference and
// must live as long as `commands`.
void AddFirmwareCommands(CLI::App& tool, const ToolOptions& options, Commands& commands) {
    CLI::App* firmware = tool.add_subcommand(
        "firmware",
        "The reader's program memory, with the reader in its bootloader (which it enters by its own means)");
    firmware->require_subcommand(1);
    firmware->footer(kAddressNote);

    auto versionDevice = std::make_shared<int32_t>(kNoDeviceChosen);
    CLI::App* version = firmware->add_subcommand("version", "Show the bootloader's version");
    AddDeviceOption(*version, *versionDevice);
    commands.push_back({version, [&options, versionDevice] { RunFirmwareVersion(options, *versionDevice); }});

    auto flash = std::make_shared<FlashOptions>();
    CLI::App* flashCommand = firmware->add_subcommand(
        "flash",
        "Flash an Intel HEX file: erase the 64-byte blocks it touches, write it in 16-byte frames, read it back "
        "and compare, and only then reset the reader");
    AddDeviceOption(*flashCommand, flash->device);
    flashCommand
        ->add_option("FILE", flash->file,
                     "Intel HEX file (records 00, 01, 02, 04; 03 and 05 are ignored); '-': standard input")
        ->required();
    AddMemoryRangeOption(*flashCommand, flash->memory, "data outside it is refused before anything is sent");
    flashCommand->footer(kAddressNote);
    commands.push_back({flashCommand, [&options, flash] { RunFirmwareFlash(options, *flash); }});

    auto resetDevice = std::make_shared<int32_t>(kNoDeviceChosen);
    CLI::App* reset = firmware->add_subcommand(
        "reset", "Leave the bootloader: reset the reader, which starts its firmware, and wait for it to come back");
    AddDeviceOption(*reset, *resetDevice);
    commands.push_back({reset, [&options, resetDevice] { RunFirmwareReset(options, *resetDevice); }});

    auto dump = std::make_shared<DumpOptions>();
    CLI::App* dumpCommand = firmware->add_subcommand("dump", "Read program memory");
    AddDeviceOption(*dumpCommand, dump->device);
    // These limits only keep the numbers within 24 bits. The comparison with --memory-range waits
    // for DumpLength, when all options are known, since they may be given in any order.
    dumpCommand->add_option("--start", dump->start, "First address (default 0; 0x for hexadecimal)")
        ->check(NumberRange(uint32_t{0}, kLargestAddress))
        ->type_name("ADDRESS");
    dumpCommand->add_option("--length", dump->length, "Number of bytes (default: to the end of the program memory)")
        ->check(NumberRange(uint32_t{1}, kLargestAddress + 1))
        ->type_name("BYTES");
    AddMemoryRangeOption(*dumpCommand, dump->memory, "a range beyond it is refused before anything is sent");
    AddOutputOption(*dumpCommand, dump->output);
    // Auto is not among the names, so it stays in force only when --format is left out.
    AddChoiceOption<DumpFormat>(
        *dumpCommand, "--format", dump->format,
        {{"bin", DumpFormat::Binary}, {"hex", DumpFormat::HexDump}, {"ihex", DumpFormat::IntelHex}},
        "bin, hex (a hex dump) or ihex (Intel HEX); default: hex on standard output, bin in a file");
    commands.push_back({dumpCommand, [&options, dump] { RunFirmwareDump(options, *dump); }});
}

}  // namespace tdusb
