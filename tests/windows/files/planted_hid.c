/* A hid.dll as another user would plant it beside a program: when anything
 * loads it, its entry point leaves the file PLANTED_MARKER ("planted-hid-ran"
 * unless the build names another) beside it. It exports the HID class
 * library functions by name, as stubs that fail, so a static import of them
 * would bind to it. Built under another name, it stands for any planted DLL. */
#include <windows.h>

#include <string.h>

#ifndef PLANTED_MARKER
#define PLANTED_MARKER "planted-hid-ran"
#endif

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
    char* name = length > 0 && length < MAX_PATH ? strrchr(path, '\\') : NULL;
    if (name == NULL || (size_t)(name - path) + sizeof "\\" PLANTED_MARKER > MAX_PATH) return TRUE;
    strcpy(name, "\\" PLANTED_MARKER);
    const HANDLE marker = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    return TRUE;
}

__declspec(dllexport) void WINAPI HidD_GetHidGuid(GUID* guid) {
    ZeroMemory(guid, sizeof *guid);
}
__declspec(dllexport) BOOLEAN WINAPI HidD_GetAttributes(HANDLE device, void* attributes) {
    (void)device, (void)attributes;
    return FALSE;
}
__declspec(dllexport) BOOLEAN WINAPI HidD_GetProductString(HANDLE device, void* buffer, ULONG length) {
    (void)device, (void)buffer, (void)length;
    return FALSE;
}
__declspec(dllexport) BOOLEAN WINAPI HidD_GetPreparsedData(HANDLE device, void** data) {
    (void)device, (void)data;
    return FALSE;
}
__declspec(dllexport) BOOLEAN WINAPI HidD_FreePreparsedData(void* data) {
    (void)data;
    return FALSE;
}
__declspec(dllexport) LONG WINAPI HidP_GetCaps(void* data, void* caps) {
    (void)data, (void)caps;
    return 0;
}
