// Which readers the exports reach: the ones this process opens itself
// (direct mode, the core's LocalReaders) or the daemon's (daemon mode). The
// library for real readers (Linux and Windows) decides once per process, at
// the first call that needs readers; the simulator library is always direct.
#pragma once

#include <memory>
#include <optional>

#include "core/device_record.h"
#include "protocol/reader_session.h"

namespace td {

// The backend of the process's mode; the first call decides the mode.
ReaderBackend& Readers();

// The session of a pinned record that stands for one of the daemon's readers;
// null for a reader of this process's own. It lives in the call frame,
// beside the pin it works on.
std::shared_ptr<ReaderSession> DaemonSessionFor(std::optional<PinnedReader>& pinned);

// The process detach: the client's threads stop (watches without callbacks)
// and its connection closes. Nothing when the process ends anyway.
void DetachClient(bool processEnding);

}  // namespace td
