// The platform layer's system services: the library file, the block the
// processes share, the process's lifecycle and the library's own threads.
// One implementation per operating system (system/posix/, system/win32/).
#pragma once

#include <cstddef>
#include <string>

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

#if defined(_WIN32)
// The program's module when the library's code is linked into a program (the
// internal test programs) instead of being loaded as a DLL; null in a DLL.
// No loader notifies a program's code, so the entry point is called for it.
const void* ProgramModule();
#endif

}  // namespace td::platform
