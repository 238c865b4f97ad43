/* A hid.dll as another user would plant it beside a program: when anything
 * loads it, its entry point leaves the file "planted-hid-ran" beside it. It
 * exports the HID class library functions by name, as stubs that fail, so
 * a static import of them would bind to it. */
#include <windows.h>

#include <string.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
    char* name = length > 0 && length < MAX_PATH ? strrchr(path, '\\') : NULL;
    if (name == NULL || (size_t)(name - path) + sizeof "\\planted-hid-ran" > MAX_PATH) return TRUE;
    strcpy(name, "\\planted-hid-ran");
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
