/* quickstart: finds the readers, connects to the first one and prints the
 * key that lies on it, with the first page of the key's memory.
 *
 *   cc quickstart.c -o quickstart $(pkg-config --cflags --libs tallidorusb)
 */
#include <stdio.h>

#include "tallidor_usb.h"

/* Prints what failed, with the library's message for the code. */
static int Fail(const char* what, int32_t code) {
    char message[100]; /* every message fits in 100 bytes */
    tdUSBGetErrorString(code, message, sizeof message);
    fprintf(stderr, "quickstart: %s: %s (%d)\n", what, message, (int)code);
    return 1;
}

static int ShowKey(int32_t deviceId) {
    KeyIdentity key;
    int32_t result = tdUSBGetKeyID(deviceId, &key);
    if (result != TD_OK) return Fail("reading the key", result);
    if (!key.keyPresent) {
        printf("no key on the reader\n");
        return 0;
    }
    printf("key %s, family %s, CRC %s\n", key.id, key.familyCode, key.crc);

    /* Both are negative codes on failure, 0 for a key without memory. */
    const int32_t pageSize = tdUSBGetKeyPageSize(deviceId);
    const int32_t pageCount = tdUSBGetNrOfPages(deviceId);
    if (pageSize <= 0 || pageCount <= 0) {
        printf("the key has no memory the library knows\n");
        return 0;
    }
    printf("%d pages of %d bytes\n", (int)pageCount, (int)pageSize);

    uint8_t page[64]; /* the largest page size */
    result = tdUSBReadPageFromKey(deviceId, 0, page, sizeof page);
    if (result != TD_OK) return Fail("reading page 0", result);
    printf("page 0:");
    for (int32_t i = 0; i < pageSize; ++i) printf(" %02X", page[i]);
    printf("\n");
    return 0;
}

int main(void) {
    tdUSBScanDevices(); /* always TD_OK */
    const int32_t count = tdUSBGetNumberOfDevices();
    printf("%d reader(s)\n", (int)count);
    if (count == 0) return 0;

    DeviceListEntry entry;
    int32_t result = tdUSBGetDeviceListIndex(&entry, 0);
    if (result != TD_OK) return Fail("reading the device list", result);
    const int32_t deviceId = entry.deviceId;
    printf("reader %d, serial number %s\n", (int)deviceId, entry.serialNumber);

    result = tdUSBConnectToDevice(deviceId);
    if (result != TD_OK) return Fail("connecting", result);
    const int status = ShowKey(deviceId);
    tdUSBDisconnectFromDevice(deviceId);
    return status;
}
