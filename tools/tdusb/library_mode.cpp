#include "library_mode.h"

#include <fmt/format.h>

#include <cstdlib>

#include "safe_text.h"

#if !defined(_WIN32)
#include "daemon_client.h"
#endif

namespace tdusb {

#if defined(_WIN32)

LibraryMode ModeOfLibrary(LibraryKind) {
    return {};
}

#else

namespace {

// The probe's outcome in a few words, for a daemon that did not welcome us.
std::string WhyNoDaemon(const DaemonConnection& probe) {
    switch (probe.reach()) {
        case DaemonReach::Absent:
            return "no daemon answers";
        case DaemonReach::NoAccess:
            return "this user may not use the socket";
        case DaemonReach::Refused:
            return "the daemon refuses this user";
        case DaemonReach::Silent:
            return "the daemon does not answer";
        case DaemonReach::NotDaemon:
            return "what serves there is not the daemon";
        case DaemonReach::Welcomed:
        case DaemonReach::SystemError:
            break;
    }
    return "cannot connect";
}

// The notes joined, the empty ones left out.
std::string Notes(const std::string& first, const std::string& second) {
    return first.empty() || second.empty() ? first + second : first + "; " + second;
}

}  // namespace

LibraryMode ModeOfLibrary(LibraryKind kind) {
    if (kind == LibraryKind::Simulator) return {"direct", {}, "the simulator library"};
    const char* variable = std::getenv("TALLIDOR_USB_MODE");
    const std::string asked = variable != nullptr ? variable : "";
    if (asked == "direct") return {"direct", {}, "TALLIDOR_USB_MODE=direct"};
    const std::string socket = SocketFromEnvironment();
    std::string note;
    if (asked != "daemon" && asked != "auto" && !asked.empty()) {
        note = fmt::format("TALLIDOR_USB_MODE '{}' is not direct, daemon or auto: auto", tdcli::Escaped(asked));
    }
    const DaemonConnection probe(socket, kProbeWaitMs);
    const bool welcomed = probe.reach() == DaemonReach::Welcomed;
    if (welcomed && probe.welcome().major != td::wire::kProtocolMajor) {
        // The library stays with such a daemon rather than race it for the
        // readers, and sees none.
        return {"daemon", socket, Notes(note, "the daemon speaks another major version of the protocol: no readers")};
    }
    if (welcomed) return {"daemon", socket, note};
    if (asked == "daemon") return {"daemon", socket, WhyNoDaemon(probe)};
    // Auto: only a socket nobody serves on means direct mode; a daemon that
    // is there but cannot be used keeps the library with it, with no readers.
    if (probe.reach() == DaemonReach::Absent)
        return {"direct", socket, Notes(note, WhyNoDaemon(probe) + " on " + socket)};
    return {"daemon", socket, Notes(note, WhyNoDaemon(probe) + ": no readers")};
}

#endif

std::string ModeLine(const LibraryMode& mode) {
    if (mode.mode.empty()) return {};
    std::string details;
    if (mode.mode == "daemon") details = "socket " + mode.socket + (mode.note.empty() ? "" : "; " + mode.note);
    if (mode.mode == "direct") details = mode.note;
    return tdcli::Escaped(details.empty() ? "mode: " + mode.mode : fmt::format("mode: {} ({})", mode.mode, details));
}

void AddModeJson(Json& object, const LibraryMode& mode) {
    if (mode.mode.empty()) return;
    object["mode"] = mode.mode;
    if (!mode.socket.empty()) object["socket"] = mode.socket;
}

}  // namespace tdusb
