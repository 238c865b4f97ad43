// The link's event sinks for the tests: what each saw, in order, on which
// thread, with a wait for what is still to come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_link.h"

// Turns the link's callbacks into lines of text in one list, so a test can check order across
// kinds of event. The callbacks made by Events() and the test's own code share the fields under
// `mutex`, and a change is followed by a notify so that WaitFor looks again. The callbacks hold
// `this`, so the object must outlive whatever may still call them.
struct Sinks {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    // Runs in step with `seen`: entry i is the thread that noted seen[i]. A loss adds to neither
    // list.
    std::vector<std::thread::id> threads;
    int lost = 0;

    void Note(std::string what) {
        {
            const std::lock_guard lock(mutex);
            seen.push_back(std::move(what));
            threads.push_back(std::this_thread::get_id());
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        changed.notify_all();
    }

    td::client::LinkEvents Events() {
        td::client::LinkEvents events;
        events.keyEvent = [this](const td::wire::KeyEvent& event) {
            Note("key " + std::to_string(event.readerKey) + " #" + std::to_string(event.sequence) + " " +
                 event.identity.id);
        };
        events.watchEnded = [this](const td::wire::WatchEnded& ended) {
            Note("watch ended " + std::to_string(ended.readerKey) + " why " +
                 std::to_string(static_cast<int>(ended.reason)));
        };
        events.readerGone = [this](const td::wire::ReaderGone& gone) {
            Note("gone " + std::to_string(gone.readerKey));
        };
        events.watchReport = [this](const td::wire::MonitorReport& report) {
            Note("report " + std::to_string(report.sent) + " of " + std::to_string(report.report.size()));
        };
        events.lost = [this] {
            {
                const std::lock_guard lock(mutex);
                ++lost;
            }
            changed.notify_all();
        };
        return events;
    }

    // False when `done` is still not true after a generous bound.
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        // `done` runs with the mutex held: it may read the fields directly, but must not call
        // Lost(), which would lock the same mutex again.
        return changed.wait_for(lock, std::chrono::seconds(30), done);
    }
    int Lost() {
        const std::lock_guard lock(mutex);
        return lost;
    }
};
