// Loading and unloading of the library: the entry point and the block the
// processes share.
#include "core/lifecycle.h"

#include <atomic>
#include <thread>

#include "core/diagnostics.h"
#include "core/error_model.h"
#include "core/event_watch.h"
#include "core/library_info.h"
#include "core/registry.h"
#include "core/shared_state.h"
#include "platform/system.h"

namespace td {
namespace {

constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;

// Mapped at the first attach of this process. Late callers may still read
// it while a detach unmaps it, so it is switched to the private copy first.
std::atomic<SharedState*> g_sharedBlock{nullptr};
std::atomic<int> g_sharedBlockUses{0};
SharedState g_privateState{};  // stands in when the shared block cannot be had, and after the detach

// Set in a child of fork. The child has only the thread that forked: the
// parent's other threads, the uses they made of the block, the locks they held
// and the event threads are not in it, and whatever they would have let go
// of never comes free there.
std::atomic<bool> g_forkedChild{false};

void ForkedChildStarts() {
    g_forkedChild.store(true);
    // The uses counted were the parent's threads'; the library never forks
    // inside one, so the child's own thread has none.
    g_sharedBlockUses.store(0);
}

void MapShared() {
    if (g_sharedBlock.load() != nullptr) return;
    bool first = false;
    g_sharedBlock.store(static_cast<SharedState*>(platform::MapSharedBlock(sizeof(SharedState), first)));
}

void UnmapShared() {
    SharedState* const block = g_sharedBlock.load();
    if (block == nullptr) return;
    g_sharedBlock.store(nullptr);
    // A use that began before the switch may still read or write the block.
    while (g_sharedBlockUses.load() != 0) std::this_thread::yield();
    // Later calls find the texts in the private copy.
    KeepLibraryTexts(*block, g_privateState);
    platform::UnmapSharedBlock(block, sizeof(SharedState));
}

// Closes every open connection of the process.
void DisconnectAllDevices() {
    for (const auto& record : SnapshotRecords()) {
        auto reader = PinRecord(record);
        if (reader && StateOf(*record) == TD_STATE_OPEN && record->handle != nullptr) DisconnectRecord(*reader);
    }
    StoreLastError(TD_OK);
}

void ProcessAttach(const void* module) {
    ConfigureDiagnostics();
    platform::ProcessAttaching(module);
    platform::OnForkedChild(&ForkedChildStarts);
    MapShared();
    // Only the count: the texts are produced on their first use, never
    // under the system's loader lock.
    const SharedBlockUse use;
    std::atomic_ref<int32_t>(use.state().attachCounter).fetch_add(1);
}

// `processEnding`: the system ends the process (the entry point's third
// argument is not null); its other threads are gone already, possibly in the
// middle of a call, and its handles close with it. Only the count is kept.
// Otherwise other threads may still be inside the library (a host that calls
// the entry point itself, or a process exiting on Linux): nothing they can
// reach is freed, records they hold live on, and calls that come later find
// an empty registry and return a result code.
void ProcessDetach(bool processEnding) {
    if (g_forkedChild.load()) {
        // The load counted and the registry are the parent's: its records
        // stand for the parent's connections and event threads, which this
        // process could only wait for without end. It lets go of the block,
        // its own mapping; its copies of the readers' descriptors close when
        // it ends or runs another program.
        UnmapShared();
        return;
    }
    {
        const SharedBlockUse use;
        std::atomic_ref<int32_t> counter(use.state().attachCounter);
        int32_t value = counter.load();
        while (value > 0 && !counter.compare_exchange_weak(value, value - 1)) {}
    }
    if (processEnding) return;
    // No event thread may outlive the code it runs: stop them all, without
    // callbacks, before the connections are closed and the records released.
    for (const auto& record : SnapshotRecords()) StopWatch(*record, WatchEnd::Silently);
    JoinEndedWatches();
    DisconnectAllDevices();
    ReleaseRegistry();
    UnmapShared();
}

}  // namespace

int32_t EntryPoint(const void* module, uint32_t reason, const void* reserved) {
    // Thread notifications cannot be switched off for a DLL with static
    // thread-local storage (the C++ runtime's): they keep arriving on
    // Windows, for every thread of the host. Once switched off the entry
    // point would see none, so they change nothing here, the last error
    // included.
    if (reason != kProcessAttach && reason != kProcessDetach) return 1;
    StoreLastError(TD_OK);
    if (reason == kProcessAttach) ProcessAttach(module);
    if (reason == kProcessDetach) ProcessDetach(reserved != nullptr);
    return 1;
}

// Only uses of the mapped block are counted, so a detach waits for the uses
// that began before its switch and never for later ones.
SharedBlockUse::SharedBlockUse() {
    g_sharedBlockUses.fetch_add(1);
    state_ = g_sharedBlock.load();
    if (state_ == nullptr) {
        g_sharedBlockUses.fetch_sub(1);
        state_ = &g_privateState;
    }
}

SharedBlockUse::~SharedBlockUse() {
    if (state_ != &g_privateState) g_sharedBlockUses.fetch_sub(1);
}

}  // namespace td
