// The calling thread's last failed device I/O call, for the diagnostics; the
// same on every system.
#include <algorithm>
#include <type_traits>

#include "platform/system.h"

namespace td::platform {
namespace {

// Trivially destructible, so no thread registers a destructor for it.
static_assert(std::is_trivially_destructible_v<IoFailure>);
constinit thread_local IoFailure t_lastFailure{};

}  // namespace

void NoteIoFailure(IoCall call, int32_t systemError, const char* detail, std::string_view subject) {
    IoFailure& failure = t_lastFailure;
    failure.call = call;
    failure.systemError = systemError;
    failure.detail = detail;
    const size_t kept = std::min(subject.size(), sizeof failure.subject - 1);
    std::copy_n(subject.data(), kept, failure.subject);
    failure.subject[kept] = '\0';
}

IoFailure LastIoFailure() {
    return t_lastFailure;
}

void SetIoFailure(const IoFailure& failure) {
    t_lastFailure = failure;
}

}  // namespace td::platform
