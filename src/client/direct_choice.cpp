// The library that is always direct, the simulator's: every reader is this process's own.
#include "client/reader_choice.h"
#include "core/local_session.h"

namespace td {

ReaderBackend& Readers() {
    return LocalReaders();
}

std::shared_ptr<ReaderSession> DaemonSessionFor(std::optional<PinnedReader>& /*pinned*/) {
    return nullptr;
}

void DetachClient(bool /*processEnding*/) {}

}  // namespace td
