// The library's version text and file path. Both live in the block the
// processes share and are produced on their first use, by the first process
// that finds them empty: never in the entry point, which runs under the
// system's loader lock, where loading the version functions could deadlock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/library_info.h"

#include "core/shared_state.h"
#include "platform/system.h"
#include "tallidor_usb.h"

namespace td {
namespace {

// A text's first byte while a thread, of this process or another, writes the
// rest of it. The text's own first character goes in last, so nobody ever
// reads half a text, and the claim keeps two threads from writing one at once.
constexpr char kBeingWritten = '\x01';

bool Ready(char& field) {
    const char head = std::atomic_ref<char>(field).load(std::memory_order_acquire);
    return head != '\0' && head != kBeingWritten;
}

// Waits for another thread or process to finish writing a text. False when it
// does not finish within a moment (its process ended halfway): the text is then
// written again.
bool AwaitWriter(std::atomic_ref<char> head) {
    constexpr int kChecks = 200;
    for (int check = 0; check < kChecks; ++check) {
        if (head.load(std::memory_order_acquire) != kBeingWritten) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Fills `field` with the text `produce` gives, unless some process has
// written it already: the text's bytes, zero bytes after them; a text of
// N characters or more fills the field without a terminator.
template <size_t N, typename Produce>
void ProduceIfEmpty(char (&field)[N], Produce produce) {
    std::atomic_ref<char> head(field[0]);
    char seen = head.load(std::memory_order_acquire);
    if (seen == kBeingWritten && AwaitWriter(head)) return;
    if (seen != '\0' && seen != kBeingWritten) return;
    const std::string text = produce();  // before the claim, so a failure leaves none behind
    if (seen == '\0' && !head.compare_exchange_strong(seen, kBeingWritten, std::memory_order_acquire)) {
        if (seen == kBeingWritten) AwaitWriter(head);
        return;
    }
    const size_t length = std::min(text.size(), N);
    for (size_t i = 1; i < N; ++i) field[i] = i < length ? text[i] : '\0';
    head.store(length > 0 ? text[0] : '\0', std::memory_order_release);
}

// The block with both texts produced, as far as they can be.
SharedState& LibraryTexts(SharedState& shared) {
    if (Ready(shared.versionText[0]) && Ready(shared.modulePath[0])) return shared;
    ProduceIfEmpty(shared.versionText,
                   [] { return platform::ModulePath().empty() ? std::string() : platform::ModuleVersionText(); });
    // Kept terminated: at most 259 characters.
    ProduceIfEmpty(shared.modulePath,
                   [] { return platform::ModulePath().substr(0, sizeof SharedState::modulePath - 1); });
    return shared;
}

// A text of the shared block as a bounded "%s" of at most `size` bytes. Its
// first byte is read as the writers write it, atomically; a text still being
// written reads as empty.
template <size_t N>
int32_t CopyOut(char (&text)[N], char* buffer, int32_t size) {
    std::memset(buffer, 0, static_cast<size_t>(size));
    const char head = std::atomic_ref<char>(text[0]).load(std::memory_order_acquire);
    if (head == '\0' || head == kBeingWritten) return TD_OK;
    const size_t length = 1 + strnlen(text + 1, N - 1);
    const size_t copied = std::min(length, static_cast<size_t>(size));
    buffer[0] = head;
    std::memcpy(buffer + 1, text + 1, copied - 1);
    return static_cast<size_t>(size) < length ? TD_ERR_BUFFER_TOO_SMALL : TD_OK;
}

// A text as CopyOut reads it; empty while it is being written.
template <size_t N>
std::string ReadText(char (&text)[N]) {
    const char head = std::atomic_ref<char>(text[0]).load(std::memory_order_acquire);
    if (head == '\0' || head == kBeingWritten) return {};
    return std::string(1, head) + std::string(text + 1, strnlen(text + 1, N - 1));
}

}  // namespace

void KeepLibraryTexts(SharedState& from, SharedState& to) {
    ProduceIfEmpty(to.versionText, [&] { return ReadText(from.versionText); });
    ProduceIfEmpty(to.modulePath, [&] { return ReadText(from.modulePath); });
}

int32_t CopyLibraryVersion(char* buffer, int32_t size) {
    const SharedBlockUse use;
    SharedState& shared = LibraryTexts(use.state());
    return CopyOut(shared.versionText, buffer, size);
}

int32_t CopyLibraryPath(char* buffer, int32_t size) {
    const SharedBlockUse use;
    SharedState& shared = LibraryTexts(use.state());
    return CopyOut(shared.modulePath, buffer, size);
}

}  // namespace td
