// list: the readers that a scan finds, as a table or as JSON.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "commands.h"

namespace tdusb {
namespace {

std::string StateName(int32_t state) {
    switch (state) {
        case TD_STATE_LOST:
            return "lost";
        case TD_STATE_CLOSED:
            return "closed";
        case TD_STATE_OPEN:
            return "open";
        default:
            return fmt::format("state {}", state);
    }
}

// The USB device release number is binary-coded decimal: 0x0210 is 2.10.
std::string ReleaseText(int32_t versionNumber) {
    return fmt::format("{:X}.{:02X}", (versionNumber >> 8) & 0xFF, versionNumber & 0xFF);
}

void AppendUtf8(std::string& text, uint32_t codePoint) {
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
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
    const auto& units = entry.productString;
    const size_t count = sizeof units / sizeof units[0];
    for (size_t i = 0; i < count && units[i] != 0; ++i) {
        uint32_t codePoint = units[i];
        if (codePoint >= 0xD800 && codePoint < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (codePoint >= 0xD800 && codePoint < 0xE000) {
            codePoint = 0xFFFD;
        }
        AppendUtf8(text, codePoint);
    }
    return text;
}

Json ReaderJson(const DeviceListEntry& entry) {
    return {
        {"deviceId", entry.deviceId},
        {"serialNumber", FieldText(entry.serialNumber)},
        {"state", StateName(entry.connectionState)},
        {"vendorId", entry.vendorId},
        {"productId", entry.productId},
        {"release", ReleaseText(entry.versionNumber)},
        {"productString", ProductText(entry)},
        {"friendlyName", FieldText(entry.friendlyName)},
        {"deviceDescription", FieldText(entry.deviceDescription)},
    };
}

std::string ReaderTable(const std::vector<DeviceListEntry>& readers) {
    using Row = std::array<std::string, 7>;
    std::vector<Row> rows{{"ID", "SERIAL", "STATE", "USB ID", "RELEASE", "PRODUCT", "FRIENDLY NAME"}};
    for (const auto& entry : readers) {
        const std::string serial = FieldText(entry.serialNumber);
        rows.push_back({std::to_string(entry.deviceId), serial.empty() ? "-" : serial, StateName(entry.connectionState),
                        fmt::format("{:04X}:{:04X}", entry.vendorId, entry.productId), ReleaseText(entry.versionNumber),
                        ProductText(entry), FieldText(entry.friendlyName)});
    }
    std::array<size_t, 7> width{};
    for (const Row& row : rows) {
        for (size_t column = 0; column < row.size(); ++column)
            width[column] = std::max(width[column], row[column].size());
    }
    std::string table;
    for (const Row& row : rows) {
        std::string line;
        for (size_t column = 0; column < row.size(); ++column) {
            line += column + 1 < row.size() ? fmt::format("{:<{}}  ", row[column], width[column]) : row[column];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        table += line + "\n";
    }
    return table;
}

void RunList(const ToolOptions& options) {
    const Session session(options);
    const auto readers = ListReaders(session);
    if (options.json) {
        Json list = Json::array();
        for (const auto& entry : readers) list.push_back(ReaderJson(entry));
        PrintJson(
            {{"library", {{"path", LibraryPath(session)}, {"version", LibraryVersion(session)}}}, {"readers", list}});
        return;
    }
    fmt::print("library {} (version {})\n", LibraryPath(session), LibraryVersion(session));
    if (readers.empty()) {
        fmt::print("no readers found\n");
        return;
    }
    fmt::print("{}", ReaderTable(readers));
}

}  // namespace

void AddListCommand(CLI::App& tool, const ToolOptions& options, Commands& commands) {
    CLI::App* list = tool.add_subcommand("list", "Scan for readers and list them");
    commands.push_back({list, [&options] { RunList(options); }});
}

}  // namespace tdusb
