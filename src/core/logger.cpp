// The diagnostic log and the per-reader debug mode.
#include "core/logger.h"

#include "core/registry.h"
#include "support/immortal.h"

#ifdef _WIN32
#include <share.h>
#endif

namespace td {

Logger& Logger::instance() {
    return Immortal<Logger>();  // never destroyed: lines may come during teardown
}

bool Logger::attach(std::FILE* stream) {
    if (stream == nullptr) return false;  // never a sink without a stream
    std::lock_guard lock(mutex_);
    return sinks_.emplace(1, LogSink{stream, true}).second;
}

void Logger::write(int32_t level, const char* format, std::va_list arguments) {
    if (!enabled_.load()) return;
    std::lock_guard lock(mutex_);
    const auto sink = sinks_.find(level);
    if (sink == sinks_.end() || !sink->second.enabled) return;
    std::vfprintf(sink->second.stream, format, arguments);
    std::fflush(sink->second.stream);
}

void Logger::setEnabled(bool enabled) {
    enabled_.store(enabled);
}

bool Logger::enabled() const {
    return enabled_.load();
}

void LogMessage(int32_t level, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    Logger::instance().write(level, format, arguments);
    va_end(arguments);
}

void AttachLogFileIfEnabled() {
    if (!Logger::instance().enabled()) return;
    static std::FILE* logFile = nullptr;  // opened at most once, kept until the process ends
    if (logFile == nullptr) {
#ifdef _WIN32
        logFile = _fsopen("tdDLL.log", "at", _SH_DENYWR);
#else
        logFile = std::fopen("tdDLL.log", "a");
#endif
    }
    Logger::instance().attach(logFile);
}

}  // namespace td
