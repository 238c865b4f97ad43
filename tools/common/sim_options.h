// The simulator's options, defined once for tdusb and tallidord: the same
// names, value syntax, checks and help in both. --sim itself is each
// program's own flag (its help says what that program does with it).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace tdcli {

struct SimOptions {
    int readers = 1;
    std::string keyFamily = "23";  // "none": no key on the readers
    bool bootloader = false;
    std::vector<std::string> faults;  // "TRIGGER=KIND"
    int timeDivisor = 1;
    // Where the first reader's key memory and program memory are saved, raw,
    // when the readers go (so a script can see what a command did to them).
    std::string saveKeyPath;
    std::string saveProgramPath;
};

// The timed events on the virtual readers, in milliseconds; negative: none.
struct SimSchedule {
    double removeAfterMs = -1;
    double placeAfterMs = -1;
    double unplugAfterMs = -1;
    double plugAfterMs = -1;
    bool Empty() const { return removeAfterMs < 0 && placeAfterMs < 0 && unplugAfterMs < 0 && plugAfterMs < 0; }
};

// --sim-readers, --sim-key, --sim-bootloader, --sim-fault, --sim-save-key,
// --sim-save-program and --sim-time-divisor, in `group`.
void AddSimOptions(CLI::App& app, SimOptions& options, const std::string& group);

// The transform of a DURATION option (500ms or 2s; the unit required) into
// milliseconds.
CLI::AsNumberWithUnit SimDuration();

// --sim-remove-after, --sim-place-after, --sim-unplug-after and
// --sim-plug-after (DURATION as 500ms or 2s), in `group`; the options are
// returned so that a program can add to their help what holds for it.
struct SimScheduleOptions {
    CLI::Option* removeAfter;
    CLI::Option* placeAfter;
    CLI::Option* unplugAfter;
    CLI::Option* plugAfter;
};
SimScheduleOptions AddSimScheduleOptions(CLI::App& app, SimSchedule& schedule, const std::string& group);

// Empty when the schedule can be played on readers set up as `options` say,
// else what is wrong (a key taken off where there is none).
std::string CheckSimSchedule(const SimOptions& options, const SimSchedule& schedule);

// The first option of `group` given on the command line other than
// `simFlag`, or nullptr: the simulator's options are refused without --sim
// rather than ignored.
const CLI::Option* SimOptionGivenWithout(const CLI::App& app, const std::string& group, const std::string& simFlag);

// Empty for two uppercase hexadecimal digits or "none", else what is wrong.
std::string CheckSimKeyFamily(const std::string& family);
// The fault names of --sim-fault, for its check and its help.
std::vector<std::string> SimFaultNames();
// The simulator's fault code of a kind's name (TD_SIM_FAULT_*), or
// TD_SIM_FAULT_NONE for an unknown name.
int32_t SimFaultCode(const std::string& kind);
// Empty when `fault` reads TRIGGER=KIND with a trigger the reader model
// knows and a kind that changes its replies, else what is wrong.
std::string CheckSimFault(const std::string& fault);
// For a fault on '*': the answered triggers whose replies its kind does not
// change, and why; empty for any other fault, and for a kind that changes
// them all.
std::string SimFaultNote(const std::string& fault);

}  // namespace tdcli
