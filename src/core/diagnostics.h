// The diagnostics: lines about what the library does, for its users, written
// to standard error or to the file TALLIDOR_USB_DEBUG_FILE names, at the
// level TALLIDOR_USB_DEBUG sets. Both are read once, at the first load; at
// level 0, the default, nothing is written and no file is opened. No line
// holds the EEPROM password, and only level 4's trace holds reports' bytes,
// with a report that carries a password masked.
//
// Writing takes no lock: each line goes out in one write of its own, so
// lines of several threads do not mix, and a child of fork or a late caller
// during the unload can write too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/system.h"

namespace td {

enum class DiagnosticLevel : int32_t {
    Off = 0,
    Failures = 1,     // one line for each exported call that fails: name, device, code and why
    Warnings = 2,     // a reader lost, a device the scan passed over, and why
    Information = 3,  // what scans found, connections, event mode, event threads
    Trace = 4,        // every report written and read, in hexadecimal
};

// Set once, at the first load, before any export can be called (the loader
// orders the load before every call); only read after that.
extern std::atomic<int32_t> g_diagnosticLevel;

// One relaxed load: all that the diagnostics cost a call while they are off.
inline bool DiagnosticsAt(DiagnosticLevel level) {
    return g_diagnosticLevel.load(std::memory_order_relaxed) >= static_cast<int32_t>(level);
}

// Reads the two variables and opens the file; only the first call of the
// process's load does anything. Runs at the load notification, on the loading
// thread (on Windows under the loader lock: it starts no thread and loads
// nothing). A value that is not a level gives one line on standard error and
// level 0; a file that cannot be opened gives one line there, and the lines
// go to standard error.
void ConfigureDiagnostics();

// One line at `level` (Warnings or Information), from a printf format.
// Whatever is not printable ASCII in it is written escaped ("\x1B").
[[gnu::format(printf, 2, 3)]] void Diagnose(DiagnosticLevel level, const char* format, ...);

// The same line, and after it the calling thread's last failed device I/O
// call (platform::LastIoFailure) with the system's error, when one is noted.
[[gnu::format(printf, 2, 3)]] void DiagnoseWithIoFailure(DiagnosticLevel level, const char* format, ...);

// Level 4: one report of a reader's, as it was written, read, or read and
// dropped before a command went out.
enum class TraceDirection { Out, In, Dropped };
void WriteTrace(int32_t deviceId, TraceDirection direction, const uint8_t* report, size_t length);
inline void TraceReport(int32_t deviceId, TraceDirection direction, const uint8_t* report, size_t length) {
    if (DiagnosticsAt(DiagnosticLevel::Trace)) WriteTrace(deviceId, direction, report, length);
}

// While one lives, the trace shows the reports the calling thread writes
// masked, their report ID alone in the clear: around the sending of a
// password.
class MaskedReports {
  public:
    MaskedReports();
    ~MaskedReports();
    MaskedReports(const MaskedReports&) = delete;
    MaskedReports& operator=(const MaskedReports&) = delete;
};

// Why the calling thread's exported call fails where no device I/O call
// says it: a fixed text, noted by the core at the step that fails.
void NoteFailureReason(const char* reason);

// The guard's part (api/export_guard.h), while the diagnostics are on. An
// ExportNotes starts its call with nothing noted and, at its end, gives back
// the notes of the call it runs inside of (a call from a monitor callback).
class ExportNotes {
  public:
    ExportNotes() noexcept;
    ~ExportNotes();
    ExportNotes(const ExportNotes&) = delete;
    ExportNotes& operator=(const ExportNotes&) = delete;

  private:
    platform::IoFailure outerIoFailure_;
    const char* outerReason_;
};

// The one line of an exported call that failed (a negative result): its
// name, the device ID it was given, the code's name and message, and why.
void DiagnoseFailedExport(const char* name, std::optional<int32_t> deviceId, int32_t code) noexcept;

}  // namespace td
