// The library's version text and file path.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/error_model.h"
#include "frame/library_info.h"
#include "frame/shared_state.h"
#include "transport/platform.h"

namespace td {
namespace {

// Copies `text` into `field`, filling the rest with zero bytes; a text that
// does not fit fills the field without a terminator.
template <size_t N>
void CopyFixed(const std::string& text, char (&field)[N]) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

// A text of the shared block as a bounded "%s" of at most `size` bytes.
int32_t CopyOut(const char* text, size_t textCapacity, char* buffer, int32_t size) {
    std::memset(buffer, 0, static_cast<size_t>(size));
    const size_t length = strnlen(text, textCapacity);
    std::memcpy(buffer, text, std::min(length, static_cast<size_t>(size)));
    return static_cast<size_t>(size) < length ? TD_ERR_BUFFER_TOO_SMALL : TD_OK;
}

}  // namespace

bool InitLibraryVersion(const void* module) {
    if (module == nullptr) return false;
    const SharedBlockUse use;
    SharedState& shared = use.state();
    std::memset(shared.versionText, 0, sizeof shared.versionText);
    if (platform::ModulePath().empty()) return false;
    CopyFixed(platform::ModuleVersionText(), shared.versionText);
    return true;
}

void ProduceLibraryTexts(const void* module) {
    const SharedBlockUse use;
    SharedState& shared = use.state();
    if (shared.versionText[0] == '\0') InitLibraryVersion(module);
    if (shared.modulePath[0] == '\0') {
        const std::string path = platform::ModulePath();
        // Kept terminated: the path is at most 259 characters here.
        std::snprintf(shared.modulePath, sizeof shared.modulePath, "%s", path.c_str());
    }
}

}  // namespace td

using namespace td;

extern "C" {

TD_API int32_t TD_CALL tdUSBGetLibraryVersion(char* buffer, int32_t size) {
    return RunExport([&]() -> int32_t {
        if (buffer == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (size <= 0) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        const SharedBlockUse use;
        const SharedState& shared = use.state();
        return StoreLastError(CopyOut(shared.versionText, sizeof shared.versionText, buffer, size));
    });
}

TD_API int32_t TD_CALL tdUSBGetLibraryPath(char* buffer, int32_t size) {
    return RunExport([&]() -> int32_t {
        if (buffer == nullptr || size <= 0) return StoreLastError(TD_ERR_NULL_POINTER);
        const SharedBlockUse use;
        const SharedState& shared = use.state();
        return StoreLastError(CopyOut(shared.modulePath, sizeof shared.modulePath, buffer, size));
    });
}

}  // extern "C"
