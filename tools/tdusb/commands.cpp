#include "commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "hex_digits.h"
#include "safe_text.h"

namespace tdusb {
namespace {

// Digits after an optional sign, or 0x and hexadecimal digits.
bool LooksLikeWholeNumber(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) text.remove_prefix(2);
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [hex](char c) { return hex ? HexDigitValue(c) >= 0 : c >= '0' && c <= '9'; });
}

bool LooksLikeFraction(const std::string& text) {
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    const bool digits = std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits && end == text.c_str() + text.size();
}

}  // namespace

std::string CheckWholeNumber(const std::string& text, bool converted, bool inRange, const std::string& range) {
    if (inRange) return {};
    if (converted || LooksLikeWholeNumber(text)) return fmt::format("Value {} not in range {}", text, range);
    if (LooksLikeFraction(text)) return fmt::format("'{}' is not a whole number", text);
    return fmt::format("'{}' is not a number", text);
}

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
        fmt::print("{}\n", EscapedLines(text));
    }
}

void PrintStatus(const ToolOptions& options, const Json& json, const std::string& text) {
    if (options.json) {
        PrintJson(json);
    } else if (!text.empty()) {
        fmt::print(stderr, "{}\n", EscapedLines(text));
    }
}

}  // namespace tdusb
