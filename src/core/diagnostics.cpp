// The diagnostics: the settings read at load, the lines and their output.
#include "core/diagnostics.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/error_model.h"
#include "core/registry.h"
#include "platform/device_io.h"
#include "support/no_throw.h"

namespace td {

std::atomic<int32_t> g_diagnosticLevel{0};

namespace {

constexpr char kLevelVariable[] = "TALLIDOR_USB_DEBUG";
constexpr char kFileVariable[] = "TALLIDOR_USB_DEBUG_FILE";
constexpr size_t kMaxLevelBytes = 8;
constexpr size_t kMaxPathBytes = 4095;

// Written once, by the first load, before the level is set.
platform::DiagnosticOutput g_output;
// Zero point of the times that open each line.
std::chrono::steady_clock::time_point g_loadedAt;
std::atomic<bool> g_configured{false};

// Only the pointer is kept, so the text it points to must outlive the call that noted it.
thread_local const char* t_failureReason = nullptr;
// A count and not a flag: with one MaskedReports inside another, the end of the inner one leaves
// 1, and the masking goes on until the outer one ends.
thread_local int t_maskedReports = 0;

const char* LevelName(DiagnosticLevel level) {
    switch (level) {
        case DiagnosticLevel::Failures:
            return "error";
        case DiagnosticLevel::Warnings:
            return "warning";
        case DiagnosticLevel::Information:
            return "info";
        default:
            return "trace";
    }
}

const char* CallName(platform::IoCall call) {
    switch (call) {
        case platform::IoCall::Enumeration:
            return "listing of the HID devices";
        case platform::IoCall::Open:
            return "open";
        case platform::IoCall::Write:
            return "write of an output report";
        case platform::IoCall::Read:
            return "read of an input report";
        default:
            return "a device call";
    }
}

// One line, built in place and cut where it would grow too long; a trace
// line holds the longest report in hexadecimal.
class Line {
  public:
    // Starts the line with the time since the load and the level's name: 1234567 microseconds
    // split into 1 and 234567, printed as "[     1.234567]".
    explicit Line(DiagnosticLevel level) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_loadedAt);
        const auto micros = static_cast<unsigned long long>(elapsed.count());
        Append("[%6llu.%06llu] TallidorUSB %s: ", micros / 1000000, micros % 1000000, LevelName(level));
    }

    // The attribute counts the implicit object as argument 1, so the format is 2 and its values
    // start at 3.
    [[gnu::format(printf, 2, 3)]] void Append(const char* format, ...) {
        std::va_list arguments;
        va_start(arguments, format);
        AppendFormatted(format, arguments);
        va_end(arguments);
    }

    // Formats into a scratch buffer and copies it escaped: paths, serial
    // numbers and the system's texts come from outside the library.
    void AppendFormatted(const char* format, std::va_list arguments) {
        char scratch[512];
        const int length = std::vsnprintf(scratch, sizeof scratch, format, arguments);
        // Zero is an empty text and a negative result a formatting error; neither adds anything to
        // the line.
        if (length <= 0) return;
        // vsnprintf returns the length the whole text needed, not what it stored. A text of 600
        // characters returns 600 while scratch holds 511 and the terminator, so the copy stops at
        // 511.
        const size_t formatted = std::min(static_cast<size_t>(length), sizeof scratch - 1);
        for (size_t i = 0; i < formatted; ++i) AppendEscaped(static_cast<unsigned char>(scratch[i]));
    }

    // Builds "call of subject: detail, system text", leaving out the parts that are not noted. The
    // comma appears only between a detail and a system error, and "failed" stands in when there is
    // neither.
    void AppendIoFailure(const platform::IoFailure& failure) {
        Append("%s", CallName(failure.call));
        if (failure.subject[0] != '\0') Append(" of %s", failure.subject);
        Append(": ");
        if (failure.detail != nullptr) Append("%s", failure.detail);
        if (failure.detail != nullptr && failure.systemError != 0) Append(", ");
        if (failure.systemError != 0) Append("%s", platform::SystemErrorText(failure.systemError).c_str());
        if (failure.detail == nullptr && failure.systemError == 0) Append("failed");
    }

    void AppendHexByte(uint8_t byte, bool masked) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        // A byte takes three characters, the space and two digits, and is left out whole when they
        // do not fit, so a cut line never ends in half a byte.
        if (length_ + 3 > kRoom) return;
        text_[length_++] = ' ';
        // The high four bits come first: 0xA7 gives "A7". A masked byte gives "**", which still
        // shows how many bytes the report had.
        text_[length_++] = masked ? '*' : kDigits[byte >> 4];
        text_[length_++] = masked ? '*' : kDigits[byte & 0x0F];
    }

    // Call it once per line: text_ has a single place beyond kRoom, and the newline takes it when
    // the line is full.
    void Write() {
        text_[length_++] = '\n';  // kRoom leaves space for it
        platform::WriteDiagnosticLine(g_output, text_, length_);
    }

  private:
    // Bytes 0x20 to 0x7E are copied as they are, the others become four characters: a newline
    // inside a path turns into "\x0A" and cannot begin a line of its own.
    void AppendEscaped(unsigned char c) {
        if (c >= 0x20 && c < 0x7F) {
            if (length_ < kRoom) text_[length_++] = static_cast<char>(c);
            return;
        }
        if (length_ + 4 > kRoom) return;
        // Size 5 is the four characters and snprintf's terminator. With length_ at kRoom - 4 the
        // terminator lands on text_[kRoom], the place kept for the newline, and is overwritten
        // later.
        std::snprintf(text_ + length_, 5, "\\x%02X", c);
        length_ += 4;
    }

    // Three characters for each byte of the longest report, and 256 for the time, the level and
    // the words before them.
    static constexpr size_t kRoom = 3 * platform::kMaxReportLength + 256;
    char text_[kRoom + 1];
    size_t length_ = 0;
};

// The level TALLIDOR_USB_DEBUG sets; a value that is not one of "0" to "4"
// is reported without being repeated, and gives 0.
int32_t LevelFromEnvironment() {
    std::string value;
    const platform::EnvironmentValue read = platform::ReadEnvironment(kLevelVariable, kMaxLevelBytes, value);
    if (read == platform::EnvironmentValue::Unset) return 0;
    // Exactly one character is accepted, so "3" gives 3 while "03" and "5" are reported.
    if (read == platform::EnvironmentValue::Set && value.size() == 1 && value[0] >= '0' && value[0] <= '4') {
        return value[0] - '0';
    }
    // Built directly, because Diagnose would drop it: the level is still 0 while the settings are
    // being read.
    Line line(DiagnosticLevel::Failures);
    line.Append("%s is not a level from 0 to 4; the diagnostics stay off", kLevelVariable);
    line.Write();
    return 0;
}

// Standard error, unless TALLIDOR_USB_DEBUG_FILE names a file that opens.
void OpenOutput() {
    std::string path;
    const platform::EnvironmentValue read = platform::ReadEnvironment(kFileVariable, kMaxPathBytes, path);
    if (read == platform::EnvironmentValue::Unset) return;
    // Stays 0 when the file is refused without a system error, which is how the last branch below
    // is told from the one before it.
    int32_t systemError = 0;
    if (read == platform::EnvironmentValue::Set && platform::OpenDiagnosticFile(path, g_output, systemError)) return;
    Line line(DiagnosticLevel::Failures);
    if (read == platform::EnvironmentValue::Unusable) {
        line.Append("%s is longer than %u bytes or not text", kFileVariable, static_cast<unsigned>(kMaxPathBytes));
    } else if (systemError != 0) {
        line.Append("%s cannot be opened: %s", kFileVariable, platform::SystemErrorText(systemError).c_str());
    } else {
        line.Append("%s names a file of another user's", kFileVariable);
    }
    line.Append("; the lines go to standard error");
    line.Write();
}

void WriteLine(DiagnosticLevel level, bool withIoFailure, const char* format, std::va_list arguments) {
    // The message comes first and the noted I/O failure after it; when none is noted, the line
    // ends with the message, even if the caller asked for one.
    Line line(level);
    line.AppendFormatted(format, arguments);
    const platform::IoFailure failure = platform::LastIoFailure();
    if (withIoFailure && failure.call != platform::IoCall::None) {
        line.Append("; failed: ");
        line.AppendIoFailure(failure);
    }
    line.Write();
}

// A time-out without a failed call, on a reader whose debug mode is on: the
// debug mode held the command back.
bool HeldBackByDebugMode(std::optional<int32_t> deviceId, int32_t code) {
    if (code != TD_ERR_TIMEOUT || !deviceId) return false;
    // The lookup runs inside the wrapper because the caller is already reporting a failure; false
    // is the answer if it throws, and also when the ID has no record.
    return CallWithoutThrowing<bool>(false, [&] {
        const auto record = LookupRecord(*deviceId);
        return record && record->debugMode.load() != 0;
    });
}

}  // namespace

void ConfigureDiagnostics() {
    // exchange returns the earlier value, so exactly one caller sees false and goes on, even if
    // two arrive together.
    if (g_configured.exchange(true)) return;
    // Set before the variables are read, since a line about a bad value already prints the time
    // elapsed from here.
    g_loadedAt = std::chrono::steady_clock::now();
    const int32_t level = LevelFromEnvironment();
    if (level == 0) return;
    OpenOutput();
    // Stored last: a level above 0 lets Diagnose write to g_output, which must have been settled
    // by then.
    g_diagnosticLevel.store(level, std::memory_order_relaxed);
}

void Diagnose(DiagnosticLevel level, const char* format, ...) {
    if (!DiagnosticsAt(level)) return;
    std::va_list arguments;
    va_start(arguments, format);
    WriteLine(level, false, format, arguments);
    va_end(arguments);
}

void DiagnoseWithIoFailure(DiagnosticLevel level, const char* format, ...) {
    if (!DiagnosticsAt(level)) return;
    std::va_list arguments;
    va_start(arguments, format);
    WriteLine(level, true, format, arguments);
    va_end(arguments);
}

void WriteTrace(int32_t deviceId, TraceDirection direction, const uint8_t* report, size_t length) {
    // Only what this thread writes is masked; reports read meanwhile are shown in full.
    const bool masked = direction == TraceDirection::Out && t_maskedReports > 0;
    const char* const way = direction == TraceDirection::Out  ? "out"
                            : direction == TraceDirection::In ? "in"
                                                              : "in, dropped";
    Line line(DiagnosticLevel::Trace);
    line.Append("device %d: %s, %u bytes%s:", static_cast<int>(deviceId), way, static_cast<unsigned>(length),
                masked ? " (masked: it carries a password)" : "");
    // The line states the report's full length, but at most kMaxReportLength bytes are shown, the
    // number kRoom is sized for.
    const size_t shown = std::min(length, platform::kMaxReportLength);
    // Index 0, the report ID, stays readable: a masked report of 00 41 42 is shown as " 00 ** **".
    for (size_t i = 0; i < shown; ++i) line.AppendHexByte(report[i], masked && i > 0);
    line.Write();
}

MaskedReports::MaskedReports() {
    ++t_maskedReports;
}

MaskedReports::~MaskedReports() {
    --t_maskedReports;
}

void NoteFailureReason(const char* reason) {
    t_failureReason = reason;
}

// The initializers save the outer call's notes before the body clears them, so a failure noted
// earlier is not blamed on this call.
ExportNotes::ExportNotes() noexcept : outerIoFailure_(platform::LastIoFailure()), outerReason_(t_failureReason) {
    platform::SetIoFailure({});
    t_failureReason = nullptr;
}

// Puts the outer notes back, so that a nested call's failure does not show up as the reason for
// the call around it.
ExportNotes::~ExportNotes() {
    platform::SetIoFailure(outerIoFailure_);
    t_failureReason = outerReason_;
}

void DiagnoseFailedExport(const char* name, std::optional<int32_t> deviceId, int32_t code) noexcept {
    // The system's error text comes as a std::string, which may throw when memory runs out; the
    // wrapper keeps that from leaving a noexcept function.
    CallWithoutThrowing([&] {
        Line line(DiagnosticLevel::Failures);
        line.Append("%s: ", name);
        if (deviceId) line.Append("device %d: ", static_cast<int>(*deviceId));
        // Either lookup may give null for a code, and null must not reach "%s", hence the
        // substitutes below.
        const char* const codeName = ErrorName(code);
        const char* const message = ErrorMessage(code);
        line.Append("%s (%d) %s", codeName != nullptr ? codeName : "a code without a name", static_cast<int>(code),
                    message != nullptr ? message : "");
        const platform::IoFailure failure = platform::LastIoFailure();
        // A noted reason wins. The debug mode is offered only when there is neither a reason nor a
        // failed device call, and the record is looked up only then. A failed device call is added
        // in either case, after the reason if there is one.
        if (t_failureReason != nullptr) {
            line.Append("; %s", t_failureReason);
        } else if (failure.call == platform::IoCall::None && HeldBackByDebugMode(deviceId, code)) {
            line.Append("; the reader's debug mode is on (tdUSBSetDebugMode)");
        }
        if (failure.call != platform::IoCall::None) {
            line.Append("; failed: ");
            line.AppendIoFailure(failure);
        }
        line.Write();
    });
}

}  // namespace td
