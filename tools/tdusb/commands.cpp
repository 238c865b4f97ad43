#include "commands.h"

#include <fmt/format.h>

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
    FinishSession(session);
}

void OnReader(const ToolOptions& options, int32_t requested, ReaderMode mode,
              const std::function<void(const Session& session, int32_t id)>& work) {
    WithSession(options, [&](const Session& session) {
        const int32_t id = ChooseReader(session, requested != kNoDeviceChosen ? requested : options.deviceId);
        const ReaderConnection connection(session, id);
        RequireMode(session, id, mode);
        work(session, id);
    });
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
