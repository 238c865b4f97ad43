/* list_readers: a host program that loads TallidorUSB.dll at run time, as an
 * application that does not link the import library would, and prints the
 * library's version and path and the readers attached.
 *
 *   list_readers [path of the DLL]     (default: TallidorUSB.dll)
 *
 * Functions are resolved by name, and tdUSBGetNumberOfDevices by its
 * ordinal, 10. The 32-bit DLL exports the path function under its decorated
 * name; the 64-bit DLL under its plain name, as every other. */
#include <stdio.h>
#include <windows.h>

#include "tallidor_usb.h"

typedef int32_t(TD_CALL* TextFunction)(char* buffer, int32_t size);
typedef int32_t(TD_CALL* CountFunction)(void);
typedef int32_t(TD_CALL* EntryFunction)(DeviceListEntry* entry, int32_t index);
typedef int32_t(TD_CALL* ErrorTextFunction)(int32_t code, char* text, int32_t size);

enum { kOrdinalGetNumberOfDevices = 10 };

#if defined(_WIN64)
static const char kPathExport[] = "tdUSBGetLibraryPath";
#else
static const char kPathExport[] = "_tdUSBGetLibraryPath@8";
#endif

/* GetProcAddress's generic result as a function of no particular type. */
static void (*Resolve(HMODULE dll, const char* name))(void) {
    return (void (*)(void))GetProcAddress(dll, name);
}

int main(int argc, char** argv) {
    const char* library = argc > 1 ? argv[1] : "TallidorUSB.dll";
    HMODULE dll = LoadLibraryA(library);
    if (dll == NULL) {
        fprintf(stderr, "list_readers: cannot load %s (system error %lu)\n", library, GetLastError());
        return 1;
    }

    TextFunction getVersion = (TextFunction)Resolve(dll, "tdUSBGetLibraryVersion");
    TextFunction getPath = (TextFunction)Resolve(dll, kPathExport);
    CountFunction scan = (CountFunction)Resolve(dll, "tdUSBScanDevices");
    CountFunction countReaders = (CountFunction)Resolve(dll, MAKEINTRESOURCEA(kOrdinalGetNumberOfDevices));
    EntryFunction entryAt = (EntryFunction)Resolve(dll, "tdUSBGetDeviceListIndex");
    ErrorTextFunction errorText = (ErrorTextFunction)Resolve(dll, "tdUSBGetErrorString");
    if (!getVersion || !getPath || !scan || !countReaders || !entryAt || !errorText) {
        fprintf(stderr, "list_readers: %s lacks a function of the Tallidor interface\n", library);
        FreeLibrary(dll);
        return 1;
    }

    char text[MAX_PATH];
    if (getVersion(text, sizeof text) == TD_OK) printf("library version %s\n", text);
    if (getPath(text, sizeof text) == TD_OK) printf("library path    %s\n", text);

    scan();
    const int32_t count = countReaders();
    printf("%d reader(s)\n", (int)count);
    for (int32_t index = 0; index < count; ++index) {
        DeviceListEntry entry;
        const int32_t result = entryAt(&entry, index);
        if (result != TD_OK) {
            errorText(result, text, sizeof text);
            printf("  #%d: %s\n", (int)index, text);
            continue;
        }
        printf("  device %d: serial number \"%s\", %s\n", (int)entry.deviceId, entry.serialNumber,
               entry.connectionState == TD_STATE_OPEN ? "connected" : "not connected");
    }

    FreeLibrary(dll);
    return 0;
}
