/*
 * Turns the command line and the configuration file into one DaemonOptions, or into an exit status
 * and a message. The command line is parsed alone first, which settles help, version and the file
 * to read; the file's lines are then rewritten as arguments, tried one at a time, and put before
 * the real arguments for a final parse that fills the result. The same registration function
 * serves each of these parsers, so file and command line share names and checks. Except on
 * Windows, user and group names stay as text until the access policy is resolved from the parsed
 * options.
 */
#include "daemon_options.h"

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "number_options.h"
#include "safe_text.h"
#include "start_error.h"

namespace tallidord {
namespace {

constexpr const char* kSimulatorGroup =
    "Simulator (as tdusb's options of the same names; DURATION as 500ms or 2s, counted from the daemon's start)";
constexpr size_t kNameBufferBytes = 16384;
constexpr size_t kConfigLinesMost = 1000;

// A carriage return counts as blank, so a file with CRLF line ends reads the same: "sim = 1\r"
// gives the value "1". A text of blanks only gives an empty string.
std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

#ifdef _WIN32
// The longest pipe name Windows takes, \\.\pipe\ included.
constexpr size_t kPipeNameMost = 256;

// --pipe NAME: a bare name, or one that begins \\.\pipe\ already.
std::string FullPipeName(const std::string& name) {
    const std::string prefix = kPipePrefix;
    return name.compare(0, prefix.size(), prefix) == 0 ? name : prefix + name;
}

// An empty return means the name is good. Both forms are brought to the full one first, so the
// limit includes the 9 bytes of the prefix: a bare name may have 247.
std::string CheckPipeName(const std::string& name) {
    const std::string full = FullPipeName(name);
    const std::string bare = full.substr(std::string(kPipePrefix).size());
    if (bare.empty() || bare.find('\\') != std::string::npos) return "the pipe name is NAME or \\\\.\\pipe\\NAME";
    if (full.size() > kPipeNameMost) return "the pipe name must be at most " + std::to_string(kPipeNameMost) + " bytes";
    if (!std::all_of(bare.begin(), bare.end(), [](char c) { return c > ' ' && c < 0x7F; })) {
        return "the pipe name must be printable ASCII without spaces";
    }
    return {};
}
#else
// An empty return means the path is good. It must leave room for the terminating null in sun_path,
// so where that holds 108 bytes, as on Linux, 107 is the longest taken.
std::string CheckSocketPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return "the socket path must be absolute";
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        return "the socket path must be shorter than " + std::to_string(sizeof(sockaddr_un::sun_path)) + " bytes";
    }
    return {};
}

// Signs and blanks are not digits here, so "-1" is looked up as a user name, and an account whose
// name is all digits can only be meant by its uid.
bool IsNumber(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uid_t ResolveUser(const std::string& user) {
    if (IsNumber(user)) {
        unsigned long uid = 0;
        const auto [end, error] = std::from_chars(user.data(), user.data() + user.size(), uid);
        // from_chars reports overflow as an error. 4294967295 is refused because (uid_t)-1 is the
        // system calls' mark for no user; 4294967294 is the highest taken. The number is not
        // looked up, so no account needs to exist for it.
        if (error == std::errc() && end == user.data() + user.size() && uid < static_cast<unsigned long>(-1u)) {
            return static_cast<uid_t>(uid);
        }
        throw StartError("--allow-user: '" + tdcli::Escaped(user) + "' is not a uid");
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(kNameBufferBytes);
    // getpwnam_r returns 0 with a null result when nothing matches, so both tests are needed. The
    // entry's strings point into the local buffer; only the number may leave the function.
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        throw StartError("--allow-user: there is no user '" + tdcli::Escaped(user) + "' on this system");
    }
    return found->pw_uid;
}

gid_t ResolveGroup(const std::string& name) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(kNameBufferBytes);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        throw StartError("--group: there is no group '" + tdcli::Escaped(name) + "' on this system");
    }
    return found->gr_gid;
}
#endif

// The daemon's options on `app`, read into `options`; --version into `version`.
void AddOptions(CLI::App& app, DaemonOptions& options, bool& version, std::string& configPath) {
#ifdef _WIN32
    app.footer(
        "Exit status: 0 ended by Ctrl-C or the service's stop, 1 the daemon could not start (the pipe, the system), 2 "
        "a usage error.\nTALLIDOR_USB_DEBUG (0 to 4, default 2) sets how much it writes on standard error.");
    app.add_option("--config", configPath,
                   "Read options from FILE, lines of name = value with the long options' names; the command line wins")
        ->type_name("FILE");
    app.add_option("--pipe", options.pipeName,
                   std::string("Serve on the named pipe NAME or \\\\.\\pipe\\NAME (default ") + kDefaultPipeName + ")")
        ->check([](const std::string& name) { return CheckPipeName(name); })
        ->transform([](const std::string& name) { return FullPipeName(name); })
        ->type_name("NAME");
    app.add_flag("--foreground", options.foreground, "Run as a console program (the default when not a service)");
    auto* install = app.add_flag_callback(
        "--install", [&options] { options.service = ServiceAction::Install; },
        "Register the service tallidord (account NT AUTHORITY\\LocalService, started automatically) with the other "
        "options given, then end");
    auto* uninstall = app.add_flag_callback(
        "--uninstall", [&options] { options.service = ServiceAction::Uninstall; },
        "Stop the service tallidord if it runs and remove it, then end");
    auto* service = app.add_flag_callback(
        "--service", [&options] { options.service = ServiceAction::Run; },
        "Run as the service (the service control manager starts it so)");
    // Together the two lines cover all three pairs, so at most one service action can be given.
    install->excludes(uninstall)->excludes(service);
    uninstall->excludes(service);
    app.add_option("--mqtt", options.mqttRefused, "Not served on Windows: the Windows daemon publishes to no broker")
        ->group("");
#else
    app.footer(
        "Exit status: 0 ended by SIGTERM or SIGINT, 1 the daemon could not start (the socket, the system), 2 a "
        "usage error.\nTALLIDOR_USB_DEBUG (0 to 4, default 2) sets how much it writes on standard error.");
    app.add_option("--config", configPath,
                   std::string("Read options from FILE, lines of name = value with the long options' names (default ") +
                       kDefaultConfigPath + ", if it is there); the command line wins")
        ->type_name("FILE");
    app.add_option("--socket", options.socketPath,
                   std::string("Serve on the Unix socket at PATH (default ") + kDefaultSocketPath +
                       "); a socket passed by systemd's socket activation is served instead")
        ->check([](const std::string& path) { return CheckSocketPath(path); })
        ->type_name("PATH");
    app.add_flag("--foreground", options.foreground,
                 "Stay in the foreground (the daemon never forks: under systemd it is a Type=notify service)");
    app.add_option("--group", options.group,
                   std::string("Admit the members of the group NAME, supplementary members included (default ") +
                       kDefaultAccessGroup + "); root and the daemon's own user are always admitted")
        ->type_name("NAME");
    app.add_option("--allow-user", options.allowUsers,
                   "Admit this user too, by name or uid (repeatable): for a desktop user who is not in the group")
        ->type_name("NAME|UID");
    AddMqttOptions(app, options.mqtt);
#endif
    // CLI11 writes through references to version, options and configPath during the parse, so they
    // must live until it returns.
    app.add_flag("-V,--version", version, "Show the daemon's version");
    app.add_flag("--sim", options.sim, "Serve virtual readers on the simulator's bus instead of the machine's readers")
        ->group(kSimulatorGroup);
    tdcli::AddSimOptions(app, options.simOptions, kSimulatorGroup);
    tdcli::AddSimScheduleOptions(app, options.simSchedule, kSimulatorGroup);
    // The range is in milliseconds, the field's unit, from 1 ms to one hour. No negative value
    // passes, so the default of -1 still tells ParseCommandLine that no storm was asked for.
    app.add_option("--sim-storm-every", options.simStorm.everyMs,
                   "Take every virtual reader's key off and put it back in turn, each reader's moves DURATION apart "
                   "and the readers' spread evenly between them (a steady stream of key events)")
        ->transform(tdcli::SimDuration())
        ->check(CLI::Range(1.0, 3600000.0))
        ->type_name("DURATION")
        ->group(kSimulatorGroup);
    app.add_option("--sim-storm-after", options.simStorm.afterMs,
                   "The storm's first move, after DURATION (default: at once)")
        ->transform(tdcli::SimDuration())
        ->type_name("DURATION")
        ->group(kSimulatorGroup);
    app.add_option("--sim-storm-moves", options.simStorm.moves,
                   "Each reader's key moved N times in the storm, then no more (default: until the daemon ends)")
        ->check(tdcli::IntRange(1))
        ->type_name("N")
        ->group(kSimulatorGroup);
}

constexpr const char* kAppDescription =
    "tallidord: the Tallidor reader daemon, which serves the machine's readers to several programs";

// A line of the configuration file as the command line would give it.
struct ConfigLine {
    size_t number = 0;
    std::string option;    // --name
    std::string argument;  // --name=value, or --name for a flag set
    bool set = true;       // false: a flag set to false, given as nothing
};

// The file's lines; a usage error naming the line in `wrong`. A missing
// file is no error when it is the default one.
std::vector<ConfigLine> ReadConfig(const std::string& path, bool named, std::string& wrong) {
    std::vector<ConfigLine> lines;
    if (path.empty()) return lines;
    std::ifstream file(path);
    if (!file) {
        // A file that exists but cannot be opened is an error even at the default path, so its
        // settings are not silently ignored. The error_code overload keeps exists from throwing.
        std::error_code error;
        if (named || std::filesystem::exists(path, error))
            wrong = "--config: cannot read '" + tdcli::Escaped(path) + "'";
        return lines;
    }
    // Never parsed: it only answers which names exist and whether they take a value, so the file
    // needs no second list of options.
    CLI::App probe;
    DaemonOptions options;
    bool version = false;
    std::string configPath;
    AddOptions(probe, options, version, configPath);
    std::string text;
    for (size_t number = 1; std::getline(file, text); ++number) {
        const std::string where = tdcli::Escaped(path) + " line " + std::to_string(number) + ": ";
        if (number > kConfigLinesMost) {
            wrong = where + "the file has more than " + std::to_string(kConfigLinesMost) + " lines";
            return {};
        }
        const std::string line = Trimmed(text);
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        const std::string name = Trimmed(line.substr(0, equals));
        const CLI::Option* option = equals == std::string::npos ? nullptr : probe.get_option_no_throw("--" + name);
        if (equals == std::string::npos || name.empty()) {
            wrong = where + "not a line of name = value";
            return {};
        }
        // Only an option's first long name is accepted. config, version and help are settled
        // before the file is read, so a line could no longer act on them.
        if (option == nullptr || name == "config" || name == "version" || name == "help" ||
            option->get_lnames().empty() || option->get_lnames().front() != name) {
            wrong = where + "'" + tdcli::Escaped(name) + "' is not an option of the daemon";
            return {};
        }
        // Only the first equals sign divides, so "socket = /run/a=b" becomes "--socket=/run/a=b".
        const std::string value = Trimmed(line.substr(equals + 1));
        ConfigLine entry{number, "--" + name, "--" + name + "=" + value, true};
        // An option that can stand without a value is taken as a flag, and its word becomes
        // presence or absence: "sim = yes" gives "--sim", "sim = no" gives an entry the caller
        // skips.
        if (option->get_expected_min() == 0) {
            if (value == "true" || value == "yes" || value == "1") {
                entry.argument = "--" + name;
            } else if (value == "false" || value == "no" || value == "0") {
                entry.set = false;
            } else {
                wrong = where + "'" + tdcli::Escaped(name) + "' is true or false";
                return {};
            }
        }
        lines.push_back(std::move(entry));
    }
    return lines;
}

}  // namespace

// run stays false until the last check has passed, so each early return tells the caller to end
// with exitStatus. argv[0] is read, so argc must be at least 1.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine result;
    bool version = false;
    std::string configPath = kDefaultConfigPath;
    const auto usage = [&result](const std::string& message) {
        result.exitStatus = kExitUsage;
        result.message = message;
        return result;
    };
    // First the command line alone: --help, --version, which file to read
    // and what it sets already; then the file's lines for the rest before it.
    CLI::App given(kAppDescription, "tallidord");
    {
        // Discarded after the parse; later on, given is asked only which options were present,
        // which does not touch the bound fields.
        DaemonOptions options;
        AddOptions(given, options, version, configPath);
        try {
            given.parse(argc, argv);
        } catch (const CLI::ParseError& error) {
            if (error.get_exit_code() == 0) {
                std::fputs(given.help().c_str(), stdout);
                result.exitStatus = kExitOk;
                return result;
            }
            return usage(tdcli::Escaped(error.what()) + " (see tallidord --help)");
        }
    }
    // Answered before the configuration file is opened, so a bad file cannot keep --version from
    // working.
    if (version) {
        std::printf("tallidord %s\n", TALLIDORD_VERSION);
        return result;
    }
    std::string wrong;
    const std::vector<ConfigLine> lines = ReadConfig(configPath, given.count("--config") != 0, wrong);
    if (!wrong.empty()) return usage(wrong);
    std::vector<std::string> arguments;
    for (const ConfigLine& line : lines) {
        // An option on the command line replaces the file's lines for it entirely: one
        // --allow-user there drops every allow-user line of the file, while without it the file's
        // lines add up.
        if (!line.set || given.count(line.option) != 0) continue;
        // Each line alone first, so that a wrong value names its line.
        CLI::App alone;
        DaemonOptions options;
        bool unused = false;
        std::string unusedPath;
        AddOptions(alone, options, unused, unusedPath);
        // Passed as one argument, a value with spaces or a leading dash stays whole. The fresh
        // parser sees only this line, so rules between options wait for the final parse.
        const char* one[] = {"tallidord", line.argument.c_str()};
        try {
            alone.parse(2, one);
        } catch (const CLI::ParseError& error) {
            return usage(tdcli::Escaped(configPath) + " line " + std::to_string(line.number) + ": " +
                         tdcli::Escaped(error.what()));
        }
        arguments.push_back(line.argument);
    }
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    // Holds pointers into the strings of arguments, which therefore must not grow once this is
    // filled.
    std::vector<const char*> all{argv[0]};
    for (const std::string& argument : arguments) all.push_back(argument.c_str());

    // The final parse writes straight into the result. A usage error may leave it partly filled,
    // but run is then false.
    DaemonOptions& options = result.options;
    CLI::App app(kAppDescription, "tallidord");
    AddOptions(app, options, version, configPath);
    try {
        app.parse(static_cast<int>(all.size()), all.data());
    } catch (const CLI::ParseError& error) {
        return usage(tdcli::Escaped(error.what()) + " (see tallidord --help)");
    }
    // Asked of the merged arguments, so a simulator option in the file needs --sim as well, which
    // either place may give.
    if (!options.sim) {
        if (const CLI::Option* option = tdcli::SimOptionGivenWithout(app, kSimulatorGroup, "--sim")) {
            return usage(option->get_name() + " needs --sim");
        }
    }
    if (const std::string wrongSchedule = tdcli::CheckSimSchedule(options.simOptions, options.simSchedule);
        !wrongSchedule.empty()) {
        return usage(wrongSchedule);
    }
    // A negative interval means no storm, so --sim-storm-moves 5 on its own is refused rather than
    // ignored.
    if (options.simStorm.everyMs < 0) {
        for (const char* name : {"--sim-storm-after", "--sim-storm-moves"}) {
            if (app.count(name) > 0) return usage(std::string(name) + " needs --sim-storm-every");
        }
    }
#ifdef _WIN32
    if (app.count("--mqtt") != 0) return usage("--mqtt: the Windows daemon publishes to no MQTT broker");
#else
    if (options.mqtt.url.empty()) {
        if (const CLI::Option* option = tdcli::SimOptionGivenWithout(app, kMqttGroup, "--mqtt")) {
            return usage(option->get_name() + " needs --mqtt");
        }
    }
    if (const std::string wrongMqtt = CheckMqttOptions(options.mqtt); !wrongMqtt.empty()) return usage(wrongMqtt);
#endif
    result.run = true;
    return result;
}

#ifndef _WIN32

// Lookups happen once, here, so later changes to the user or group database do not reach the
// returned policy. The default group is looked up like a named one and must exist too; the first
// name that fails ends the call with a StartError.
AccessPolicy ResolveAccessPolicy(const DaemonOptions& options) {
    AccessPolicy policy{::geteuid(), ResolveGroup(options.group), {}};
    for (const std::string& user : options.allowUsers) policy.allowedUids.push_back(ResolveUser(user));
    return policy;
}

#endif

}  // namespace tallidord
