/* Calls the installed library from C: its version and where it was loaded from. */
#include <stdio.h>

#include <tallidor_usb.h>

int main(void) {
    char version[64];
    char path[1024];
    if (tdUSBGetLibraryVersion(version, (int32_t)sizeof version) != TD_OK ||
        tdUSBGetLibraryPath(path, (int32_t)sizeof path) != TD_OK) {
        fprintf(stderr, "library calls failed: %d\n", (int)tdUSBGetLastError());
        return 1;
    }
    printf("version: %s\nlibrary: %s\n", version, path);
    return 0;
}
