// tdusb: the Tallidor reader from the shell. Finds readers, shows and copies
// the key on one, watches keys come and go, reads and writes the reader's
// EEPROM and updates its firmware, through the library loaded at run time.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <exception>

#include "commands.h"
#include "sim_setup.h"
#include "tool_error.h"

namespace {

using namespace tdusb;

constexpr const char* kSimulatorGroup = "Simulator";

void AddToolOptions(CLI::App& tool, ToolOptions& options) {
    tool.add_option("--library", options.libraryPath,
                    "Load this library file instead of TallidorUSB from beside the tool or the system's search path")
        ->type_name("PATH");
    tool.add_option("-d,--device", options.deviceId, "Device ID of the reader (see 'list'); default: the only reader")
        ->check(CLI::NonNegativeNumber);
    tool.add_flag("--trace", options.trace, "Print every report sent and received on standard error, timestamped");
    tool.add_flag("--json", options.json, "Print results as JSON (watch: one object per line)");

    tool.add_flag("--sim", options.sim, "Use the simulator (TallidorUSBSim) with virtual readers instead of real ones")
        ->group(kSimulatorGroup);
    tool.add_option("--sim-readers", options.simOptions.readers, "Number of virtual readers (default 1)")
        ->check(CLI::Range(1, 16))
        ->group(kSimulatorGroup);
    tool.add_option("--sim-key", options.simOptions.keyFamily,
                    "Family code of the virtual key: 23 (default, 16 x 32 bytes), 14 (1 x 32), 37 (511 x 64), any "
                    "other code (no memory) or 'none' (no key)")
        ->check([](const std::string& family) { return CheckSimKeyFamily(family); })
        ->group(kSimulatorGroup);
    tool.add_flag("--sim-bootloader", options.simOptions.bootloader, "Start the virtual readers in their bootloader")
        ->group(kSimulatorGroup);
    tool.add_option("--sim-fault", options.simOptions.faults,
                    fmt::format("Make the replies to TRIGGER (a command text, '*' for all, '#03' for a bootloader "
                                "command) go wrong: TRIGGER=KIND, KIND one of {}",
                                fmt::join(SimFaultNames(), ", ")))
        ->type_name("TRIGGER=KIND")
        ->check([](const std::string& fault) { return CheckSimFault(fault); })
        ->group(kSimulatorGroup);
    tool.add_option("--sim-save-key", options.simOptions.saveKeyPath,
                    "When done, save the first virtual reader's key memory to FILE (raw bytes)")
        ->type_name("FILE")
        ->group(kSimulatorGroup);
    tool.add_option("--sim-save-program", options.simOptions.saveProgramPath,
                    "When done, save the first virtual reader's program memory (0x0000-0x7FFF) to FILE (raw bytes)")
        ->type_name("FILE")
        ->group(kSimulatorGroup);
    tool.add_option("--sim-time-divisor", options.simOptions.timeDivisor,
                    "Run the library's waits and time-outs N times faster (default 1: real time)")
        ->check(CLI::Range(1, 1000))
        ->group(kSimulatorGroup);
}

// The innermost command given, the tool itself when none is.
const CLI::App& InnermostCommand(const CLI::App& tool) {
    const CLI::App* app = &tool;
    while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
    return *app;
}

// CLI11 words a missing or unknown command as a missing subcommand or an
// unexpected argument; say which commands there are.
std::string UsageMessage(const CLI::ParseError& error, const CLI::App& tool) {
    const CLI::App& app = InnermostCommand(tool);
    if (app.get_subcommands({}).empty()) return error.what();
    const auto extras = tool.remaining(true);
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    const std::string where = &app == &tool ? std::string() : fmt::format(" for '{}'", app.get_name());
    if (!extras.empty() && !extras.front().empty() && extras.front().front() != '-') {
        return fmt::format("unknown command '{}'{}; the commands are {}", extras.front(), where,
                           fmt::join(names, ", "));
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && app.get_subcommands().empty()) {
        return fmt::format("a command is needed{}: {}", where, fmt::join(names, ", "));
    }
    return error.what();
}

int Run(int argc, char** argv) {
    ToolOptions options;
    Commands commands;
    CLI::App tool("tdusb: the Tallidor USB key reader from the shell", "tdusb");
    tool.require_subcommand(1);
    tool.fallthrough();
    tool.footer(
        "Exit status: 0 done, 1 the reader, the key or the library failed, 2 a usage or input error.\n"
        "Run 'tdusb COMMAND --help' for a command's options.");
    AddToolOptions(tool, options);
    AddListCommand(tool, options, commands);
    AddKeyCommands(tool, options, commands);
    AddWatchCommand(tool, options, commands);
    AddReaderCommands(tool, options, commands);
    AddFirmwareCommands(tool, options, commands);

    try {
        tool.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return tool.exit(error);  // --help
        fmt::print(stderr, "tdusb: {} (see tdusb --help)\n", UsageMessage(error, tool));
        return kExitUsage;
    }

    for (const Command& command : commands) {
        if (command.app->parsed()) {
            command.run();
            return kExitOk;
        }
    }
    fmt::print(stderr, "tdusb: no command given (see tdusb --help)\n");
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const ToolError& error) {
        std::fflush(stdout);
        fmt::print(stderr, "tdusb: {}\n", error.what());
        return error.exitStatus;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        fmt::print(stderr, "tdusb: {}\n", error.what());
        return kExitFailure;
    }
}
