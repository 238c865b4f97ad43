#include "commands.h"

#include <fmt/format.h>

namespace tdusb {

void AddDeviceOption(CLI::App& command, int32_t& deviceId) {
    command.add_option("-d,--device", deviceId, "Device ID of the reader (see 'list'); default: the only reader")
        ->check(CLI::NonNegativeNumber);
}

void AddFormatOption(CLI::App& command, DataFormat& format, const std::string& description) {
    AddChoiceOption<DataFormat>(command, "--format", format,
                                {{"auto", DataFormat::Auto}, {"bin", DataFormat::Binary}, {"hex", DataFormat::HexDump}},
                                description);
}

void AddOutputOption(CLI::App& command, std::string& path) {
    command.add_option("-o,--output", path, "Write the data to FILE instead of standard output")->type_name("FILE");
}

void OnReader(const ToolOptions& options, int32_t requested,
              const std::function<void(const Session& session, int32_t id)>& work) {
    const Session session(options);
    const int32_t id = ChooseReader(session, requested != kNoDeviceChosen ? requested : options.deviceId);
    const ReaderConnection connection(session, id);
    work(session, id);
}

void PrintResult(const ToolOptions& options, const Json& json, const std::string& text) {
    if (options.json) {
        PrintJson(json);
    } else if (!text.empty()) {
        fmt::print("{}\n", text);
    }
}

}  // namespace tdusb
