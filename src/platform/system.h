// The platform layer's system services: the library file, the block the
// processes share, the process's lifecycle, the library's own threads, and
// what the diagnostics need of the system. One implementation per operating
// system (system/posix/, system/win32/); the failure note is shared by both
// (system/io_failure.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace td::platform {

// The library file: its full path and the version text of its version
// resource ("" when it has none).
std::string ModulePath();
std::string ModuleVersionText();

// The block shared by every process that has this library file loaded,
// zero-filled when the first of them maps it. `first` tells whether this
// process is that first one. Returns null when it cannot be had.
void* MapSharedBlock(size_t size, bool& first);
void UnmapSharedBlock(void* block, size_t size);

// Called first at the process attach, with the module the entry point got.
// Windows switches off the per-thread notifications of the library.
void ProcessAttaching(const void* module);

// Has `childStarts` called in the child of every later fork of the process
// (the child's only thread, before fork returns there), after the shared
// block's own adjustments. Windows has no fork: nothing is ever called.
void OnForkedChild(void (*childStarts)());

// The library's own threads (event threads): none of them may run the
// library's code once the library is unloaded. Where the unload can wait for
// them, it stops them, and these three do nothing (HoldLibrary gives false).
// Where it cannot (Windows, whose unload runs under the loader lock), each
// thread holds the library loaded while it runs: HoldLibrary, called before
// the thread starts, takes the hold and gives true; ReleaseLibrary gives it
// back when the thread could not be started; and the thread's last act is
// ExitThreadReleasingLibrary, which gives it back and ends the thread without
// returning into the library.
bool HoldLibrary();
void ReleaseLibrary();
void ExitThreadReleasingLibrary();

// ---- Diagnostics ------------------------------------------------------------

// An environment variable, read once at the first load on the loading thread
// (on Windows under the loader lock: nothing is loaded and no thread started).
// Unset or empty, and any variable in a privileged process (setuid or setgid,
// where Linux's secure_getenv gives none): Unset. A value longer than
// `maxBytes` (UTF-8), or on Windows one that is not valid UTF-16, is not
// kept: Unusable.
enum class EnvironmentValue { Unset, Set, Unusable };
EnvironmentValue ReadEnvironment(const char* name, size_t maxBytes, std::string& value);

// Where diagnostic lines go: standard error, or a file of the user's.
struct DiagnosticOutput {
    intptr_t file = -1;  // a descriptor, or a HANDLE on Windows; -1: standard error
};

// Opens the file at `path` for appending, creating it readable and writable
// by its owner alone (0600; on Windows a DACL of the user's), shared for
// reading only (Windows). POSIX: never through a symbolic link at the end of
// the path, never waiting (a FIFO nobody reads is refused), and a regular
// file of another user's is refused. false with the system's error number in
// `systemError` (0: refused for its owner). Called where ReadEnvironment is.
bool OpenDiagnosticFile(const std::string& path, DiagnosticOutput& output, int32_t& systemError);

// Writes one line whole, in one write where the system allows, unbuffered; a
// line that cannot be written is lost. Any thread, no lock, also in a child
// of fork and during the unload.
void WriteDiagnosticLine(DiagnosticOutput output, const char* text, size_t length);

// The system's text of an error number (errno, or GetLastError on Windows),
// bounded and in plain ASCII: "Permission denied (errno 13)", "Windows error
// 5". Any thread.
std::string SystemErrorText(int32_t error);

// The last device I/O call that failed on the calling thread, for the
// diagnostics. The device I/O layers (sim/, hidraw/, win32/) note it where a
// call fails, a time-out included; a call that succeeds leaves it as it is,
// and the absence of a waiting report is no failure. Thread-local: every
// thread has its own, so any thread may note and read without a lock.
enum class IoCall : uint8_t { None, Enumeration, Open, Write, Read };
struct IoFailure {
    IoCall call = IoCall::None;    // None: nothing noted
    int32_t systemError = 0;       // errno, or GetLastError on Windows; 0: none
    const char* detail = nullptr;  // a fixed text where the system gives no error ("timed out"), or null
    char subject[192] = {};        // the path an open was given, cut to fit; empty for the other calls
};
void NoteIoFailure(IoCall call, int32_t systemError, const char* detail = nullptr, std::string_view subject = {});
IoFailure LastIoFailure();
void SetIoFailure(const IoFailure& failure);  // SetIoFailure({}) forgets it

#if defined(_WIN32)
// The program's module when the library's code is linked into a program (the
// internal test programs) instead of being loaded as a DLL; null in a DLL.
// No loader notifies a program's code, so the entry point is called for it.
const void* ProgramModule();
#endif

}  // namespace td::platform
