// The diagnostic log. The entry point switches it off at every load and
// unload notification, so as shipped it writes nothing; the rest is what runs
// once it is enabled.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>

namespace td {

struct LogSink {
    std::FILE* stream = nullptr;  // not owned
    bool enabled = true;
};

class Logger {
  public:
    static Logger& instance();

    bool attach(std::FILE* stream);  // the sink of level 1; false when there is one
    void write(int32_t level, const char* format, std::va_list arguments);
    void setEnabled(bool enabled);
    bool enabled() const;

  private:
    template <typename T>
    friend T& Immortal();
    Logger() = default;
    // Switched without the mutex: the entry point switches it off in a child
    // of fork too, where a thread of the parent's may have held the mutex.
    std::atomic<bool> enabled_{true};
    std::mutex mutex_;  // guards the sinks and their writes
    std::map<int32_t, LogSink> sinks_;
};

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void LogMessage(int32_t level, const char* format, ...);

// The log-file step of every entry-point notification: opens "tdDLL.log"
// and attaches it, only while the logger is enabled.
void AttachLogFileIfEnabled();

}  // namespace td
