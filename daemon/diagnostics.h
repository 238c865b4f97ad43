// The daemon's lines on standard error, in the library's style:
// "[seconds.micros] tallidord LEVEL: text", at the level TALLIDOR_USB_DEBUG
// sets (0 to 4, as for the library). Unlike the library, whose lines would
// land in a host program's terminal, the daemon writes its warnings when the
// variable is unset: its standard error is its journal. Lines that end the
// daemon are written at every level.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallidord {

enum class Level : int32_t {
    Fatal = 0,        // the daemon cannot go on; written at every level
    Failures = 1,     // a client's call that failed (the protocol's step)
    Warnings = 2,     // a client refused or dropped, and why
    Information = 3,  // the socket, clients coming and going
    Trace = 4,
};

inline constexpr int32_t kDefaultLevel = static_cast<int32_t>(Level::Warnings);

// Reads TALLIDOR_USB_DEBUG once, at the start; a value that is not a level
// gives one line (without the value) and the default level.
void ConfigureDiagnostics();
bool DiagnosticsAt(Level level);

// Lines waiting for standard error once the writer runs; over either bound
// a line is dropped and counted, and the count is written ("N diagnostics
// dropped") once the queue is written out.
inline constexpr size_t kQueuedLinesMost = 256;
inline constexpr size_t kQueuedBytesMost = 64 * 1024;

// One line at `level`, from a printf format, cut at a fixed length, written
// in one write. Whatever is not printable ASCII is written escaped ("\x1B").
// No caller puts a client's bytes in a line. Until the writer runs the line
// is written at once; after, it is queued and the caller never waits.
[[gnu::format(printf, 2, 3)]] void Diagnose(Level level, const char* format, ...);

// From here on the lines are written by a thread of their own, so that a
// standard error nobody reads stalls neither the loop nor the workers.
void StartDiagnosticsWriter();
// At the end: waits a short bound for the queued lines to be written.
void FinishDiagnostics();

}  // namespace tallidord
