/* firmware_update: writes one 64-byte block of program memory through the
 * bootloader of the first reader, reads it back, and restarts the reader in
 * its ordinary firmware. The reader must already run its bootloader.
 *
 *   cc firmware_update.c -o firmware_update $(pkg-config --cflags --libs tallidorusb)
 */
#include <stdio.h>
#include <string.h>

#include "tallidor_usb.h"

enum {
    kBlockAddress = 0x001000, /* a 64-byte erase block */
    kBlockSize = 64,
    kWriteFrame = 16, /* the most one write request carries */
    kReadFrame = 32   /* one read answer carries at most 61 */
};

static int Fail(const char* what, int32_t code) {
    char message[100];
    tdUSBGetErrorString(code, message, sizeof message);
    fprintf(stderr, "firmware_update: %s: %s (%d)\n", what, message, (int)code);
    return 1;
}

/* The bootloader takes a 24-bit address as three bytes, lowest first. */
static void AddressBytes(uint32_t address, uint8_t bytes[3]) {
    bytes[0] = (uint8_t)(address & 0xFF);
    bytes[1] = (uint8_t)((address >> 8) & 0xFF);
    bytes[2] = (uint8_t)((address >> 16) & 0xFF);
}

static int UpdateBlock(int32_t deviceId, const uint8_t* block) {
    char version[4]; /* three characters and the library's zero fill */
    int32_t result = tdUSBReadBootLoaderVersion(deviceId, version, sizeof version);
    if (result != TD_OK) return Fail("asking for the bootloader (is the reader in it?)", result);
    printf("bootloader %s\n", version);

    uint8_t address[3];
    AddressBytes(kBlockAddress, address);
    result = tdUSBDeleteProgramMemory(deviceId, address);
    if (result != TD_OK) return Fail("erasing", result);

    for (int offset = 0; offset < kBlockSize; offset += kWriteFrame) {
        AddressBytes(kBlockAddress + offset, address);
        result = tdUSBWriteDataToProgramMemory(deviceId, address, block + offset, kWriteFrame);
        if (result != TD_OK) return Fail("writing", result);
    }

    uint8_t readBack[kBlockSize];
    for (int offset = 0; offset < kBlockSize; offset += kReadFrame) {
        AddressBytes(kBlockAddress + offset, address);
        result = tdUSBReadDataFromProgramMemory(deviceId, address, readBack + offset, kReadFrame);
        if (result != TD_OK) return Fail("reading back", result);
    }
    if (memcmp(block, readBack, kBlockSize) != 0) {
        fprintf(stderr, "firmware_update: the block reads back differently\n");
        return 1;
    }
    printf("block 0x%06X written and verified\n", (unsigned)kBlockAddress);

    /* The reader restarts at once and comes back as a new device. */
    result = tdUSBResetTallidor(deviceId);
    if (result != TD_OK) return Fail("restarting the reader", result);
    return 0;
}

int main(void) {
    uint8_t block[kBlockSize];
    for (int i = 0; i < kBlockSize; ++i) block[i] = (uint8_t)(0xA0 + i);

    tdUSBScanDevices();
    DeviceListEntry entry;
    int32_t result = tdUSBGetDeviceListIndex(&entry, 0);
    if (result != TD_OK) return Fail("finding a reader", result);
    result = tdUSBConnectToDevice(entry.deviceId);
    if (result != TD_OK) return Fail("connecting", result);
    const int status = UpdateBlock(entry.deviceId, block);
    if (status != 0) {
        tdUSBDisconnectFromDevice(entry.deviceId);
        return status;
    }

    /* The next scan drops the old entry and finds the restarted reader. */
    tdUSBScanDevices();
    result = tdUSBGetDeviceListIndex(&entry, 0);
    if (result != TD_OK) return Fail("finding the restarted reader", result);
    printf("reader %d back in its firmware, serial number %s\n", (int)entry.deviceId, entry.serialNumber);
    return 0;
}
