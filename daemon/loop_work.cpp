#include "loop_work.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "listening_socket.h"

namespace tallidord {

LoopPost::LoopPost() : eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (eventFd_ < 0) throw StartError(std::string("cannot make an eventfd: ") + std::strerror(errno));
}

LoopPost::~LoopPost() {
    ::close(eventFd_);
}

void LoopPost::Post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    const uint64_t one = 1;
    // A full counter still wakes the loop: nothing is lost by a failed add.
    [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof one);
}

void LoopPost::RunPosted() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(eventFd_, &count, sizeof count);
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(mutex_);
        work.swap(posted_);
    }
    for (auto& item : work) item();
}

ReaderWorker::ReaderWorker() : thread_([this] { Run(); }) {}

ReaderWorker::~ReaderWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ReaderWorker::Submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ReaderWorker::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace tallidord
