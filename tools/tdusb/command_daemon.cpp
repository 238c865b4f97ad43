// daemon status and daemon sim: what the reader daemon serves, and the
// orders a daemon with virtual readers takes, over the tool's own client.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pwd.h>

#include <memory>

#include "commands.h"
#include "daemon_client.h"
#include "safe_text.h"
#include "sim_options.h"

namespace tdusb {
namespace {

using namespace td::wire;

// Room for the strings that getpwuid_r stores behind the passwd entry. An entry that needs more
// makes the call fail, and UserName then returns an empty name.
constexpr size_t kNameBufferBytes = 16384;

struct DaemonCommandOptions {
    std::string socket;  // --socket; empty: TALLIDOR_USB_SOCKET or the default
};

// ORDER is a required argument, so the Place here is a starting value that the parser replaces. A
// readerKey left at kNoDeviceChosen makes RunSimOrder fall back to the tool's own device option,
// and an empty family goes to the daemon as it is.
struct SimOrderOptions {
    SimOrder order = SimOrder::Place;
    int32_t readerKey = kNoDeviceChosen;
    std::string family;
};

// Empty both when the lookup fails and when the uid has no entry, for which getpwuid_r returns 0
// with `found` null. The callers then show null or the bare number. pw_name points into `buffer`,
// so it has to be copied into the returned string before the buffer goes.
std::string UserName(uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(kNameBufferBytes);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

// Tests each bit by itself, so one client can have several names for a reader: kRoleOpen together
// with kRoleHolder gives {"open", "holder"}. Bits other than these three are passed over, and 0
// gives an empty list.
std::vector<std::string> RoleNames(uint8_t roles) {
    std::vector<std::string> names;
    if (roles & kRoleOpen) names.push_back("open");
    if (roles & kRoleWatching) names.push_back("watching");
    if (roles & kRoleHolder) names.push_back("holder");
    return names;
}

// One request on a fresh connection, its reply of the expected kind.
template <class Reply>
Reply AskDaemon(const std::string& socket, const Request& request) {
    // The welcome has to be dealt with before the request goes out. The connection closes with
    // this function, so each call to AskDaemon pays for a new one.
    DaemonConnection connection(socket, kCommandWaitMs);
    RequireWelcome(connection, socket);
    const DaemonMessage message = connection.Call(request);
    if (const auto* reply = std::get_if<Reply>(&message)) return *reply;
    // No return follows, so this relies on FailReader leaving by an exception.
    FailReader(fmt::format("the daemon at {} answered with a message of another kind", tdcli::Escaped(socket)));
}

// Texts go in as the daemon sent them; escaping for the terminal is done in StatusText alone. A
// holderClient of 0 means that nobody holds the reader and becomes null, as does a user without a
// name; the uid is given either way.
Json StatusJson(const std::string& socket, const StatusReply& status) {
    Json readers = Json::array();
    for (const StatusReader& reader : status.readers) {
        readers.push_back({{"key", reader.readerKey},
                           {"path", reader.devicePath},
                           {"serialNumber", reader.serialNumber},
                           {"state", StateName(reader.connectionState)},
                           {"watchers", reader.watchers},
                           {"holder", reader.holderClient != 0 ? Json(reader.holderClient) : Json()}});
    }
    Json clients = Json::array();
    for (const StatusClient& client : status.clients) {
        Json roles = Json::array();
        for (const ClientReader& reader : client.readers) {
            roles.push_back({{"key", reader.readerKey}, {"roles", RoleNames(reader.roles)}});
        }
        const std::string user = UserName(client.uid);
        clients.push_back({{"id", client.clientId},
                           {"pid", client.pid},
                           {"uid", client.uid},
                           {"user", user.empty() ? Json() : Json(user)},
                           {"readers", roles}});
    }
    return {{"socket", socket},
            {"daemon", {{"version", status.daemonVersion}, {"virtualReaders", status.simulated}}},
            {"clientsInAll", status.clientsInAll},
            {"readers", readers},
            {"clients", clients}};
}

// Every text of the daemon's is escaped before it reaches the terminal.
std::string StatusText(const std::string& socket, const StatusReply& status) {
    // The reply's clientsInAll can be larger than the list that comes with it, so both numbers are
    // printed, for instance "5 in all, 2 shown".
    std::string text = fmt::format("daemon {} on {}: {} readers\n", tdcli::Escaped(status.daemonVersion),
                                   tdcli::Escaped(socket), status.simulated ? "virtual" : "real");
    text += fmt::format("clients: {} in all, {} shown\n", status.clientsInAll, status.clients.size());
    if (status.readers.empty()) {
        text += "no readers\n";
    } else {
        std::vector<std::vector<std::string>> rows{{"READER", "PATH", "SERIAL", "STATE", "WATCHERS", "HOLDER"}};
        for (const StatusReader& reader : status.readers) {
            const std::string serial = tdcli::Escaped(reader.serialNumber);
            rows.push_back({std::to_string(reader.readerKey), tdcli::Escaped(reader.devicePath),
                            serial.empty() ? "-" : serial, StateName(reader.connectionState),
                            std::to_string(reader.watchers),
                            reader.holderClient != 0 ? std::to_string(reader.holderClient) : "-"});
        }
        text += AlignedTable(rows);
    }
    // Without listed clients the table is left out, header and all; the count line above has
    // already said how many there are.
    if (!status.clients.empty()) {
        std::vector<std::vector<std::string>> rows{{"CLIENT", "PID", "USER", "READERS"}};
        for (const StatusClient& client : status.clients) {
            std::vector<std::string> readers;
            for (const ClientReader& reader : client.readers) {
                // Gives for instance "3 (open, holder)", and several readers are joined with "; "
                // below. fmt::join keeps only a view of its range, so the vector from RoleNames
                // must be used up within this one expression.
                readers.push_back(fmt::format("{} ({})", reader.readerKey, fmt::join(RoleNames(reader.roles), ", ")));
            }
            const std::string user = UserName(client.uid);
            rows.push_back({std::to_string(client.clientId), std::to_string(client.pid),
                            user.empty() ? std::to_string(client.uid) : tdcli::Escaped(user),
                            readers.empty() ? "-" : fmt::format("{}", fmt::join(readers, "; "))});
        }
        text += AlignedTable(rows);
    }
    return text;
}

// The socket is settled once, so the connection, the error texts and the output all name the same
// one. A reply of the right kind can still carry a failure in `result`, in which case its other
// fields are not shown.
void RunStatus(const ToolOptions& options, const DaemonCommandOptions& daemon) {
    const std::string socket = ChosenSocket(daemon.socket);
    const auto status = AskDaemon<StatusReply>(socket, PlainRequest{MessageType::Status});
    if (status.result != TD_OK) {
        throw ToolError(
            kExitFailure,
            fmt::format("the daemon at {} gave no status (result {})", tdcli::Escaped(socket), status.result),
            status.result, "asking the daemon for its status");
    }
    if (options.json) {
        PrintJson(StatusJson(socket, status));
    } else {
        fmt::print("{}", StatusText(socket, status));
    }
}

// The one list of order names: the help text, the check of ORDER, the parsing and OrderName all
// read it. A new order needs its row here to be accepted and to have a name in messages.
const std::vector<std::pair<std::string, SimOrder>> kOrders = {
    {"place", SimOrder::Place}, {"remove", SimOrder::Remove}, {"unplug", SimOrder::Unplug}, {"plug", SimOrder::Plug}};

// The reverse lookup in kOrders; a value without a row gives an empty string.
std::string OrderName(SimOrder order) {
    for (const auto& [name, value] : kOrders) {
        if (value == order) return name;
    }
    return {};
}

// Sends one order and turns the daemon's result code into an exit or a status line. A family given
// with another order than place is refused before the daemon is contacted.
void RunSimOrder(const ToolOptions& options, const DaemonCommandOptions& daemon, const SimOrderOptions& sim) {
    if (!sim.family.empty() && sim.order != SimOrder::Place) FailUsage("--family is for 'daemon sim place' only");
    // The key given after 'sim' wins over the tool's own device option. If neither is set, key 0
    // goes out and stands for the first virtual reader: '-d 2' sends 2, no option sends 0.
    const int32_t chosen = sim.readerKey != kNoDeviceChosen ? sim.readerKey : options.deviceId;
    const uint32_t readerKey = chosen == kNoDeviceChosen ? 0 : static_cast<uint32_t>(chosen);
    const std::string socket = ChosenSocket(daemon.socket);
    const std::string name = OrderName(sim.order);
    const std::string reader = readerKey == 0 ? "the first virtual reader" : fmt::format("reader {}", readerKey);
    const auto reply = AskDaemon<ResultReply>(socket, SimOrderRequest{sim.order, readerKey, sim.family});
    // Built before the switch because the failures below hand it to ToolError. A plug order is
    // worded as "a new reader" whatever key was chosen.
    const std::string doing =
        fmt::format("ordering '{}' on {} of the daemon at {}", name,
                    sim.order == SimOrder::Plug ? "a new reader" : reader, tdcli::Escaped(socket));
    switch (reply.result) {
        case TD_OK:
            break;
        case TD_ERR_NOT_IMPLEMENTED:
            throw ToolError(
                kExitFailure,
                fmt::format("the daemon at {} has real readers; it takes no simulator orders", tdcli::Escaped(socket)),
                reply.result, doing);
        case TD_ERR_DEVICE_NOT_FOUND:
            throw ToolError(kExitFailure,
                            fmt::format("{}: the daemon has no such virtual reader (see 'tdusb daemon status')", doing),
                            reply.result, doing);
        case TD_ERR_WRONG_KEY_TYPE:
            throw ToolError(kExitFailure, fmt::format("{}: the daemon knows no key family '{}'", doing, sim.family),
                            reply.result, doing);
        default:
            throw ToolError(kExitFailure, fmt::format("{}: the daemon could not (result {})", doing, reply.result),
                            reply.result, doing);
    }
    // The reply carries no reader key that is used here, so an order sent with key 0 reports null
    // and not the key of the reader the daemon picked.
    Json done{{"order", name}, {"reader", readerKey != 0 ? Json(readerKey) : Json()}};
    if (!sim.family.empty()) done["family"] = sim.family;
    PrintStatus(options, done,
                fmt::format("daemon: {} done on {}", name, sim.order == SimOrder::Plug ? "a new reader" : reader));
}

void AddSocketOption(CLI::App& command, std::string& socket) {
    command
        .add_option("--socket", socket,
                    std::string("The daemon's socket; default: TALLIDOR_USB_SOCKET, else ") + kDefaultSocketPath)
        ->type_name("PATH");
}

}  // namespace

// The parser writes into the fields of the shared option structs, and the stored functions read
// them later, after this function has returned. The functions in `commands` hold the shares, so
// `commands` must live through parsing and running; `options` is held by reference and must
// outlive both.
void AddDaemonCommands(CLI::App& tool, const ToolOptions& options, Commands& commands) {
    auto daemonOptions = std::make_shared<DaemonCommandOptions>();
    CLI::App* daemon = tool.add_subcommand("daemon", "Ask the reader daemon (tallidord) what it serves");
    daemon->require_subcommand(1);
    // CLI11 copies this setting into subcommands as they are created, so it has to come before
    // them. It lets --socket stand after 'status' or 'sim' as well as before.
    daemon->fallthrough();
    AddSocketOption(*daemon, daemonOptions->socket);

    CLI::App* status = daemon->add_subcommand(
        "status", "Show the daemon's version, its readers and who uses them, and this user's clients");
    commands.push_back({status, [&options, daemonOptions] { RunStatus(options, *daemonOptions); }});

    auto simOptions = std::make_shared<SimOrderOptions>();
    CLI::App* sim = daemon->add_subcommand("sim",
                                           "Order a daemon with virtual readers (tallidord --sim) to place or "
                                           "remove a key, or to unplug or plug a reader");
    std::vector<std::string> orderNames;
    for (const auto& order : kOrders) orderNames.push_back(order.first);
    // CLI11 runs the IsMember check before this callback, so a name that gets here has a row in
    // kOrders and the loop finds it.
    sim->add_option_function<std::string>(
           "ORDER",
           [simOptions](const std::string& given) {
               for (const auto& [name, value] : kOrders) {
                   if (name == given) simOptions->order = value;
               }
           },
           fmt::format("One of: {}", fmt::join(orderNames, ", ")))
        ->required()
        ->check(CLI::IsMember(orderNames));
    // The lower limit of 1 keeps 0 out, since 0 is what RunSimOrder sends when no reader was
    // chosen.
    sim->add_option("-d,--device", simOptions->readerKey,
                    "The daemon's key of the reader (see 'daemon status'); default: the first virtual reader")
        ->check(IntRange(1))
        ->type_name("KEY");
    sim->add_option("--family", simOptions->family,
                    "place: the key's family (two hex digits, e.g. 23); default: the "
                    "daemon's --sim-key")
        ->check([](const std::string& family) {
            // A non-empty text returned from a CLI11 check is the error shown to the user. "none"
            // is turned down here, before CheckSimKeyFamily sees it; leaving the option out sends
            // an empty family.
            return family == "none"
                       ? std::string("two hexadecimal digits, e.g. 23 (without --family: the daemon's own)")
                       : tdcli::CheckSimKeyFamily(family);
        })
        ->type_name("FAMILY");
    commands.push_back(
        {sim, [&options, daemonOptions, simOptions] { RunSimOrder(options, *daemonOptions, *simOptions); }});
}

}  // namespace tdusb
