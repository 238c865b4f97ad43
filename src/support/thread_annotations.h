// Clang's thread-safety annotations, and the mutex and locks they can see.
// The standard library's own mutexes carry no annotations, so the fields the
// core guards are guarded by these. Other compilers see plain std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TD_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TD_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace td {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    // For condition variables, through UniqueLock::native() only.
    std::mutex& native() { return mutex_; }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

// Holds a Mutex for its scope, and lets a condition variable wait on it (the
// wait lets go and takes it again before it returns, so to the analysis it
// stays held).
class SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace td
