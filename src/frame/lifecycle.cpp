// Loading and unloading of the library: the entry point and the block the
// processes share.
#include <atomic>
#include <cstring>

#include "frame/error_model.h"
#include "frame/logger.h"
#include "frame/shared_state.h"
#include "registry/registry.h"

namespace td {
namespace {

constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;

SharedState* g_sharedBlock = nullptr;  // mapped at the first attach of this process
SharedState g_privateState{};          // stands in when the shared block cannot be had

std::atomic_ref<int32_t> AttachCounter() {
    return std::atomic_ref<int32_t>(Shared().attachCounter);
}

void MapShared() {
    if (g_sharedBlock != nullptr) return;
    bool first = false;
    g_sharedBlock = static_cast<SharedState*>(platform::MapSharedBlock(sizeof(SharedState), first));
}

void UnmapShared() {
    if (g_sharedBlock == nullptr) return;
    platform::UnmapSharedBlock(g_sharedBlock, sizeof(SharedState));
    g_sharedBlock = nullptr;
}

// Closes every open connection of the process.
void DisconnectAllDevices() {
    for (const auto& record : SnapshotRecords()) {
        if (StateOf(*record) == TD_STATE_OPEN && record->handle != nullptr) tdUSBDisconnectFromDevice(record->deviceId);
    }
    StoreLastError(TD_OK);
}

void ProcessAttach(const void* module) {
    platform::ProcessAttaching(module);
    MapShared();
    AttachCounter().fetch_add(1);
    CreateRegistry();
}

// `processEnding`: the system ends the process (the entry point's third
// argument is not null); its other threads are gone already, possibly in the
// middle of a call, and its handles close with it. Only the count is kept.
void ProcessDetach(bool processEnding) {
    auto counter = AttachCounter();
    int32_t value = counter.load();
    while (value > 0 && !counter.compare_exchange_weak(value, value - 1)) {}
    if (processEnding) return;
    // No event thread may outlive the code it runs: stop them all, without
    // callbacks, before the connections are closed and the records released.
    for (const auto& record : SnapshotRecords()) StopWatch(*record, WatchEnd::Quiet);
    JoinEndedWatches();
    DisconnectAllDevices();
    ReleaseRegistry();
    UnmapShared();
}

int32_t EntryPoint(const void* module, uint32_t reason, const void* reserved) {
    // Thread notifications cannot be switched off for a DLL with static
    // thread-local storage (the C++ runtime's): they keep arriving on
    // Windows, for every thread of the host. Once switched off the entry
    // point would see none, so they change nothing here, the last error
    // included.
    if (reason != kProcessAttach && reason != kProcessDetach) return 1;
    StoreLastError(TD_OK);
    Logger::instance().setEnabled(false);
    AttachLogFileIfEnabled();
    if (reason == kProcessAttach) ProcessAttach(module);
    if (reason == kProcessDetach) ProcessDetach(reserved != nullptr);
    return 1;
}

}  // namespace

SharedState& Shared() {
    return g_sharedBlock != nullptr ? *g_sharedBlock : g_privateState;
}

}  // namespace td

extern "C" TD_API int32_t TD_CALL DllMain(void* module, uint32_t reason, void* reserved) {
    return td::RunExport([&] { return td::EntryPoint(module, reason, reserved); });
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
