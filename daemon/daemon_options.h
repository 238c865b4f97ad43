// tallidord's command line. The simulator's options are tdusb's, defined
// once for both (tools/common/sim_options.h); they are checked here, and
// tallidord-sim sets its virtual readers up from them (sim_readers.cpp).
#pragma once

#include <string>
#include <vector>

#include "sim_options.h"
#ifndef _WIN32
#include "access_policy.h"
#include "mqtt_options.h"
#endif

namespace tallidord {

#ifdef _WIN32
inline constexpr const char* kDefaultPipeName = R"(\\.\pipe\tallidord)";
inline constexpr const char* kPipePrefix = R"(\\.\pipe\)";
// The service's name for the service control manager (sc start tallidord).
inline constexpr const char* kServiceName = "tallidord";
// Read only when --config names it: a service's options are its command line.
inline constexpr const char* kDefaultConfigPath = "";

enum class ServiceAction {
    None,       // a console program (--foreground, or nothing said)
    Install,    // --install: register the service with these options, then end
    Uninstall,  // --uninstall
    Run,        // --service: started by the service control manager
};
#else
inline constexpr const char* kDefaultSocketPath = "/run/tallidor/tallidord.sock";
inline constexpr const char* kDefaultAccessGroup = "plugdev";
// Lines `name = value` of the long options' names (without the dashes);
// `#` begins a comment line. The command line wins over the file.
inline constexpr const char* kDefaultConfigPath = "/etc/tallidor/tallidord.conf";
#endif

// --sim-storm-every: every virtual reader's key taken off and put back in
// turn, for a steady stream of key events (a benchmark's load).
struct SimStorm {
    double everyMs = -1;  // each reader's moves this far apart; negative: no storm
    double afterMs = 0;   // the first move, from the daemon's start
    int moves = 0;        // per reader; 0: until the daemon ends
};

struct DaemonOptions {
#ifdef _WIN32
    std::string pipeName = kDefaultPipeName;  // always \\.\pipe\NAME once read
    ServiceAction service = ServiceAction::None;
    std::string mqttRefused;  // --mqtt, taken only to be refused by name
#else
    std::string socketPath = kDefaultSocketPath;
    std::string group = kDefaultAccessGroup;
    std::vector<std::string> allowUsers;  // names or uids, as given
    MqttOptions mqtt;
#endif
    bool foreground = false;  // the daemon never forks; accepted for scripts that ask
    bool sim = false;
    tdcli::SimOptions simOptions;
    tdcli::SimSchedule simSchedule;  // counted from the daemon's start
    SimStorm simStorm;
};

enum ExitStatus : int { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// The outcome of the command line and the configuration file: go on with `options`, or end with
// `exitStatus` (--help and --version printed; a usage error in `message`).
struct CommandLine {
    bool run = false;
    int exitStatus = kExitOk;
    std::string message;
    DaemonOptions options;
};
CommandLine ParseCommandLine(int argc, const char* const* argv);

#ifndef _WIN32
// The access policy the options name, with names resolved through the
// system's user and group databases; a name that is not there throws a
// StartError naming it.
AccessPolicy ResolveAccessPolicy(const DaemonOptions& options);
#endif

}  // namespace tallidord
