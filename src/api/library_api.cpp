// The library's exports: the entry point, version and path, debug mode and
// the last error.
#include <cstdio>

#include "api/export_guard.h"
#include "client/reader_choice.h"
#include "core/error_model.h"
#include "core/library_info.h"
#include "core/lifecycle.h"
#include "core/registry.h"
#include "platform/system.h"

namespace {

constexpr int32_t kMinMessageBuffer = 100;

}  // namespace

using namespace td;

extern "C" TD_API int32_t TD_CALL DllMain(void* module, uint32_t reason, void* reserved) {
    return td::RunExport(__func__, [&] {
        // The client's threads stop before the core lets go of the records they use.
        if (reason == 0) td::DetachClient(reserved != nullptr);
        return td::EntryPoint(module, reason, reserved);
    });
}

// On Windows the export table gives DllMain both names; an ELF library
// exports the second name as an alias of the first.
#if defined(_WIN32)
namespace {
// Linked into a program, the code gets no notification from the loader: the
// program's start and end stand in for them. In the DLL this does nothing.
struct ProgramNotifications {
    const void* const program = td::platform::ProgramModule();
    ProgramNotifications() {
        if (program != nullptr) DllMain(const_cast<void*>(program), 1, nullptr);
    }
    ~ProgramNotifications() {
        if (program != nullptr) DllMain(const_cast<void*>(program), 0, nullptr);
    }
};
const ProgramNotifications g_programNotifications;
}  // namespace
#else
extern "C" TD_API int32_t TD_CALL tdUSBDLLMain(void* module, uint32_t reason, void* reserved)
    __attribute__((alias("DllMain")));

namespace {
// The shared object's load and unload notifications. The module is named by
// an address inside it.
const char g_moduleTag = 0;
__attribute__((constructor)) void OnLoad() {
    DllMain(const_cast<char*>(&g_moduleTag), 1, nullptr);
}
__attribute__((destructor)) void OnUnload() {
    DllMain(const_cast<char*>(&g_moduleTag), 0, nullptr);
}
}  // namespace
#endif

extern "C" {

TD_API int32_t TD_CALL tdUSBGetLibraryVersion(char* buffer, int32_t size) {
    return RunExport(__func__, [&]() -> int32_t {
        if (buffer == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (size <= 0) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        return StoreLastError(CopyLibraryVersion(buffer, size));
    });
}

TD_API int32_t TD_CALL tdUSBGetLibraryPath(char* buffer, int32_t size) {
    return RunExport(__func__, [&]() -> int32_t {
        if (buffer == nullptr || size <= 0) return StoreLastError(TD_ERR_NULL_POINTER);
        return StoreLastError(CopyLibraryPath(buffer, size));
    });
}

TD_API int32_t TD_CALL tdUSBSetDebugMode(int32_t deviceId, int32_t mode) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        const auto record = LookupRecord(deviceId);
        if (!record) return StoreLastError(TD_ERR_DEVICE_NOT_FOUND);
        record->debugMode.store(mode);
        return StoreLastError(TD_OK);
    });
}

TD_API int32_t TD_CALL tdUSBGetLastError(void) {
    return LastError();
}

TD_API int32_t TD_CALL tdUSBGetErrorString(int32_t code, char* text, int32_t size) {
    return RunExport(__func__, [&]() -> int32_t {
        if (text == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (size < kMinMessageBuffer) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        // The longest message is 46 characters, so 100 bytes always hold it.
        if (const char* message = ErrorMessage(code)) {
            std::snprintf(text, static_cast<size_t>(size), "%s", message);
        } else {
            std::snprintf(text, static_cast<size_t>(size), "Unknown error code (%d)", code);
        }
        return TD_OK;
    });
}

}  // extern "C"
