/*
 * Holds the plumbing that the command families share: it declares common options, runs a command's
 * work and prints what came of it. Options are bound to the caller's variables, which the parser
 * fills before the work runs. OnReader builds on WithSession, so a reader command goes through
 * opening the session, connecting, the mode check, the work, disconnecting and finishing, in that
 * order.
 */
#include "commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "safe_text.h"

namespace tdusb {

void AddDeviceOption(CLI::App& command, int32_t& deviceId) {
    command.add_option("-d,--device", deviceId, "Device ID of the reader (see 'list'); default: the only reader")
        ->check(IntRange(0))
        ->type_name("ID");
}

void AddFormatOption(CLI::App& command, DataFormat& format, const std::string& description) {
    AddChoiceOption<DataFormat>(command, "--format", format,
                                {{"auto", DataFormat::Auto}, {"bin", DataFormat::Binary}, {"hex", DataFormat::HexDump}},
                                description);
}

void AddOutputOption(CLI::App& command, std::string& path) {
    command
        .add_option("-o,--output", path,
                    "Write the data to FILE ('-': standard output) instead of a hex dump on "
                    "standard output")
        ->type_name("FILE");
}

void WithSession(const ToolOptions& options, const std::function<void(const Session& session)>& work) {
    const Session session(options);
    work(session);
    // Reached only when the work returns; an exception from it skips this step.
    FinishSession(session);
}

void OnReader(const ToolOptions& options, int32_t requested, ReaderMode mode,
              const std::function<void(const Session& session, int32_t id)>& work) {
    WithSession(options, [&](const Session& session) {
        // The command's own choice wins: with requested 2 and options.deviceId 5 the reader asked
        // for is 2, and 5 counts only when requested is kNoDeviceChosen.
        const int32_t id = ChooseReader(session, requested != kNoDeviceChosen ? requested : options.deviceId);
        // A named local, so the connection lasts until the work has returned and ends before
        // WithSession goes on to FinishSession.
        const ReaderConnection connection(session, id);
        RequireMode(session, id, mode);
        work(session, id);
    });
}

std::string AlignedTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (const auto& row : rows) {
        width.resize(std::max(width.size(), row.size()));
        for (size_t column = 0; column < row.size(); ++column)
            width[column] = std::max(width[column], row[column].size());
    }
    std::string table;
    for (const auto& row : rows) {
        std::string line;
        for (size_t column = 0; column < row.size(); ++column) {
            // The last cell of a row gets no padding: rows {"ID", "Mode"} and {"7", "app"} give
            // "ID  Mode" and "7   app".
            line += column + 1 < row.size() ? fmt::format("{:<{}}  ", row[column], width[column]) : row[column];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        table += line + "\n";
    }
    return table;
}

void PrintResult(const ToolOptions& options, const Json& json, const std::string& text) {
    if (options.json) {
        PrintJson(json);
    } else if (!text.empty()) {
        fmt::print("{}\n", tdcli::EscapedLines(text));
    }
}

void PrintStatus(const ToolOptions& options, const Json& json, const std::string& text) {
    if (options.json) {
        PrintJson(json);
    } else if (!text.empty()) {
        fmt::print(stderr, "{}\n", tdcli::EscapedLines(text));
    }
}

}  // namespace tdusb
