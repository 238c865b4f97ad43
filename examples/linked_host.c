/* linked_host: a host program linked with the import library (mingw:
 * libTallidorUSB.dll.a; MSVC: TallidorUSB.lib) that calls the functions
 * through the header's declarations, and prints the library's version and
 * path and the readers attached.
 *
 *   i686-w64-mingw32-gcc linked_host.c -I include -L lib -lTallidorUSB -o linked_host.exe
 *   cl linked_host.c /I include lib\TallidorUSB.lib
 *
 * It fails when the DLL is not the version of the header. */
#include <stdio.h>
#include <string.h>

#include "tallidor_usb.h"

int main(void) {
    char text[260];
    if (tdUSBGetLibraryVersion(text, sizeof text) != TD_OK || strcmp(text, TD_VERSION_STRING) != 0) {
        fprintf(stderr, "linked_host: the DLL is not version %s of the header\n", TD_VERSION_STRING);
        return 1;
    }
    printf("library version %s\n", text);
    if (tdUSBGetLibraryPath(text, sizeof text) == TD_OK) printf("library path    %s\n", text);

    tdUSBScanDevices();
    const int32_t count = tdUSBGetNumberOfDevices();
    printf("%d reader(s)\n", (int)count);
    for (int32_t index = 0; index < count; ++index) {
        DeviceListEntry entry;
        const int32_t result = tdUSBGetDeviceListIndex(&entry, index);
        if (result != TD_OK) {
            tdUSBGetErrorString(result, text, sizeof text);
            printf("  #%d: %s\n", (int)index, text);
            continue;
        }
        printf("  device %d: serial number \"%s\"\n", (int)entry.deviceId, entry.serialNumber);
    }
    return 0;
}
