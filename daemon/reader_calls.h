// The requests on a reader as calls through the seam: which reader a
// request names, the reply it gets, and how it runs on a pinned reader's
// session with the client's own context and remembered key.
#pragma once

#include <cstdint>

#include "protocol/daemon_wire.h"
#include "protocol/reader_session.h"

namespace tallidord {

// The call of a request that names a reader, or null (Hello, Enumerate,
// Status, SimOrder).
const td::wire::ReaderCall* CallOf(const td::wire::Request& request);
// The request's message type.
td::wire::MessageType TypeOf(const td::wire::Request& request);
// SetSettingMode's on or off; 0 for every other request.
int32_t ValueOf(const td::wire::Request& request);

// The reply of a request that did not run: its result `code`, the
// remembered key given back as it came.
td::wire::DaemonMessage FailedReply(const td::wire::Request& request, int32_t code);

// Runs a request on the reader's session (every request with a call but
// Open, Close, SetEventMode and SetWatchOptions, which change the daemon's
// own state) and gives its reply. The reads get buffers of their bounds,
// never of the caller's sizes; the erase password is wiped after use.
td::wire::DaemonMessage RunOnSession(const td::wire::Request& request, td::ReaderSession& session,
                                     const td::CallerContext& caller);

}  // namespace tallidord
