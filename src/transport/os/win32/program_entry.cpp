// The entry point's notifications when the library's objects are linked into
// a program instead of a DLL (the internal test programs): no loader calls
// DllMain for a program, so its start and its end stand in for the process
// attach and detach. In a DLL this does nothing; the loader calls DllMain.
#include <windows.h>

#define TALLIDOR_USB_DECLARE_DLLMAIN
#include "tallidor_usb.h"

namespace {

bool LinkedIntoProgram() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&LinkedIntoProgram), &module);
    return module != nullptr && module == GetModuleHandleW(nullptr);
}

struct ProgramLifetime {
    const bool active = LinkedIntoProgram();
    ProgramLifetime() {
        if (active) DllMain(GetModuleHandleW(nullptr), DLL_PROCESS_ATTACH, nullptr);
    }
    ~ProgramLifetime() {
        if (active) DllMain(GetModuleHandleW(nullptr), DLL_PROCESS_DETACH, nullptr);
    }
};

const ProgramLifetime g_programLifetime;

}  // namespace
