// list: the readers that a scan finds, as a table or as JSON.
#include <fmt/format.h>

#include <algorithm>

#include "access_check.h"
#include "commands.h"
#include "library_mode.h"
#include "safe_text.h"

namespace tdusb {
namespace {

// The USB device release number is binary-coded decimal: 0x0210 is 2.10.
std::string ReleaseText(int32_t versionNumber) {
    // The mask keeps each half to one byte, and since every BCD digit is one hex digit, plain hex
    // formatting prints the decimal digits. The low byte is padded to two digits so that 0x0105
    // reads 1.05 and not 1.5.
    return fmt::format("{:X}.{:02X}", (versionNumber >> 8) & 0xFF, versionNumber & 0xFF);
}

// Appends one code point as one to four bytes: the lead byte holds the top bits, each further byte
// six more. Nothing here rejects surrogates or values above 0x10FFFF, so the caller must pass a
// valid code point, as ProductText does. U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& text, uint32_t codePoint) {
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        // The shift binds tighter than the OR, so no parentheses are needed: U+00E9 gives 0xC0 | 3
        // = C3, then 0x80 | 0x29 = A9.
        text += static_cast<char>(0xC0 | codePoint >> 6);
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        text += static_cast<char>(0xE0 | codePoint >> 12);
        text += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | codePoint >> 18);
        text += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
        text += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// The HID product string comes as UTF-16; a lone surrogate becomes U+FFFD.
std::string ProductText(const DeviceListEntry& entry) {
    std::string text;
    // The reference keeps the array type. A plain auto would decay to a pointer, and the sizeof
    // division below would no longer give the number of units.
    const auto& units = entry.productString;
    const size_t count = sizeof units / sizeof units[0];
    // Ends at the first zero unit or at the end of the array, so a string that fills the field
    // without a terminator is still read within bounds.
    for (size_t i = 0; i < count && units[i] != 0; ++i) {
        uint32_t codePoint = units[i];
        // A high surrogate counts only with a low one right after it; the check on i + 1 comes
        // before the read, so a high surrogate in the last unit does not read past the array.
        if (codePoint >= 0xD800 && codePoint < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            // The increment consumes the low surrogate, so the loop goes on after the pair. D83D
            // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (codePoint >= 0xD800 && codePoint < 0xE000) {
            // Only this one unit is replaced; the unit after it is decoded on its own in the next
            // round, so no ordinary character is lost.
            codePoint = 0xFFFD;
        }
        AppendUtf8(text, codePoint);
    }
    return text;
}

// Unlike the table, the texts go in without tdcli::Escaped, and the vendor and product IDs stay
// numbers instead of becoming hex text.
Json ReaderJson(const DeviceListEntry& entry, bool bootloader) {
    return {
        {"deviceId", entry.deviceId},
        {"serialNumber", FieldText(entry.serialNumber)},
        {"state", StateName(entry.connectionState)},
        {"runs", bootloader ? "bootloader" : "firmware"},
        {"vendorId", entry.vendorId},
        {"productId", entry.productId},
        {"release", ReleaseText(entry.versionNumber)},
        {"productString", ProductText(entry)},
        {"friendlyName", FieldText(entry.friendlyName)},
        {"deviceDescription", FieldText(entry.deviceDescription)},
    };
}

// Both vectors must be of the same length and order, as bootloaders is read at the index of the
// reader. Each row must keep the eight cells in the order of the heading row.
std::string ReaderTable(const std::vector<DeviceListEntry>& readers, const std::vector<bool>& bootloaders) {
    std::vector<std::vector<std::string>> rows{
        {"ID", "SERIAL", "STATE", "RUNS", "USB ID", "RELEASE", "PRODUCT", "FRIENDLY NAME"}};
    for (size_t i = 0; i < readers.size(); ++i) {
        const DeviceListEntry& entry = readers[i];
        const std::string serial = tdcli::Escaped(FieldText(entry.serialNumber));
        // A dash stands in for an empty serial number, so the column is not left blank.
        rows.push_back({std::to_string(entry.deviceId), serial.empty() ? "-" : serial, StateName(entry.connectionState),
                        bootloaders[i] ? "bootloader" : "firmware",
                        fmt::format("{:04X}:{:04X}", entry.vendorId, entry.productId), ReleaseText(entry.versionNumber),
                        tdcli::Escaped(ProductText(entry)), tdcli::Escaped(FieldText(entry.friendlyName))});
    }
    return AlignedTable(rows);
}

void RunList(const ToolOptions& options) {
    WithSession(options, [&](const Session& session) {
        const auto readers = ListReaders(session);
        std::vector<bool> bootloaders;
        // Asked once per reader and kept in scan order; the JSON, the table and the closing note
        // all use these answers.
        for (const auto& entry : readers) bootloaders.push_back(ListedReaderRunsBootloader(session, entry));
        // With the simulator the search for access problems is skipped, so the list stays empty
        // and nothing is reported as unavailable.
        const auto problems = options.sim ? std::vector<AccessProblem>() : FindAccessProblems();
        const LibraryMode mode = ModeOfLibrary(options.sim ? LibraryKind::Simulator : LibraryKind::Readers);
        if (options.json) {
            Json list = Json::array();
            for (size_t i = 0; i < readers.size(); ++i) list.push_back(ReaderJson(readers[i], bootloaders[i]));
            Json unavailable = Json::array();
            for (const AccessProblem& problem : problems) {
                unavailable.push_back(
                    {{"path", problem.path}, {"problem", problem.problem}, {"message", problem.message}});
            }
            Json document{
                {"library", {{"path", LibraryPath(session.library)}, {"version", LibraryVersion(session.library)}}}};
            AddModeJson(document, mode);
            document["readers"] = list;
            document["unavailable"] = unavailable;
            PrintJson(document);
            // The notes on standard error below are for the text form only: here the problems are
            // already under "unavailable", and a bootloader shows in each reader's "runs".
            return;
        }
        fmt::print("library {} (version {})\n", tdcli::Escaped(LibraryPath(session.library)),
                   tdcli::Escaped(LibraryVersion(session.library)));
        if (const std::string line = ModeLine(mode); !line.empty()) fmt::print("{}\n", line);
        if (readers.empty()) {
            fmt::print("no readers found\n");
        } else {
            fmt::print("{}", ReaderTable(readers, bootloaders));
        }
        // Printed even when no reader was found. Standard error keeps these notes out of a table
        // that is piped on.
        for (const AccessProblem& problem : problems) fmt::print(stderr, "tdusb: {}\n", problem.message);
        // One match is enough, so the note appears once however many readers are in their
        // bootloader.
        if (std::find(bootloaders.begin(), bootloaders.end(), true) != bootloaders.end()) {
            fmt::print(stderr, "tdusb: a reader in its bootloader takes only the firmware commands; {}\n",
                       kBootloaderRemedy);
        }
    });
}

}  // namespace

// The handler runs after parsing and holds options by reference, so the caller's object must
// outlive the commands.
void AddListCommand(CLI::App& tool, const ToolOptions& options, Commands& commands) {
    CLI::App* list = tool.add_subcommand("list", "Scan for readers and list them");
    commands.push_back({list, [&options] { RunList(options); }});
}

}  // namespace tdusb
