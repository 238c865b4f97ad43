// tdusb: the Tallidor reader from the shell. Finds readers, shows and copies
// the key on one, watches keys come and go, reads and writes the reader's
// EEPROM and updates its firmware, through the library loaded at run time.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "commands.h"
#include "library_mode.h"
#include "safe_text.h"
#include "sim_setup.h"
#include "tool_error.h"

namespace {

using namespace tdusb;

// --sim and the options AddSimOptions adds share this group, and RequireSimForSimOptions passes
// the same name to look for them.
constexpr const char* kSimulatorGroup = "Simulator";

// The parser keeps references to the fields of `options` and fills them while it parses, so
// `options` must outlive `tool`, and its values mean nothing before the parse.
void AddToolOptions(CLI::App& tool, ToolOptions& options) {
    tool.add_option("--library", options.libraryPath,
                    "Load this library file; without it, the file TALLIDOR_USB_LIBRARY names, else the library "
                    "under its SONAME from beside the tool, then by the system's search (man tdusb, LIBRARY)")
        ->type_name("PATH");
    tool.add_option("-d,--device", options.deviceId, "Device ID of the reader (see 'list'); default: the only reader")
        ->check(IntRange(0))
        ->type_name("ID");
    tool.add_flag("--trace", options.trace, "Print every report sent and received on standard error, timestamped");
    tool.add_flag("--json", options.json,
                  "Print results, and errors, as JSON on standard output (watch: one object per line)");
    tool.add_flag("-V,--version", options.version, "Show the version of tdusb and of the library it loads");

    tool.add_flag("--sim", options.sim, "Use the simulator (TallidorUSBSim) with virtual readers instead of real ones")
        ->group(kSimulatorGroup);
    tdcli::AddSimOptions(tool, options.simOptions, kSimulatorGroup);
}

// The commands given, outermost first.
std::vector<const CLI::App*> CommandChain(const CLI::App& tool) {
    // Without an argument, get_subcommands gives the commands found on the command line, not those
    // defined. 'tdusb firmware flash' gives firmware, then flash; without a command the chain is
    // empty.
    std::vector<const CLI::App*> chain;
    for (const CLI::App* app = &tool; !app->get_subcommands().empty();) {
        app = app->get_subcommands().front();
        chain.push_back(app);
    }
    return chain;
}

std::string CommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    // The empty filter asks for the defined subcommands, given or not.
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    return fmt::format("{}", fmt::join(names, ", "));
}

// The command a word of the command line belongs to: the innermost one whose
// name comes before it. The parser lets every unknown word fall through to
// the tool, so only their places tell.
const CLI::App& CommandOfWord(const CLI::App& tool, const std::vector<std::string>& words, const std::string& word) {
    // Accepts the word with a value attached too: '--foo' is found in '--foo=3'.
    const auto sameWord = [&](const std::string& given) { return given == word || given.rfind(word + "=", 0) == 0; };
    // A word that is not found gets the place past the end, so the commands found all count as
    // before it. For 'firmware --bad flash' the place is 1: firmware at 0 becomes the owner, flash
    // at 2 ends the loop.
    const size_t wordAt = std::find_if(words.begin(), words.end(), sameWord) - words.begin();
    const CLI::App* owner = &tool;
    size_t from = 0;
    for (const CLI::App* command : CommandChain(tool)) {
        // Each search starts behind the previous command, so a nested command cannot be matched at
        // the place of an outer one.
        const size_t at = std::find(words.begin() + from, words.end(), command->get_name()) - words.begin();
        if (at >= wordAt) break;
        owner = command;
        from = at + 1;
    }
    return *owner;
}

// Names what was not understood: an unknown option or command anywhere
// comes first, before any requirement it may have hidden.
std::string UsageMessage(const CLI::ParseError& error, const CLI::App& tool, const std::vector<std::string>& words) {
    const auto chain = CommandChain(tool);
    const CLI::App& innermost = chain.empty() ? tool : *chain.back();
    const auto forCommand = [&](const CLI::App& app) {
        return &app == &tool ? std::string() : fmt::format(" for '{}'", app.get_name());
    };
    // With true, the leftover words of the subcommands are included, not just the tool's own.
    const auto extras = tool.remaining(true);
    if (!extras.empty()) {
        const std::string& first = extras.front();
        // A lone '-' stands for standard input or output, so it is treated as an argument rather
        // than an option.
        if (!first.empty() && first.front() == '-' && first != "-") {
            return fmt::format("unknown option '{}'{}", tdcli::Escaped(first),
                               forCommand(CommandOfWord(tool, words, first)));
        }
        // Where a further command could follow, a stray word is taken for a mistyped command;
        // otherwise it is one argument too many.
        if (!innermost.get_subcommands({}).empty()) {
            return fmt::format("unknown command '{}'{}; the commands are {}", tdcli::Escaped(first),
                               forCommand(innermost), CommandNames(innermost));
        }
        return fmt::format("unexpected argument '{}'{}", tdcli::Escaped(first), forCommand(innermost));
    }
    // A RequiredError can also mean a missing option or argument. Only when the innermost command
    // has subcommands and none was given is the command list the right answer.
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && !innermost.get_subcommands({}).empty() &&
        innermost.get_subcommands().empty()) {
        return fmt::format("a command is needed{}: {}", forCommand(innermost), CommandNames(innermost));
    }
    return tdcli::Escaped(error.what());
}

void RunVersion(const ToolOptions& options) {
    // The tool's own version needs no library; the library's is told after.
    const LoadedLibrary library = [&] {
        // Loading happens in a lambda so that `library` can be const and a failure can still be
        // handled here.
        try {
            return LoadToolLibrary(options.libraryPath, options.sim ? LibraryKind::Simulator : LibraryKind::Readers);
        } catch (const ToolError&) {
            // On a failed load the tool's version is still shown before the error goes on to Run.
            // With --json it is left out, so that the error object stays the only output.
            if (!options.json) fmt::print("tdusb {}\n", TDUSB_VERSION);
            throw;
        }
    }();
    const std::string version = LibraryVersion(library);
    const std::string path = LibraryPath(library);
    const LibraryMode mode = ModeOfLibrary(options.sim ? LibraryKind::Simulator : LibraryKind::Readers);
    Json document{{"tool", {{"name", "tdusb"}, {"version", TDUSB_VERSION}}},
                  {"library", {{"version", version}, {"path", path}}}};
    AddModeJson(document, mode);
    std::string text =
        fmt::format("tdusb {}\nlibrary {} ({})", TDUSB_VERSION, tdcli::Escaped(version), tdcli::Escaped(path));
    if (const std::string line = ModeLine(mode); !line.empty()) text += "\n" + line;
    PrintResult(options, document, text);
}

// The simulator's options are refused without --sim rather than ignored.
void RequireSimForSimOptions(const CLI::App& tool, const ToolOptions& options) {
    if (options.sim) return;
    if (const CLI::Option* given = tdcli::SimOptionGivenWithout(tool, kSimulatorGroup, "--sim")) {
        FailUsage(fmt::format("{} needs --sim", given->get_name()));
    }
}

// Results already printed are flushed first, so they come before the message when both streams go
// to the same place. With --json the error goes to standard output as an object, and the text
// still goes to standard error.
void ReportError(const ToolError& error, bool json) {
    std::fflush(stdout);
    if (json) {
        PrintJson(ErrorJson(error));
        std::fflush(stdout);
    }
    fmt::print(stderr, "tdusb: {}\n", tdcli::Escaped(error.what()));
}

// Registers the options and commands, parses, then settles --version or runs one command, turning
// a ToolError into its exit status. `options` and `commands` are declared before `tool`, so they
// are destroyed after it.
int Run(int argc, char** argv) {
    ToolOptions options;
    Commands commands;
    CLI::App tool("tdusb: the Tallidor USB key reader from the shell", "tdusb");
    // Zero commands must be accepted here because --version stands alone; a missing command is
    // reported further down.
    tool.require_subcommand(0, 1);
    // Lets the tool's options follow a command, as in 'tdusb list --json'. Subcommands inherit
    // this setting when they are created, so it must come before the Add calls.
    tool.fallthrough();
    tool.footer(
        "Exit status: 0 done, 1 the reader, the key, the library, the daemon or a file written failed, 2 a usage or "
        "input error.\nA FILE of '-' is standard input or output. Run 'tdusb COMMAND --help' for a command's options; "
        "man tdusb for more.");
    AddToolOptions(tool, options);
    AddListCommand(tool, options, commands);
    AddKeyCommands(tool, options, commands);
    AddWatchCommand(tool, options, commands);
    AddReaderCommands(tool, options, commands);
    AddFirmwareCommands(tool, options, commands);
#if !defined(_WIN32)
    AddDaemonCommands(tool, options, commands);
#endif

    try {
        try {
            tool.parse(argc, argv);
        } catch (const CLI::ParseError& error) {
            // The parser also throws for a help request, with exit code 0; exit() then prints the
            // help.
            if (error.get_exit_code() == 0) return tool.exit(error);  // --help
            FailUsage(fmt::format("{} (see tdusb --help)",
                                  UsageMessage(error, tool, std::vector<std::string>(argv + 1, argv + argc))));
        }
        // Checked before --version, so simulator options without --sim are refused there too.
        RequireSimForSimOptions(tool, options);
        if (options.version) {
            RunVersion(options);
            return kExitOk;
        }
        const auto given = std::find_if(commands.begin(), commands.end(),
                                        [](const Command& command) { return command.app->parsed(); });
        if (given == commands.end()) {
            FailUsage(fmt::format("a command is needed: {} (see tdusb --help)", CommandNames(tool)));
        }
        given->run();
        // Output is buffered, so a full disk may show only at this flush; ferror catches a write
        // that failed earlier. Without this check a truncated result would end with status 0.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            FailReader(fmt::format("cannot write standard output: {}", std::strerror(errno)));
        }
        return kExitOk;
    } catch (const ToolError& error) {
        // A failed parse can leave options.json unset although --json was given, so the option's
        // own count is asked as well.
        ReportError(error, options.json || tool.get_option("--json")->count() > 0);
        return error.exitStatus;
    }
}

}  // namespace

// Exceptions that are not a ToolError end here, with a plain text message even under --json.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        fmt::print(stderr, "tdusb: {}\n", tdcli::Escaped(error.what()));
        return kExitFailure;
    }
}
