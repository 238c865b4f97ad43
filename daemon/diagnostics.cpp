/*
 * Formats diagnostic lines and writes them to standard error, at first from the calling thread
 * and, once StartDiagnosticsWriter has run, through a bounded queue emptied by one detached
 * thread. A caller then waits only for the queue's mutex, not for a slow reader of standard error;
 * what does not fit is counted and reported later. ConfigureDiagnostics sets the level from the
 * environment, and FinishDiagnostics gives the queue a bounded time to drain before the process
 * ends.
 */
#include "diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tallidord {
namespace {

constexpr char kLevelVariable[] = "TALLIDOR_USB_DEBUG";
constexpr size_t kLineRoom = 1024;
// At the end, the lines still queued get this long to be written; a
// standard error nobody reads must not keep the daemon from ending.
constexpr auto kFinishBound = std::chrono::seconds(2);

std::atomic<int32_t> g_level{kDefaultLevel};
// Steady, so that the times in the lines do not run backwards when the system's clock is set.
const auto g_startedAt = std::chrono::steady_clock::now();

const char* LevelName(Level level) {
    switch (level) {
        case Level::Fatal:
        case Level::Failures:
            return "error";
        case Level::Warnings:
            return "warning";
        case Level::Information:
            return "info";
        default:
            return "trace";
    }
}

// A pipe may take only part of a line, so the rest is written in further rounds. Any failure but
// an interrupting signal gives the line up, as there is nowhere left to report it.
void WriteAll(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// "[seconds.micros] tallidord LEVEL: text\n", escaped and cut.
std::string FormatLine(Level level, const char* format, std::va_list arguments) {
    char scratch[kLineRoom];
    const int formatted = std::vsnprintf(scratch, sizeof scratch, format, arguments);
    char line[kLineRoom + 64];
    const auto micros = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_startedAt).count());
    size_t length = static_cast<size_t>(std::snprintf(
        line, sizeof line, "[%6llu.%06llu] tallidord %s: ", micros / 1000000, micros % 1000000, LevelName(level)));
    // vsnprintf returns the length it wanted, which can exceed the buffer: 5000 is cut to 1023
    // here. A negative return, a formatting failure, yields an empty text.
    const size_t text = formatted > 0 ? std::min(static_cast<size_t>(formatted), sizeof scratch - 1) : 0;
    // An escape needs four bytes plus the null snprintf adds, and the newline must still fit
    // afterwards. A line feed in the text comes out as \x0A, so one call makes one line.
    for (size_t i = 0; i < text && length + 5 < sizeof line; ++i) {
        const auto c = static_cast<unsigned char>(scratch[i]);
        if (c >= 0x20 && c < 0x7F) {
            line[length++] = static_cast<char>(c);
        } else {
            std::snprintf(line + length, 5, "\\x%02X", c);
            length += 4;
        }
    }
    line[length++] = '\n';
    return {line, length};
}

[[gnu::format(printf, 2, 3)]] std::string Line(Level level, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::string line = FormatLine(level, format, arguments);
    va_end(arguments);
    return line;
}

// The lines waiting for the writer's thread. Made once and never freed: the
// thread may still wait in a write when the process ends.
struct LineQueue {
    // Guards the fields below. The writer lets go of it during the write itself, so Add does not
    // wait for standard error.
    std::mutex mutex;
    std::condition_variable queued;
    std::condition_variable drained;
    std::deque<std::string> lines;
    size_t bytes = 0;
    unsigned long long dropped = 0;
    bool writing = false;

    // writing belongs here because a line being written has already left the deque; without it
    // FinishDiagnostics could return before the last line was out.
    bool Idle() const { return lines.empty() && dropped == 0 && !writing; }

    void Add(std::string line) {
        {
            std::lock_guard lock(mutex);
            if (lines.size() == kQueuedLinesMost || bytes + line.size() > kQueuedBytesMost) {
                ++dropped;
                return;
            }
            bytes += line.size();
            lines.push_back(std::move(line));
        }
        queued.notify_one();
    }

    void Write() {
        std::unique_lock lock(mutex);
        for (;;) {
            queued.wait(lock, [this] { return !lines.empty() || dropped != 0; });
            std::string line;
            if (lines.empty()) {
                // Once the queue is written out, the count of what it could not hold.
                line = Line(Level::Warnings, "%llu diagnostics dropped", dropped);
                dropped = 0;
            } else {
                line = std::move(lines.front());
                lines.pop_front();
                bytes -= line.size();
            }
            writing = true;
            lock.unlock();
            WriteAll(line.data(), line.size());
            lock.lock();
            writing = false;
            if (Idle()) drained.notify_all();
        }
    }
};

std::atomic<LineQueue*> g_queue{nullptr};

}  // namespace

void ConfigureDiagnostics() {
    const char* value = std::getenv(kLevelVariable);
    if (value == nullptr) return;
    // value[1] is read only when value[0] is a digit, so an empty setting stays within the string
    // and falls through to the warning.
    if (value[0] >= '0' && value[0] <= '4' && value[1] == '\0') {
        g_level = value[0] - '0';
        return;
    }
    Diagnose(Level::Warnings, "%s is not a level from 0 to 4; the daemon writes warnings and errors", kLevelVariable);
}

bool DiagnosticsAt(Level level) {
    return g_level.load(std::memory_order_relaxed) >= static_cast<int32_t>(level);
}

void Diagnose(Level level, const char* format, ...) {
    if (!DiagnosticsAt(level)) return;
    std::va_list arguments;
    va_start(arguments, format);
    std::string line = FormatLine(level, format, arguments);
    va_end(arguments);
    if (LineQueue* queue = g_queue.load()) {
        queue->Add(std::move(line));
    } else {
        WriteAll(line.data(), line.size());
    }
}

void StartDiagnosticsWriter() {
    if (g_queue.load() != nullptr) return;
    auto* queue = new LineQueue;  // never freed: see LineQueue
    std::thread([queue] { queue->Write(); }).detach();
    // Published last, so that Diagnose meets a queue only once its thread has been started; until
    // then lines go out directly.
    g_queue = queue;
}

void FinishDiagnostics() {
    LineQueue* queue = g_queue.load();
    if (queue == nullptr) return;
    std::unique_lock lock(queue->mutex);
    queue->drained.wait_for(lock, kFinishBound, [queue] { return queue->Idle(); });
}

}  // namespace tallidord
