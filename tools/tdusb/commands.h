// The tool's commands. Each family of commands adds its subcommands to the
// command line and the work to run when one of them is given.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data_files.h"
#include "number_options.h"
#include "reader_mode.h"
#include "session.h"
#include "tool_error.h"

namespace tdusb {

struct Command {
    CLI::App* app;
    std::function<void()> run;
};
using Commands = std::vector<Command>;

void AddListCommand(CLI::App& tool, const ToolOptions& options, Commands& commands);
void AddKeyCommands(CLI::App& tool, const ToolOptions& options, Commands& commands);  // key, read, write
void AddWatchCommand(CLI::App& tool, const ToolOptions& options, Commands& commands);
void AddReaderCommands(CLI::App& tool, const ToolOptions& options, Commands& commands);  // led ... eeprom
void AddFirmwareCommands(CLI::App& tool, const ToolOptions& options, Commands& commands);
void AddDaemonCommands(CLI::App& tool, const ToolOptions& options, Commands& commands);  // daemon status, sim (Linux)

using tdcli::IntRange;
using tdcli::NumberRange;

// An option that takes one of a few names and sets `target` to its value.
template <class Value>
CLI::Option* AddChoiceOption(CLI::App& command, const std::string& name, Value& target,
                             const std::vector<std::pair<std::string, Value>>& choices,
                             const std::string& description) {
    std::vector<std::string> names;
    for (const auto& choice : choices) names.push_back(choice.first);
    return command
        .add_option_function<std::string>(
            name,
            [&target, choices](const std::string& given) {
                for (const auto& [choiceName, value] : choices) {
                    if (choiceName == given) target = value;
                }
            },
            description)
        ->check(CLI::IsMember(names))
        ->type_name("NAME");
}

// Shared options.
void AddDeviceOption(CLI::App& command, int32_t& deviceId);
void AddFormatOption(CLI::App& command, DataFormat& format, const std::string& description);
void AddOutputOption(CLI::App& command, std::string& path);

// Runs `work` in a session, then saves what the simulator options ask for.
void WithSession(const ToolOptions& options, const std::function<void(const Session& session)>& work);

// Runs `work` on the chosen reader, connected for the time of the call,
// after checking that it runs `mode`.
void OnReader(const ToolOptions& options, int32_t requested, ReaderMode mode,
              const std::function<void(const Session& session, int32_t id)>& work);

// The rows as columns aligned on the widest cell, each line ending in '\n'
// without trailing blanks; the cells are printed as given (escape them).
std::string AlignedTable(const std::vector<std::vector<std::string>>& rows);

// Prints what a command was asked to show: `json` with --json, else the
// lines `text` (when not empty), on standard output.
void PrintResult(const ToolOptions& options, const Json& json, const std::string& text);
// Prints what a command did: `json` on standard output with --json, else
// the lines `text` on standard error, away from any data.
void PrintStatus(const ToolOptions& options, const Json& json, const std::string& text);

}  // namespace tdusb
