/* TallidorUSBSim: the simulator interface, exported only by the simulator
 * build of the library (TallidorUSBSim) beside the functions of tallidor_usb.h.
 *
 * Two layers:
 *  - a raw virtual HID bus (tdSimPlugDevice ... tdSimSetTimeDivisor) on which
 *    tests can stand in for any device, and
 *  - the reader model (tdSimPlugReader ... ), a virtual Tallidor with its
 *    firmware (text commands, event mode, EEPROM) and its bootloader.
 *
 * The bus starts empty when the library is loaded. All functions may be
 * called from any thread. None lets a C++ exception out: a function that
 * fails inside returns what it returns for a NULL handle.
 */
#ifndef TALLIDOR_USB_SIM_H
#define TALLIDOR_USB_SIM_H

#include "tallidor_usb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The virtual bus ---------------------------------------------------- */

typedef struct tdSimDevice tdSimDevice;

typedef struct tdSimDeviceInfo {
    int32_t vendorId, productId, versionNumber;
    int32_t inputReportLength, outputReportLength; /* bytes, report ID included; 65 for a reader */
    const char* friendlyName;                      /* NULL: the property cannot be read */
    const char* deviceDescription;                 /* NULL: the property cannot be read */
    const char* productString;                     /* UTF-8, handed to callers as UTF-16; NULL: cannot be read */
} tdSimDeviceInfo;

/* Called once for every output report the host writes, on the writing thread,
   before the write completes. The handler may answer at once with
   tdSimSendInput, or later from any thread. */
typedef void(TD_CALL* tdSimOutputHandler)(void* context, tdSimDevice* device, const uint8_t* report, int32_t length);

/* Plugs a device; it appears at the next enumeration, after every device
   plugged before it. Its path is unique for the life of the process. */
TD_API tdSimDevice* TD_CALL tdSimPlugDevice(const tdSimDeviceInfo* info, tdSimOutputHandler handler, void* context);
/* Queues one input report (at most the input report length). 0, or negative
   for a NULL or unplugged device or a bad length. */
TD_API int32_t TD_CALL tdSimSendInput(tdSimDevice* device, const uint8_t* report, int32_t length);
/* Gone from enumeration; pending and later transfers fail as unplugged and
   opening the path fails. */
TD_API void TD_CALL tdSimUnplugDevice(tdSimDevice* device);
/* Frees the handle; unplugs first if needed. */
TD_API void TD_CALL tdSimReleaseDevice(tdSimDevice* device);
/* held != 0: another program holds the device open, so opening it fails. */
TD_API void TD_CALL tdSimHoldOpen(tdSimDevice* device, int32_t held);
/* stalled != 0: writes stay pending (and time out) instead of completing. */
TD_API void TD_CALL tdSimStallWrites(tdSimDevice* device, int32_t stalled);
/* The device's path, valid until the device is released; NULL for a NULL or
   released device. */
TD_API const char* TD_CALL tdSimDevicePath(tdSimDevice* device);
/* Every wait and sleep of the library lasts 1/divisor of its time; 1 (the
   default) is real time. The reader model's own delays (TD_SIM_FAULT_LATE)
   are not divided: give them already scaled. */
TD_API void TD_CALL tdSimSetTimeDivisor(int32_t divisor);

/* USB timing. With a frame time above 0 a device behaves like a full-speed
   HID device's interrupt endpoints: every report takes one frame in either
   direction. A write completes one frame after it starts; the device sees
   the report then. An input report the device queues becomes readable one
   frame after it was queued (for an answer given inside the output handler:
   one frame after the write completed) or one frame after the input report
   before it, whichever is later. The frame time is divided by the time
   divisor like every other delay. 0 (the default) answers at once. A NULL
   device sets the frame time of devices plugged from then on (a reader that
   re-enumerates gets a new device); a device's own setting is kept. */
#define TD_SIM_FULL_SPEED_FRAME_US 1000
TD_API void TD_CALL tdSimSetFrameTime(tdSimDevice* device, int32_t microseconds);

/* A fault that strikes before the k-th report (1 = the first) the device
   exchanges with the host from now on: writes the host starts and input
   reports the host takes, counted together in the order they happen. Setting
   a trigger restarts the count; report 0 or TD_SIM_TRIGGER_NONE only counts.
   UNPLUG: the device is unplugged, so that report fails as unplugged.
   STOP_ANSWERING: queued and later input reports are lost; writes still
   reach the device. STALL_WRITES: that write and every later one stay
   pending, as tdSimStallWrites. */
enum {
    TD_SIM_TRIGGER_NONE = 0,
    TD_SIM_TRIGGER_UNPLUG = 1,
    TD_SIM_TRIGGER_STOP_ANSWERING = 2,
    TD_SIM_TRIGGER_STALL_WRITES = 3
};
TD_API void TD_CALL tdSimSetReportTrigger(tdSimDevice* device, int32_t report, int32_t action);
/* Reports counted since the trigger was set (the one it struck before
   included); -1 for a NULL or released device. */
TD_API int32_t TD_CALL tdSimReportCount(tdSimDevice* device);

/* ---- The reader model --------------------------------------------------- */

typedef struct tdSimReader tdSimReader;

/* Plugs a virtual reader (vendor 0x04D8, product 0xFE2B, 65-byte reports)
   whose EEPROM carries this serial number (0 to 65535) in bytes 32-33. */
TD_API tdSimReader* TD_CALL tdSimPlugReader(int32_t serialNumber);
/* The reader's current device on the bus (it changes when the reader
   re-enumerates, entering or leaving its bootloader). */
TD_API tdSimDevice* TD_CALL tdSimReaderDevice(tdSimReader* reader);
/* Unplugs the reader's device; the model stays for inspection. */
TD_API void TD_CALL tdSimUnplugReader(tdSimReader* reader);
/* Unplugs and frees the reader and its device. */
TD_API void TD_CALL tdSimReleaseReader(tdSimReader* reader);

/* Every text command the reader received (texts reassembled from their
   reports, in order); bootloader frames are logged as "#" and the command
   code in two uppercase hexadecimal digits, "#06". */
TD_API int32_t TD_CALL tdSimReaderCommandCount(tdSimReader* reader);
/* Copies command index into text (terminated, cut to size); returns its
   full length, or -1 for an index out of range. */
TD_API int32_t TD_CALL tdSimReaderCommandText(tdSimReader* reader, int32_t index, char* text, int32_t size);
/* Every raw output report the reader received, in order. */
TD_API int32_t TD_CALL tdSimReaderOutputReportCount(tdSimReader* reader);
/* Copies report index (at most size bytes); returns its length or -1. */
TD_API int32_t TD_CALL tdSimReaderOutputReport(tdSimReader* reader, int32_t index, uint8_t* report, int32_t size);
TD_API void TD_CALL tdSimReaderClearLog(tdSimReader* reader);

/* EEPROM: 64 bytes; bytes 32 (low) and 33 (high) hold the serial number. */
TD_API void TD_CALL tdSimReaderSetSerialNumber(tdSimReader* reader, int32_t serialNumber);
TD_API void TD_CALL tdSimReaderGetEeprom(tdSimReader* reader, uint8_t* image64);
TD_API void TD_CALL tdSimReaderSetEeprom(tdSimReader* reader, const uint8_t* image64);
/* The password that "del" accepts; the default is "tdsim-erase". */
TD_API void TD_CALL tdSimReaderSetErasePassword(tdSimReader* reader, const char* password);

/* Keys. Memory is sized by the family: "23" 16 x 32 bytes, "14" 1 x 32,
   "37" 511 x 64, any other family none. A new key's memory is zero. In
   event mode, placing and removing send "key present"/"key removed". */
TD_API void TD_CALL tdSimReaderPlaceKey(tdSimReader* reader, const char* familyCode, const char* id, const char* crc);
TD_API void TD_CALL tdSimReaderRemoveKey(tdSimReader* reader);
/* Copies up to size bytes of key memory; returns the key's memory size (0: none). */
TD_API int32_t TD_CALL tdSimReaderGetKeyMemory(tdSimReader* reader, uint8_t* data, int32_t size);
/* Sets up to size bytes from the start; returns the number of bytes set. */
TD_API int32_t TD_CALL tdSimReaderSetKeyMemory(tdSimReader* reader, const uint8_t* data, int32_t size);

/* State the host can change and tests can read. */
TD_API int32_t TD_CALL tdSimReaderLedState(tdSimReader* reader);      /* TD_LED_*, -1 never set */
TD_API int32_t TD_CALL tdSimReaderConfigMode(tdSimReader* reader);    /* 1 on */
TD_API int32_t TD_CALL tdSimReaderTimeoutActive(tdSimReader* reader); /* 1 until "sto" */
TD_API int32_t TD_CALL tdSimReaderEventMode(tdSimReader* reader);     /* 1 after "evs" */
TD_API void TD_CALL tdSimReaderSetFirmwareVersion(tdSimReader* reader, const char* version);

/* Bootloader. Entering or leaving it re-enumerates the reader: its device is
   unplugged and a new one with the same USB IDs is plugged. Program memory
   spans 0x000000-0x007FFF; addresses are the three request address bytes read
   little-endian (byte 5 low, byte 7 high); an erase clears the 64-byte block
   holding the address to 0xFF; requests outside memory get length 0. */
TD_API void TD_CALL tdSimReaderEnterBootloader(tdSimReader* reader);
TD_API int32_t TD_CALL tdSimReaderInBootloader(tdSimReader* reader);
TD_API void TD_CALL tdSimReaderSetBootloaderVersion(tdSimReader* reader, const char* version3);
TD_API int32_t TD_CALL tdSimReaderUpdateFlag(tdSimReader* reader);
TD_API int32_t TD_CALL tdSimReaderGetProgramMemory(tdSimReader* reader, int32_t address, uint8_t* data, int32_t size);
TD_API int32_t TD_CALL tdSimReaderSetProgramMemory(tdSimReader* reader, int32_t address, const uint8_t* data,
                                                   int32_t size);

/* Reply style, a set of flags. */
enum {
    TD_SIM_STYLE_SPLIT = 1,          /* replies spread over reports of 7 characters */
    TD_SIM_STYLE_EOT_BEFORE_KEY = 2, /* "key" answered behind a report holding "EOT" */
    TD_SIM_STYLE_OK_BEFORE_PAGE = 4  /* page text behind a report holding "OK" */
};
TD_API void TD_CALL tdSimReaderSetReplyStyle(tdSimReader* reader, int32_t flags);

/* Faults: the next `times` replies to `trigger` (an exact command text, "*"
   for any text, "#xx" for a bootloader command; -1 times: until cleared)
   are changed. TD_SIM_FAULT_NONE clears every fault. */
enum {
    TD_SIM_FAULT_NONE = 0,
    TD_SIM_FAULT_NO_ANSWER = 1,    /* nothing is sent */
    TD_SIM_FAULT_NOK = 2,          /* "NOK" instead of the reply */
    TD_SIM_FAULT_CUT_SHORT = 3,    /* the reply loses its second half */
    TD_SIM_FAULT_LATE = 4,         /* the reply comes after `delayMs` */
    TD_SIM_FAULT_WRONG_ECHO = 5,   /* bootloader: byte 3 is not the command */
    TD_SIM_FAULT_WRONG_LENGTH = 6, /* bootloader: byte 2 one too large */
    TD_SIM_FAULT_GARBAGE = 7       /* hexadecimal text with a non-hex character; bootloader: data bytes changed */
};
TD_API void TD_CALL tdSimReaderSetFault(tdSimReader* reader, const char* trigger, int32_t fault, int32_t times,
                                        int32_t delayMs);

#ifdef __cplusplus
}
#endif

#endif
