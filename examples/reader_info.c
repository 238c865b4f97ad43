/* reader_info: shows what the first reader says about itself: its firmware
 * version, its serial number and its 64-byte EEPROM; then sets its LED green.
 *
 *   cc reader_info.c -o reader_info $(pkg-config --cflags --libs tallidorusb)
 */
#include <stdio.h>

#include "tallidor_usb.h"

static int Fail(const char* what, int32_t code) {
    char message[100];
    tdUSBGetErrorString(code, message, sizeof message);
    fprintf(stderr, "reader_info: %s: %s (%d)\n", what, message, (int)code);
    return 1;
}

static int ShowReader(int32_t deviceId) {
    /* At most 11 characters arrive, without a terminator when there are 11:
       one byte more, zero-filled by the library, ends the text. */
    char version[12];
    int32_t result = tdUSBGetFirmwareVersion(deviceId, version, sizeof version);
    if (result != TD_OK) return Fail("reading the firmware version", result);
    printf("firmware %s\n", version);

    char serialNumber[50]; /* 50 bytes, as the device list's field */
    result = tdUSBGetSerialNumber(deviceId, serialNumber, sizeof serialNumber);
    if (result != TD_OK) return Fail("reading the serial number", result);
    printf("serial number %s\n", serialNumber);

    uint8_t eeprom[64];
    result = tdUSBReadDataFromEEPROM(deviceId, eeprom, sizeof eeprom);
    if (result != TD_OK) return Fail("reading the EEPROM", result);
    printf("EEPROM:");
    for (int i = 0; i < 64; ++i) printf("%s%02X", i % 16 == 0 ? "\n  " : " ", eeprom[i]);
    /* Bytes 32 (low) and 33 (high) hold the serial number. */
    printf("\nserial number in the EEPROM %u\n", (unsigned)(eeprom[32] | eeprom[33] << 8));

    result = tdUSBSetLED(deviceId, TD_LED_GREEN);
    if (result != TD_OK) return Fail("setting the LED", result);
    printf("LED green\n");
    return 0;
}

int main(void) {
    tdUSBScanDevices();
    DeviceListEntry entry;
    int32_t result = tdUSBGetDeviceListIndex(&entry, 0);
    if (result != TD_OK) return Fail("finding a reader", result);
    result = tdUSBConnectToDevice(entry.deviceId);
    if (result != TD_OK) return Fail("connecting", result);
    const int status = ShowReader(entry.deviceId);
    tdUSBDisconnectFromDevice(entry.deviceId);
    return status;
}
