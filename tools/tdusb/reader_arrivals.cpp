#include "reader_arrivals.h"

#include <cstring>

#if !defined(_WIN32)
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tdusb {
namespace {

constexpr auto kScanInterval = std::chrono::seconds(1);

#if !defined(_WIN32)
constexpr const char* kNodePrefix = "hidraw";
// The reads one call makes at most; the rest wait for the next call, so a
// folder that never falls quiet cannot hold it.
constexpr int kMostReads = 64;

// Takes the waiting events; true when one names a hidraw node, or some were
// lost.
bool HidrawNodesChanged(int watch) {
    bool changed = false;
    for (int reads = 0; reads < kMostReads; ++reads) {
        alignas(inotify_event) char buffer[4096];
        const ssize_t got = read(watch, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const bool named = event->len > 0 && std::strncmp(event->name, kNodePrefix, std::strlen(kNodePrefix)) == 0;
            if (named || (event->mask & IN_Q_OVERFLOW) != 0) changed = true;
            at += sizeof(inotify_event) + event->len;
        }
    }
    return changed;
}
#endif

}  // namespace

#if defined(_WIN32)
ReaderArrivals::ReaderArrivals(const std::string&) : nextTime_(std::chrono::steady_clock::now() + kScanInterval) {}

ReaderArrivals::~ReaderArrivals() = default;
#else
ReaderArrivals::ReaderArrivals(const std::string& deviceFolder)
    : nextTime_(std::chrono::steady_clock::now() + kScanInterval) {
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && inotify_add_watch(watch_, deviceFolder.c_str(),
                                         IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
        close(watch_);
        watch_ = -1;
    }
}

ReaderArrivals::~ReaderArrivals() {
    if (watch_ >= 0) close(watch_);
}
#endif

bool ReaderArrivals::Changed() {
#if !defined(_WIN32)
    if (watch_ >= 0) return HidrawNodesChanged(watch_);
#endif
    const auto now = std::chrono::steady_clock::now();
    if (now < nextTime_) return false;
    nextTime_ = now + kScanInterval;
    return true;
}

}  // namespace tdusb
