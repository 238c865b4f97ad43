// Windows system services of the platform layer that other parts of the
// layer and tests reach directly.
#pragma once

#include <windows.h>

#include <string>

namespace td::platform {

// The name of the file mapping that holds the shared block of the library
// file at `modulePath`: one name per file (volume and file index), whatever
// path the file was loaded by. Empty when the file cannot be examined.
std::string SharedBlockName(const std::wstring& modulePath);

// Loads a DLL of the system's from the system directory only, never from
// the program's folder or the search path, so a DLL of that name planted
// there is never run. Null when it cannot be had. It stays loaded.
HMODULE LoadSystemLibrary(const wchar_t* name);

// A function of a loaded DLL as the type the caller gives; null when the DLL
// lacks it.
template <typename Function>
Function BindFunction(HMODULE module, const char* name) {
    // Through a generic function type: FARPROC names no real signature.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace td::platform
