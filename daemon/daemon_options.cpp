#include "daemon_options.h"

#include <grp.h>
#include <pwd.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "listening_socket.h"
#include "safe_text.h"

namespace tallidord {
namespace {

constexpr const char* kSimulatorGroup =
    "Simulator (as tdusb's options of the same names; DURATION as 500ms or 2s, counted from the daemon's start)";
constexpr size_t kNameBufferBytes = 16384;

std::string CheckSocketPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return "the socket path must be absolute";
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        return "the socket path must be shorter than " + std::to_string(sizeof(sockaddr_un::sun_path)) + " bytes";
    }
    return {};
}

bool IsNumber(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uid_t ResolveUser(const std::string& user) {
    if (IsNumber(user)) {
        unsigned long uid = 0;
        const auto [end, error] = std::from_chars(user.data(), user.data() + user.size(), uid);
        if (error == std::errc() && end == user.data() + user.size() && uid < static_cast<unsigned long>(-1u)) {
            return static_cast<uid_t>(uid);
        }
        throw StartError("--allow-user: '" + tdcli::Escaped(user) + "' is not a uid");
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(kNameBufferBytes);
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

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine result;
    DaemonOptions& options = result.options;
    bool version = false;
    CLI::App app("tallidord: the Tallidor reader daemon, which serves the machine's readers to several programs",
                 "tallidord");
    app.footer(
        "Exit status: 0 ended by SIGTERM or SIGINT, 1 the daemon could not start (the socket, the system), 2 a "
        "usage error.\nTALLIDOR_USB_DEBUG (0 to 4, default 2) sets how much it writes on standard error.");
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
    app.add_flag("-V,--version", version, "Show the daemon's version");
    app.add_flag("--sim", options.sim, "Serve virtual readers on the simulator's bus instead of the machine's readers")
        ->group(kSimulatorGroup);
    tdcli::AddSimOptions(app, options.simOptions, kSimulatorGroup);
    tdcli::AddSimScheduleOptions(app, options.simSchedule, kSimulatorGroup);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            std::fputs(app.help().c_str(), stdout);
            result.exitStatus = kExitOk;
            return result;
        }
        result.exitStatus = kExitUsage;
        result.message = tdcli::Escaped(error.what()) + " (see tallidord --help)";
        return result;
    }
    if (version) {
        std::printf("tallidord %s\n", TALLIDORD_VERSION);
        return result;
    }
    if (!options.sim) {
        if (const CLI::Option* given = tdcli::SimOptionGivenWithout(app, kSimulatorGroup, "--sim")) {
            result.exitStatus = kExitUsage;
            result.message = given->get_name() + " needs --sim";
            return result;
        }
    }
    if (const std::string wrong = tdcli::CheckSimSchedule(options.simOptions, options.simSchedule); !wrong.empty()) {
        result.exitStatus = kExitUsage;
        result.message = wrong;
        return result;
    }
    result.run = true;
    return result;
}

AccessPolicy ResolveAccessPolicy(const DaemonOptions& options) {
    AccessPolicy policy{::geteuid(), ResolveGroup(options.group), {}};
    for (const std::string& user : options.allowUsers) policy.allowedUids.push_back(ResolveUser(user));
    return policy;
}

}  // namespace tallidord
