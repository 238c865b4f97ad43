// systemd's readiness protocol, by hand: one datagram ("READY=1",
// "STOPPING=1") to the socket NOTIFY_SOCKET names, a path or, with a leading
// '@', an abstract name. Without the variable nothing is sent.
#pragma once

#include <string_view>

namespace tallidord {

// Sends `state`; false when NOTIFY_SOCKET is set but cannot be used (the
// caller notes it; the daemon goes on).
bool NotifyServiceManager(std::string_view state);

}  // namespace tallidord
