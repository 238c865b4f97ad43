/*
 * Registers the simulator's command-line options and checks their values. One table of triggers,
 * each with a mask of the fault kinds that change its replies, serves both CheckSimFault, which
 * refuses a pair without effect, and SimFaultNote, which tells what a fault on '*' leaves alone.
 * The parser writes into the caller's SimOptions and SimSchedule, so both must still exist when
 * parsing runs. CheckSimSchedule and SimOptionGivenWithout look at the parsed result and belong
 * after it.
 */
#include "sim_options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tallidor_usb_sim.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "number_options.h"
#include "safe_text.h"

namespace tdcli {
namespace {

// Read in both directions: SimFaultCode searches it by name, and SimFaultNames lists the names in
// this order for the help and the error text.
constexpr std::array<std::pair<const char*, int32_t>, 7> kFaults{{
    {"no-answer", TD_SIM_FAULT_NO_ANSWER},
    {"nok", TD_SIM_FAULT_NOK},
    {"cut-short", TD_SIM_FAULT_CUT_SHORT},
    {"late", TD_SIM_FAULT_LATE},
    {"wrong-echo", TD_SIM_FAULT_WRONG_ECHO},
    {"wrong-length", TD_SIM_FAULT_WRONG_LENGTH},
    {"garbage", TD_SIM_FAULT_GARBAGE},
}};
// The commands a fault can be set on, with the fault kinds that change their
// replies: garbage changes only hexadecimal text (a page, the EEPROM image)
// and bootloader data; the echo and length faults only bootloader answers;
// the reset is not answered at all.
constexpr uint32_t FaultBit(int32_t code) {
    // The code is a shift count, so it must lie between 0 and 31; a code of 3 would give the mask
    // 8.
    return 1u << code;
}
constexpr uint32_t kTextFaults = FaultBit(TD_SIM_FAULT_NO_ANSWER) | FaultBit(TD_SIM_FAULT_NOK) |
                                 FaultBit(TD_SIM_FAULT_CUT_SHORT) | FaultBit(TD_SIM_FAULT_LATE);
constexpr uint32_t kHexTextFaults = kTextFaults | FaultBit(TD_SIM_FAULT_GARBAGE);
// There is no nok bit here, so '#03=nok' is refused while 'ver=nok' is accepted.
constexpr uint32_t kFrameFaults = FaultBit(TD_SIM_FAULT_NO_ANSWER) | FaultBit(TD_SIM_FAULT_CUT_SHORT) |
                                  FaultBit(TD_SIM_FAULT_LATE) | FaultBit(TD_SIM_FAULT_WRONG_ECHO) |
                                  FaultBit(TD_SIM_FAULT_WRONG_LENGTH) | FaultBit(TD_SIM_FAULT_GARBAGE);
// These texts end the refusal in CheckSimFault and are also the key by which SimFaultNote groups
// triggers: rows with equal text are listed together, so a changed wording in one row would split
// its group.
constexpr const char* kTextReply = "its reply is plain text (no-answer, nok, cut-short and late apply)";
constexpr const char* kHexReply = "its reply is hexadecimal text (no-answer, nok, cut-short, late and garbage apply)";
constexpr const char* kFrameReply =
    "it is a bootloader command (no-answer, cut-short, late, wrong-echo, "
    "wrong-length and garbage apply)";

// One row of the trigger table. The mask is built from FaultBit values and is zero for a command
// that gets no answer; the explanation says why a kind outside the mask has no effect.
struct SimTrigger {
    const char* text;  // "NNN": a page number, as a page read sends it
    uint32_t faults;
    const char* explanation;
};
// The row count is part of the type and must change with the rows: a count too large would leave
// rows with a null text, which the comparisons below cannot take. The mask of '*' joins all seven
// kinds, so its empty explanation is never shown.
constexpr std::array<SimTrigger, 25> kTriggers{{
    {"*", kHexTextFaults | kFrameFaults, ""},
    {"key", kTextFaults, kTextReply},
    {"evs", kTextFaults, kTextReply},
    {"evl", kTextFaults, kTextReply},
    {"lbs", kTextFaults, "the page itself is the reply to its number (NNN, e.g. 003)"},
    {"les", kTextFaults, "the page itself is the reply to its number (NNN, e.g. 003)"},
    {"NNN", kHexTextFaults, kHexReply},
    {"sbs", kTextFaults, kTextReply},
    {"ses", kTextFaults, kTextReply},
    {"ems", kTextFaults, kTextReply},
    {"eml", kTextFaults, kTextReply},
    {"sto", kTextFaults, kTextReply},
    {"ver", kTextFaults, kTextReply},
    {"ree", kHexTextFaults, kHexReply},
    {"wee", kTextFaults, kTextReply},
    {"del", kTextFaults, kTextReply},
    {"gon", 0, "the LED commands are not answered"},
    {"ron", 0, "the LED commands are not answered"},
    {"off", 0, "the LED commands are not answered"},
    {"#01", kFrameFaults, kFrameReply},
    {"#03", kFrameFaults, kFrameReply},
    {"#04", kFrameFaults, kFrameReply},
    {"#05", kFrameFaults, kFrameReply},
    {"#06", kFrameFaults, kFrameReply},
    {"#EA", 0, "the reset is not answered"},
}};

// Exactly three digits: "003" passes, "3" and "0003" do not. The value itself is not limited, so
// "999" passes too.
bool IsPageNumber(const std::string& text) {
    return text.size() == 3 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// TD_SIM_FAULT_NONE doubles as the "not found" result, so it must not appear as a value in
// kFaults.
int32_t SimFaultCode(const std::string& kind) {
    const auto known = std::find_if(kFaults.begin(), kFaults.end(), [&](const auto& f) { return kind == f.first; });
    return known == kFaults.end() ? TD_SIM_FAULT_NONE : known->second;
}

std::vector<std::string> SimFaultNames() {
    std::vector<std::string> names;
    for (const auto& [name, kind] : kFaults) names.emplace_back(name);
    return names;
}

std::string CheckSimKeyFamily(const std::string& family) {
    // Lowercase digits are refused: "2A" passes, "2a" gets the message.
    const bool hex = family.size() == 2 && std::all_of(family.begin(), family.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                     });
    return hex || family == "none" ? std::string() : "a family code is two uppercase hexadecimal digits, or 'none'";
}

// Checks the form first, then the kind, the trigger and last the pair, so the message names the
// first thing wrong. For 'ver=garbage' both halves are known, but kTextFaults lacks the garbage
// bit, and the plain-text explanation is returned.
std::string CheckSimFault(const std::string& fault) {
    const size_t equals = fault.find('=');
    if (equals == std::string::npos || equals == 0) return "a fault is TRIGGER=KIND, for example '#03=garbage'";
    const std::string trigger = fault.substr(0, equals);
    const std::string kind = fault.substr(equals + 1);
    const int32_t code = SimFaultCode(kind);
    if (code == TD_SIM_FAULT_NONE) {
        // The kind is still unchecked user input at this point, hence the escaping; further down
        // it has matched a name of the table and is printed as it is.
        return fmt::format("unknown fault kind '{}' (known: {})", Escaped(kind), fmt::join(SimFaultNames(), ", "));
    }
    const auto known = std::find_if(kTriggers.begin(), kTriggers.end(), [&](const SimTrigger& t) {
        // Only the row "NNN" starts with 'N', so this one row takes every three-digit page number,
        // such as "003".
        return trigger == t.text || (t.text[0] == 'N' && IsPageNumber(trigger));
    });
    if (known == kTriggers.end()) {
        std::vector<std::string> names;
        for (const SimTrigger& t : kTriggers) names.emplace_back(t.text);
        return fmt::format("the virtual reader has no command '{}' (triggers: {})", Escaped(trigger),
                           fmt::join(names, ", "));
    }
    if ((known->faults & FaultBit(code)) == 0) {
        return fmt::format("a {} fault does not change the replies to '{}': {}", kind, Escaped(trigger),
                           known->explanation);
    }
    return {};
}

// Expects a fault that CheckSimFault has accepted. For '*=garbage' the note lists the plain-text
// commands in one group and lbs with les in another; for '*=late' each answered trigger has the
// bit, no group forms and the note is empty.
std::string SimFaultNote(const std::string& fault) {
    const size_t equals = fault.find('=');
    if (fault.substr(0, equals) != "*") return {};
    const std::string kind = fault.substr(equals + 1);
    const uint32_t bit = FaultBit(SimFaultCode(kind));
    // The answered triggers the kind leaves alone, grouped by the reason, in
    // the table's order.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const SimTrigger& trigger : kTriggers) {
        // Rows with a zero mask are left out because those commands have no reply that a fault
        // could change.
        if (std::string_view(trigger.text) == "*" || trigger.faults == 0 || (trigger.faults & bit) != 0) continue;
        auto group =
            std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == trigger.explanation; });
        // Inserting may move the vector's elements, so the iterator is taken again from insert;
        // the old end iterator must not be used afterwards.
        if (group == groups.end()) group = groups.insert(groups.end(), {trigger.explanation, {}});
        group->second.emplace_back(trigger.text);
    }
    if (groups.empty()) return {};
    std::vector<std::string> parts;
    for (const auto& [explanation, triggers] : groups) {
        parts.push_back(fmt::format("{}: {}", fmt::join(triggers, ", "), explanation));
    }
    return fmt::format("a {} fault on '*' does not change the replies to every command: {}", kind,
                       fmt::join(parts, "; "));
}

// Options not given leave the defaults of SimOptions in place. Each check returns an empty string
// to accept a value; any other string is the error shown to the user.
void AddSimOptions(CLI::App& app, SimOptions& options, const std::string& group) {
    app.add_option("--sim-readers", options.readers, "Number of virtual readers (default 1)")
        ->check(IntRange(1, 16))
        ->type_name("N")
        ->group(group);
    app.add_option("--sim-key", options.keyFamily,
                   "Family code of the virtual key: 23 (default, 16 x 32 bytes), 14 (1 x 32), 37 (511 x 64), any "
                   "other code (no memory) or 'none' (no key)")
        ->check([](const std::string& family) { return CheckSimKeyFamily(family); })
        ->type_name("FAMILY")
        ->group(group);
    app.add_flag("--sim-bootloader", options.bootloader, "Start the virtual readers in their bootloader")->group(group);
    // The target is a vector, so several faults can be given, and the check runs on each of them.
    app.add_option("--sim-fault", options.faults,
                   fmt::format("Make the replies to TRIGGER (a command text such as ver or ree, a page number such "
                               "as 003 for the page it reads, '*' for all, '#03' for a bootloader command) go wrong: "
                               "TRIGGER=KIND, KIND one of {}",
                               fmt::join(SimFaultNames(), ", ")))
        ->type_name("TRIGGER=KIND")
        ->check([](const std::string& fault) { return CheckSimFault(fault); })
        ->group(group);
    app.add_option("--sim-save-key", options.saveKeyPath,
                   "When done, save the first virtual reader's key memory to FILE (raw bytes; '-': standard output)")
        ->type_name("FILE")
        ->group(group);
    app.add_option("--sim-save-program", options.saveProgramPath,
                   "When done, save the first virtual reader's program memory (0x0000-0x7FFF) to FILE (raw bytes)")
        ->type_name("FILE")
        ->group(group);
    // The range starts at 1, which keeps 0 from becoming a divisor.
    app.add_option("--sim-time-divisor", options.timeDivisor,
                   "Run the library's waits and time-outs N times faster (default 1: real time)")
        ->check(IntRange(1, 1000))
        ->type_name("N")
        ->group(group);
}

// The map holds factors to milliseconds: "2s" and "2S" become 2000, "500ms" stays 500, and a bare
// "500" is refused for its missing unit.
CLI::AsNumberWithUnit SimDuration() {
    auto duration =
        CLI::AsNumberWithUnit(std::map<std::string, double>{{"ms", 1}, {"s", 1000}},
                              static_cast<CLI::AsNumberWithUnit::Options>(CLI::AsNumberWithUnit::CASE_INSENSITIVE |
                                                                          CLI::AsNumberWithUnit::UNIT_REQUIRED));
    // With the description cleared, the help shows the option's own DURATION instead of the
    // validator's text.
    duration.description("");
    return duration;
}

SimScheduleOptions AddSimScheduleOptions(CLI::App& app, SimSchedule& schedule, const std::string& group) {
    const auto duration = SimDuration();
    const auto add = [&](const char* name, double& target, const char* description) {
        return app.add_option(name, target, description)->transform(duration)->type_name("DURATION")->group(group);
    };
    // The members are filled by position, so this order must match the fields of
    // SimScheduleOptions. An option not given leaves its target at the negative value that means
    // no event.
    return {
        add("--sim-remove-after", schedule.removeAfterMs, "Take the key off the first virtual reader"),
        add("--sim-place-after", schedule.placeAfterMs,
            "Put the key (back) on the first virtual reader; with --sim-key none, a key of family 23"),
        add("--sim-unplug-after", schedule.unplugAfterMs, "Unplug the first virtual reader"),
        add("--sim-plug-after", schedule.plugAfterMs, "Plug one more virtual reader, with the key of --sim-key"),
    };
}

std::string CheckSimSchedule(const SimOptions& options, const SimSchedule& schedule) {
    // With the family "none", a key is there to remove only if it was placed strictly earlier:
    // placing at 500 and removing at 2000 passes, equal times do not.
    const bool keyAtRemoval =
        options.keyFamily != "none" || (schedule.placeAfterMs >= 0 && schedule.placeAfterMs < schedule.removeAfterMs);
    if (schedule.removeAfterMs >= 0 && !keyAtRemoval) {
        return "--sim-remove-after: there is no key on the virtual reader to take off (--sim-key none)";
    }
    return {};
}

const CLI::Option* SimOptionGivenWithout(const CLI::App& app, const std::string& group, const std::string& simFlag) {
    for (const CLI::Option* option : app.get_options()) {
        // count() tells an option really given from one that holds its default. The group must be
        // the name that was passed when the options were added.
        if (option->get_group() == group && option->get_name() != simFlag && option->count() > 0) return option;
    }
    return nullptr;
}

}  // namespace tdcli
