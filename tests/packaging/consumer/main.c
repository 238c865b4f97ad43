/* Calls the installed library from C: the header's version macros must name
 * the version the library reports; prints where the library was loaded from.
 * Built against the simulator, it also plugs a virtual reader and finds it. */
#include <stdio.h>
#include <string.h>

#ifdef CONSUMER_SIMULATOR
#include <tallidor_usb_sim.h>
#else
#include <tallidor_usb.h>
#endif

static int fail(const char* what) {
    fprintf(stderr, "%s (last error %d)\n", what, (int)tdUSBGetLastError());
    return 1;
}

int main(void) {
    char version[64];
    char path[1024];
    char numbers[64];
    if (tdUSBGetLibraryVersion(version, (int32_t)sizeof version) != TD_OK ||
        tdUSBGetLibraryPath(path, (int32_t)sizeof path) != TD_OK) {
        return fail("library calls failed");
    }
    snprintf(numbers, sizeof numbers, "%d.%d.%d", TD_VERSION_MAJOR, TD_VERSION_MINOR, TD_VERSION_PATCH);
    if (strcmp(version, TD_VERSION_STRING) != 0 || strcmp(numbers, TD_VERSION_STRING) != 0) {
        fprintf(stderr, "the library reports %s, the header says %s (%s)\n", version, TD_VERSION_STRING, numbers);
        return 1;
    }
    printf("version: %s\nlibrary: %s\n", version, path);

#ifdef CONSUMER_SIMULATOR
    tdSimReader* reader = tdSimPlugReader(4711);
    if (reader == NULL || tdUSBScanDevices() != TD_OK) return fail("no virtual reader");
    const int32_t readers = tdUSBGetNumberOfDevices();
    tdSimUnplugReader(reader);
    tdSimReleaseReader(reader);
    if (readers != 1) return fail("the scan did not find the virtual reader");
    printf("virtual readers: %d\n", (int)readers);
#endif
    return 0;
}
