// Which way the library would reach the readers: directly, or through the
// reader daemon (TALLIDOR_USB_MODE, TALLIDOR_USB_SOCKET), as `--version` and
// `list` tell it.
#pragma once

#include <string>

#include "session.h"

namespace tdusb {

struct LibraryMode {
    std::string mode;    // "direct" or "daemon"; empty where the library has no daemon mode (Windows)
    std::string socket;  // the daemon's socket, where one was looked at
    std::string note;    // why, in a few words; may be empty
};

// From the environment and, in auto mode, a probe of the socket (a daemon
// that welcomes the tool: daemon; none: direct). The simulator library
// always runs its readers itself.
LibraryMode ModeOfLibrary(LibraryKind kind);

// "mode: daemon (socket PATH)", "mode: direct (...)"; empty where there is
// no mode to tell.
std::string ModeLine(const LibraryMode& mode);
// Adds "mode" (and "socket") to a command's JSON object, where there is a mode.
void AddModeJson(Json& object, const LibraryMode& mode);

}  // namespace tdusb
