/* sim_test: tests a function of a host program against the simulator. The
 * test plugs a virtual reader, puts a key with known memory on it, runs the
 * host's function through the ordinary library calls and checks what the
 * reader received; then it makes the reader fail and unplugs it.
 *
 *   cc sim_test.c -o sim_test -lTallidorUSBSim
 */
#include <stdio.h>
#include <string.h>

#include "tallidor_usb_sim.h"

/* The host's function under test: copies the whole memory of the key on a
   connected reader into `memory`; returns the number of bytes or a code. */
static int32_t ReadWholeKey(int32_t deviceId, uint8_t* memory, int32_t size) {
    const int32_t pageSize = tdUSBGetKeyPageSize(deviceId);
    if (pageSize <= 0) return pageSize == 0 ? TD_ERR_WRONG_KEY_TYPE : pageSize;
    const int32_t pageCount = tdUSBGetNrOfPages(deviceId);
    if (pageCount * pageSize > size) return TD_ERR_BUFFER_TOO_SMALL;
    for (int32_t page = 0; page < pageCount; ++page) {
        const int32_t result = tdUSBReadPageFromKey(deviceId, page, memory + page * pageSize, pageSize);
        if (result != TD_OK) return result;
    }
    return pageCount * pageSize;
}

static int failures = 0;

#define CHECK(condition)                                                        \
    do {                                                                        \
        if (!(condition)) {                                                     \
            fprintf(stderr, "sim_test:%d: failed: %s\n", __LINE__, #condition); \
            ++failures;                                                         \
        }                                                                       \
    } while (0)

int main(void) {
    tdSimSetTimeDivisor(20); /* time-outs of the library run 20 times faster */

    /* A reader with a key of family "23": 16 pages of 32 bytes. */
    tdSimReader* reader = tdSimPlugReader(1234);
    tdSimReaderPlaceKey(reader, "23", "1B0000A3C4E2", "5D");
    uint8_t memory[16 * 32];
    for (size_t i = 0; i < sizeof memory; ++i) memory[i] = (uint8_t)(i * 7);
    CHECK(tdSimReaderSetKeyMemory(reader, memory, (int32_t)sizeof memory) == (int32_t)sizeof memory);

    tdUSBScanDevices();
    CHECK(tdUSBGetNumberOfDevices() == 1);
    DeviceListEntry entry;
    CHECK(tdUSBGetDeviceListIndex(&entry, 0) == TD_OK);
    CHECK(strcmp(entry.serialNumber, "1234") == 0);
    const int32_t id = entry.deviceId;
    CHECK(tdUSBConnectToDevice(id) == TD_OK);

    /* The function reads every page, and the reader saw each page asked for. */
    uint8_t copy[16 * 32];
    tdSimReaderClearLog(reader);
    CHECK(ReadWholeKey(id, copy, (int32_t)sizeof copy) == (int32_t)sizeof copy);
    CHECK(memcmp(copy, memory, sizeof memory) == 0);
    char command[16];
    int32_t pageRequests = 0;
    for (int32_t i = 0; i < tdSimReaderCommandCount(reader); ++i) {
        tdSimReaderCommandText(reader, i, command, sizeof command);
        if (strcmp(command, "lbs") == 0) ++pageRequests;
    }
    CHECK(pageRequests == 16);

    /* A reader that no longer answers "key": the function reports the key as missing. */
    tdSimReaderSetFault(reader, "key", TD_SIM_FAULT_NO_ANSWER, -1, 0);
    CHECK(ReadWholeKey(id, copy, (int32_t)sizeof copy) == TD_ERR_NO_KEY);
    tdSimReaderSetFault(reader, NULL, TD_SIM_FAULT_NONE, 0, 0);

    /* Unplugged: the calls fail, and the next scan forgets the reader. */
    tdSimUnplugReader(reader);
    CHECK(ReadWholeKey(id, copy, (int32_t)sizeof copy) < 0);
    tdUSBScanDevices();
    CHECK(tdUSBGetNumberOfDevices() == 0);
    CHECK(tdUSBDoesDeviceExist(id) == TD_ERR_DEVICE_NOT_FOUND);

    tdSimReleaseReader(reader);
    if (failures > 0) return 1;
    printf("sim_test: all checks passed\n");
    return 0;
}
