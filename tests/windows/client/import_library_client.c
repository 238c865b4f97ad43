/* A C host linked with TallidorUSB's import library through the header's
 * __stdcall declarations: every call below must bind to the DLL's export of
 * that name, the decorated path function and the shared ordinals included.
 * Exits with 0 when every check holds. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "tallidor_usb.h"

static int failures = 0;

static void check(int holds, const char* what) {
    if (!holds) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    char text[MAX_PATH];
    char expected[MAX_PATH];
    HMODULE dll = GetModuleHandleA("TallidorUSB.dll");
    check(dll != NULL, "the program imports TallidorUSB.dll");

    check(tdUSBGetLibraryVersion(text, sizeof text) == TD_OK && strcmp(text, "2.3.7") == 0, "library version");
    GetModuleFileNameA(dll, expected, sizeof expected);
    check(tdUSBGetLibraryPath(text, sizeof text) == TD_OK && strcmp(text, expected) == 0, "library path");
    check(tdUSBGetLibraryPath(text, 0) == TD_ERR_NULL_POINTER, "path with size 0");

    check(tdUSBGetErrorString(TD_ERR_DEVICE_NOT_FOUND, text, 100) == TD_OK && strcmp(text, "Device not found") == 0,
          "error string");
    check(tdUSBSetSerialisation(0) == TD_ERR_NOT_IMPLEMENTED, "ordinal 80");
    check(tdUSBResetSerialisation(0) == TD_ERR_NOT_IMPLEMENTED, "ordinal 81");
    check(tdUSBGetLastError() == TD_ERR_NOT_IMPLEMENTED, "last error");
    check(tdUSBScanDevices() == TD_OK && tdUSBGetNumberOfDevices() == 0, "no reader attached");
    check(tdUSBDLLMain(dll, DLL_THREAD_ATTACH, NULL) == 1, "the entry point under its second name");
    check(GetProcAddress(dll, "tdUSBDLLMain") == GetProcAddress(dll, "DllMain"), "ordinals 1 and 2");

    if (failures == 0) printf("all import-library checks passed\n");
    return failures == 0 ? 0 : 1;
}
