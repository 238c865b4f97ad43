/* TallidorUSB: device access for the Tallidor USB HID key reader.
 *
 * Every function returns a signed 32-bit result: TD_OK (0) or a negative
 * ErrorCode, except where noted (counts, sizes, IDs). Most store their result
 * as the process-wide last error (tdUSBGetLastError).
 *
 * Calling convention: TD_CALL is __stdcall on 32-bit Windows, for the exported
 * functions and for the three callback types alike; elsewhere it is the
 * platform's default.
 *
 * Threads: every function may be called from any thread. Operations on one
 * reader run one at a time (a second caller waits); different readers run in
 * parallel. Callbacks of event mode run on the reader's event thread with no
 * library lock held; the monitor callback runs inside the transfer that it
 * reports, on the thread doing the transfer, and may call the library.
 * A reader that is unplugged or removed while another thread uses it makes
 * that thread's call fail with a result code.
 */
#ifndef TALLIDOR_USB_H
#define TALLIDOR_USB_H

#include <stdint.h>

/* Version of this interface and of the library built from it; the build takes
 * its version from here. tdUSBGetLibraryVersion reports TD_VERSION_STRING. */
#define TD_VERSION_MAJOR 2
#define TD_VERSION_MINOR 3
#define TD_VERSION_PATCH 7
#define TD_VERSION_STRING "2.3.7"

#if defined(_WIN32) && !defined(_WIN64)
#define TD_CALL __stdcall
#else
#define TD_CALL
#endif

#if defined(TALLIDOR_USB_BUILDING)
#if defined(_WIN32)
/* The DLLs' export tables (names, ordinals) come from their module-definition files. */
#define TD_API
#else
#define TD_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32) && !defined(TALLIDOR_USB_STATIC)
#define TD_API __declspec(dllimport)
#else
#define TD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. -2, -3 and -9 are not assigned. */
typedef int32_t ErrorCode;
enum {
    TD_OK = 0,
    TD_ERR_NO_DEVICE = -1,
    TD_ERR_CANNOT_CONNECT = -4,
    TD_ERR_NOT_CONNECTED = -5,
    TD_ERR_WRONG_PAGE_SIZE = -6,
    TD_ERR_BUFFER_TOO_SMALL = -7,
    TD_ERR_WRONG_PASSWORD = -8,
    TD_ERR_BUSY = -10,
    TD_ERR_DEVICE_NOT_FOUND = -11,
    TD_ERR_UNKNOWN = -12,
    TD_ERR_ILLEGAL_DEVICE = -13,
    TD_ERR_WRONG_DATA_SIZE = -14,
    TD_ERR_READ = -15,
    TD_ERR_TIMEOUT = -16,
    TD_ERR_WRONG_PAGE_COUNT = -17,
    TD_ERR_WRONG_KEY_TYPE = -18,
    TD_ERR_EVENT_MODE = -19,
    TD_ERR_ILLEGAL_PAGE = -20,
    TD_ERR_WRITE = -21,
    TD_ERR_MULTIPLE_BOOTLOADERS = -22,
    TD_ERR_CORRUPT_DATA = -23,
    TD_ERR_NOT_IMPLEMENTED = -24,
    TD_ERR_NO_KEY = -25,
    TD_ERR_TOO_FEW_DATA = -26,
    TD_ERR_INDEX_OUT_OF_RANGE = -27,
    TD_ERR_ILLEGAL_COLOR = -28,
    TD_ERR_NULL_POINTER = -29
};

/* State of a reader's connection, as DeviceListEntry.connectionState. */
typedef int32_t ConnectionState;
enum {
    TD_STATE_LOST = 0,   /* could not be opened or was unplugged; path emptied */
    TD_STATE_CLOSED = 1, /* known, no connection open */
    TD_STATE_OPEN = 2    /* connection open */
};

/* LED colours of tdUSBSetLED. */
enum { TD_LED_GREEN = 0, TD_LED_RED = 1, TD_LED_OFF = 2 };

/* Bootloader command codes. */
enum {
    TD_BL_SET_UPDATE_FLAG = 0x01,
    TD_BL_READ = 0x03,
    TD_BL_WRITE = 0x04,
    TD_BL_ERASE = 0x05,
    TD_BL_VERSION = 0x06,
    TD_BL_RESET = 0xEA
};

/* How a caller sees a reader: 944 bytes, little-endian. */
typedef struct DeviceListEntry {
    char serialNumber[50];   /* decimal text; empty until read */
    uint8_t filler1[2];      /* never written by the library's copies */
    int32_t connectionState; /* ConnectionState */
    int32_t reserved;        /* always 0 */
    char reservedText[100];  /* always empty */
    int32_t vendorId;
    int32_t productId;
    int32_t versionNumber;       /* device release number */
    char friendlyName[255];      /* not always terminated when 255 long */
    char deviceDescription[255]; /* not always terminated when 255 long */
    uint16_t productString[128]; /* UTF-16LE, zero-terminated */
    uint8_t filler2[2];          /* never written by the library's copies */
    int32_t deviceId;
} DeviceListEntry;

/* The identity of a key: 36 bytes. */
typedef struct KeyIdentity {
    int32_t keyPresent; /* 1 when a key lies on the reader */
    char status[12];    /* "KEY_PRESENT", "KEY_REMOVED" or "" */
    char id[13];        /* 12 characters; "000000000000" means no key */
    char familyCode[3]; /* 2 characters */
    char crc[3];        /* 2 characters */
    uint8_t reserved;
} KeyIdentity;

/* Sees every report: direction 1 sent to the reader, 0 received from it. */
typedef void(TD_CALL* MonitorCallback)(const uint8_t* report, int32_t length, int32_t direction);
/* A key was put on or taken off; the record is valid during the call only. */
typedef void(TD_CALL* KeyEventCallback)(int32_t deviceId, KeyIdentity* identity);
/* Watching ended on its own (the reader went, or a report came with no key callback). */
typedef void(TD_CALL* EventEndCallback)(int32_t deviceId);

/* Library frame */
#if !defined(_WIN32) || defined(TALLIDOR_USB_DECLARE_DLLMAIN)
/* The entry point; the system calls it at load (reason 1) and unload (reason 0). */
TD_API int32_t TD_CALL DllMain(void* module, uint32_t reason, void* reserved);
#endif
TD_API int32_t TD_CALL tdUSBDLLMain(void* module, uint32_t reason, void* reserved);
TD_API int32_t TD_CALL tdUSBGetLibraryVersion(char* buffer, int32_t size);
/* Exported as "_tdUSBGetLibraryPath@8" by the Windows DLL, as
   "tdUSBGetLibraryPath" elsewhere. A size of 0 or less gives TD_ERR_NULL_POINTER. */
TD_API int32_t TD_CALL tdUSBGetLibraryPath(char* buffer, int32_t size);
TD_API int32_t TD_CALL tdUSBSetDebugMode(int32_t deviceId, int32_t mode);
TD_API int32_t TD_CALL tdUSBGetLastError(void);
/* size must be at least 100. On success the last error is left as it was. */
TD_API int32_t TD_CALL tdUSBGetErrorString(int32_t code, char* text, int32_t size);

/* Registry and discovery */
TD_API int32_t TD_CALL tdUSBGetNumberOfDevices(void); /* count; stores nothing */
TD_API int32_t TD_CALL tdUSBScanDevices(void);        /* always TD_OK */
TD_API int32_t TD_CALL tdUSBGetDeviceList(DeviceListEntry* entries, int32_t capacity);
TD_API int32_t TD_CALL tdUSBDoesDeviceExist(int32_t deviceId);
TD_API int32_t TD_CALL tdUSBGetDeviceListIndex(DeviceListEntry* entry, int32_t index);
TD_API int32_t TD_CALL tdUSBGetDevice(int32_t deviceId, DeviceListEntry* entry);
TD_API int32_t TD_CALL tdUSBGetFreeDeviceID(void); /* an ID; stores nothing */
TD_API int32_t TD_CALL tdUSBConnectToDevice(int32_t deviceId);
TD_API int32_t TD_CALL tdUSBDisconnectFromDevice(int32_t deviceId);
TD_API int32_t TD_CALL tdUSBEnableMonitoring(int32_t deviceId, MonitorCallback callback);
TD_API int32_t TD_CALL tdUSBDisableMonitoring(int32_t deviceId);

/* Key access */
TD_API int32_t TD_CALL tdUSBGetKeyID(int32_t deviceId, KeyIdentity* identity);
TD_API int32_t TD_CALL tdUSBGetKeyPageSize(int32_t deviceId); /* bytes, 0 unknown, <0 error */
TD_API int32_t TD_CALL tdUSBGetNrOfPages(int32_t deviceId);   /* pages, 0 unknown, <0 error */
TD_API int32_t TD_CALL tdUSBReadPageFromKey(int32_t deviceId, int32_t page, uint8_t* buffer, int32_t size);
TD_API int32_t TD_CALL tdUSBWritePagesToKey(int32_t deviceId, int32_t pageCount, const uint8_t* data, int32_t size);
TD_API int32_t TD_CALL tdUSBSetEventmode(int32_t deviceId, int32_t enable, int32_t startThread,
                                         KeyEventCallback keyCallback, EventEndCallback endCallback);

/* Reader control and reader memory */
TD_API int32_t TD_CALL tdUSBSetLED(int32_t deviceId, int32_t color);
TD_API int32_t TD_CALL tdUSBSetSettingmode(int32_t deviceId, int32_t on);
TD_API int32_t TD_CALL tdUSBDeactivateTimeout(int32_t deviceId);
TD_API int32_t TD_CALL tdUSBGetFirmwareVersion(int32_t deviceId, char* version, int32_t size);
TD_API int32_t TD_CALL tdUSBGetSerialNumber(int32_t deviceId, char* buffer, int32_t size);
TD_API int32_t TD_CALL tdUSBReadDataFromEEPROM(int32_t deviceId, uint8_t* data, int32_t size);
TD_API int32_t TD_CALL tdUSBWriteDataToEEPROM(int32_t deviceId, const uint8_t* data, int32_t size);
/* The password goes to the reader and nowhere else. */
TD_API int32_t TD_CALL tdUSBDeleteEEPROM(int32_t deviceId, const char* password);

/* Firmware maintenance (reader in its bootloader) */
TD_API int32_t TD_CALL tdUSBReadBootLoaderVersion(int32_t deviceId, char* buffer, int32_t size);
TD_API int32_t TD_CALL tdUSBSetSoftwareUpdateFlag(int32_t deviceId);
TD_API int32_t TD_CALL tdUSBResetTallidor(int32_t deviceId);
/* address: three bytes, sent to the bootloader unchanged in this order. */
TD_API int32_t TD_CALL tdUSBDeleteProgramMemory(int32_t deviceId, const uint8_t* address);
TD_API int32_t TD_CALL tdUSBWriteDataToProgramMemory(int32_t deviceId, const uint8_t* address, const uint8_t* data,
                                                     int32_t size);
TD_API int32_t TD_CALL tdUSBReadDataFromProgramMemory(int32_t deviceId, const uint8_t* address, uint8_t* buffer,
                                                      int32_t count);
/* Not implemented: they return TD_ERR_NOT_IMPLEMENTED. */
TD_API int32_t TD_CALL tdUSBSetSerialisation(int32_t ignored);
TD_API int32_t TD_CALL tdUSBResetSerialisation(int32_t ignored);
TD_API int32_t TD_CALL tdUSBWriteRawData(int32_t ignored1, int32_t ignored2, int32_t ignored3);

#ifdef __cplusplus
}
#endif

/* The records are part of the binary interface. */
#ifdef __cplusplus
#include <cstddef>
#define TD_STATIC_ASSERT static_assert
#else
#include <stddef.h>
#define TD_STATIC_ASSERT _Static_assert
#endif
TD_STATIC_ASSERT(sizeof(DeviceListEntry) == 944, "DeviceListEntry must be 944 bytes");
TD_STATIC_ASSERT(offsetof(DeviceListEntry, connectionState) == 52, "connectionState offset");
TD_STATIC_ASSERT(offsetof(DeviceListEntry, reserved) == 56, "reserved offset");
TD_STATIC_ASSERT(offsetof(DeviceListEntry, reservedText) == 60, "reservedText offset");
TD_STATIC_ASSERT(offsetof(DeviceListEntry, vendorId) == 160, "vendorId offset");
TD_STATIC_ASSERT(offsetof(DeviceListEntry, productId) == 164, "productId offset");
TD_STATIC_ASSERT(offsetof(DeviceListEntry, versionNumber) == 168, "versionNumber offset");
TD_STATIC_ASSERT(offsetof(DeviceListEntry, friendlyName) == 172, "friendlyName offset");
TD_STATIC_ASSERT(offsetof(DeviceListEntry, deviceDescription) == 427, "deviceDescription offset");
TD_STATIC_ASSERT(offsetof(DeviceListEntry, productString) == 682, "productString offset");
TD_STATIC_ASSERT(offsetof(DeviceListEntry, filler2) == 938, "filler2 offset");
TD_STATIC_ASSERT(offsetof(DeviceListEntry, deviceId) == 940, "deviceId offset");
TD_STATIC_ASSERT(sizeof(KeyIdentity) == 36, "KeyIdentity must be 36 bytes");
TD_STATIC_ASSERT(offsetof(KeyIdentity, status) == 4, "status offset");
TD_STATIC_ASSERT(offsetof(KeyIdentity, id) == 16, "id offset");
TD_STATIC_ASSERT(offsetof(KeyIdentity, familyCode) == 29, "familyCode offset");
TD_STATIC_ASSERT(offsetof(KeyIdentity, crc) == 32, "crc offset");
#undef TD_STATIC_ASSERT

#endif
