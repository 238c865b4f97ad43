#include "diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tallidord {
namespace {

constexpr char kLevelVariable[] = "TALLIDOR_USB_DEBUG";
constexpr size_t kLineRoom = 1024;

std::atomic<int32_t> g_level{kDefaultLevel};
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

void WriteAll(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

}  // namespace

void ConfigureDiagnostics() {
    const char* value = std::getenv(kLevelVariable);
    if (value == nullptr) return;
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
    char scratch[kLineRoom];
    std::va_list arguments;
    va_start(arguments, format);
    const int formatted = std::vsnprintf(scratch, sizeof scratch, format, arguments);
    va_end(arguments);

    char line[kLineRoom + 64];
    const auto micros = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_startedAt).count());
    size_t length = static_cast<size_t>(std::snprintf(
        line, sizeof line, "[%6llu.%06llu] tallidord %s: ", micros / 1000000, micros % 1000000, LevelName(level)));
    const size_t text = formatted > 0 ? std::min(static_cast<size_t>(formatted), sizeof scratch - 1) : 0;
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
    WriteAll(line, length);
}

}  // namespace tallidord
