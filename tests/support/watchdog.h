// A guard against hangs: a test whose body deadlocks fails at once instead of
// holding up the whole suite until ctest's time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

// Runs `body` on a thread of its own. When it has not finished within
// `limit` (generous: this is no speed check), the test fails and the process
// ends, since a deadlocked thread can be neither joined nor left behind.
inline void WithinWatchdog(const std::function<void()>& body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::packaged_task<void()> task(body);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "hung: not finished within " << limit.count() << " s (a deadlock)";
        std::fflush(nullptr);
        std::_Exit(3);
    }
    runner.join();
    done.get();
}
