/*
 * Gives the loop its wake-ups as Linux descriptors that turn readable: an eventfd for signals, a
 * timerfd for periods. They stay readable until Clear reads them, so a skipped Clear would wake
 * the loop again at once.
 */
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "loop_wake.h"
#include "start_error.h"

namespace tallidord {

LoopSignal::LoopSignal() : waitable_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (waitable_ < 0) throw StartError(std::string("cannot make an eventfd: ") + std::strerror(errno));
}

LoopSignal::~LoopSignal() {
    ::close(waitable_);
}

void LoopSignal::Raise() {
    const uint64_t one = 1;
    // A full counter still wakes the loop: nothing is lost by a failed add.
    [[maybe_unused]] const ssize_t written = ::write(waitable_, &one, sizeof one);
}

void LoopSignal::Clear() {
    uint64_t count = 0;
    // One read takes the whole count back to zero; with nothing raised it fails at once, as the
    // descriptor does not block.
    [[maybe_unused]] const ssize_t got = ::read(waitable_, &count, sizeof count);
}

LoopTimer::LoopTimer() : waitable_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (waitable_ < 0) throw StartError(std::string("cannot make a timerfd: ") + std::strerror(errno));
}

LoopTimer::~LoopTimer() {
    ::close(waitable_);
}

void LoopTimer::Start(int periodMs) {
    itimerspec interval{};
    interval.it_interval.tv_sec = periodMs / 1000;
    // 1500 ms becomes 1 s and 500000000 ns; tv_nsec must stay below one second.
    interval.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000;
    // The first tick comes after one full period. A zero it_value would disarm the timer, so a
    // period of 0 acts like Stop.
    interval.it_value = interval.it_interval;
    ::timerfd_settime(waitable_, 0, &interval, nullptr);
}

void LoopTimer::Stop() {
    const itimerspec off{};
    ::timerfd_settime(waitable_, 0, &off, nullptr);
}

void LoopTimer::Clear() {
    uint64_t ticks = 0;
    [[maybe_unused]] const ssize_t got = ::read(waitable_, &ticks, sizeof ticks);
}

}  // namespace tallidord
