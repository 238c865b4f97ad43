/**
 * @file tallidor_usb_sim.h
 * @brief TallidorUSBSim: the simulator interface, for testing host programs without a reader.
 *
 * Exported only by the simulator build of the library (TallidorUSBSim),
 * beside every function of tallidor_usb.h, which works on the simulated bus
 * exactly as on a real one. Two layers:
 *  - a raw virtual HID bus (tdSimPlugDevice() ... tdSimOpenCount()) on which
 *    tests can stand in for any device, and
 *  - the reader model (tdSimPlugReader() ...), a virtual Tallidor with its
 *    firmware (text commands, event mode, EEPROM) and its bootloader.
 *
 * The bus starts empty when the library is loaded. All functions may be
 * called from any thread, and none blocks. Functions given a NULL or
 * released handle do nothing and return the failure value they document.
 * None lets a C++ exception out: a function that fails inside returns what
 * it returns for a NULL handle.
 * A host program switches from the simulator to the real library by linking
 * or loading TallidorUSB instead, with no other change.
 */
#ifndef TALLIDOR_USB_SIM_H
#define TALLIDOR_USB_SIM_H

#include "tallidor_usb.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup td_sim_bus Simulated bus
 * @brief Virtual HID devices: plug, answer, unplug, and faults of the transport.
 * @{
 */

/** @brief A device on the simulated bus (opaque). */
typedef struct tdSimDevice tdSimDevice;

/** @brief What a device on the simulated bus shows the library when it is enumerated. */
typedef struct tdSimDeviceInfo {
    int32_t vendorId, productId, versionNumber;
    int32_t inputReportLength, outputReportLength; /* bytes, report ID included; 65 for a reader */
    const char* friendlyName;                      /**< NULL: the property cannot be read */
    const char* deviceDescription;                 /**< NULL: the property cannot be read */
    const char* productString;                     /**< UTF-8, handed to callers as UTF-16; NULL: cannot be read */
} tdSimDeviceInfo;
/** @var tdSimDeviceInfo::vendorId
 *  @brief USB vendor ID (0x04D8 for a reader). */
/** @var tdSimDeviceInfo::productId
 *  @brief USB product ID (0xFE2B for a reader). */
/** @var tdSimDeviceInfo::versionNumber
 *  @brief Device release number. */
/** @var tdSimDeviceInfo::inputReportLength
 *  @brief Input report length in bytes, report ID included; 65 for a reader. Any length may be declared; a scan
 *  enters a device with the reader's IDs only when both lengths are at most 1024. */
/** @var tdSimDeviceInfo::outputReportLength
 *  @brief Output report length in bytes, report ID included; 65 for a reader. */

/**
 * @brief Answers the output reports a host writes to a simulated device.
 *
 * Called once for every output report the host writes, on the writing
 * thread, before the write completes. The handler may answer at once with
 * tdSimSendInput(), or later from any thread. It runs inside the library's
 * transfer, while the writing thread holds the reader's exchange lock:
 * answer through the bus, and leave calls of the tdUSB functions to
 * another thread.
 *
 * @param context the value given to tdSimPlugDevice()
 * @param device  the device written to
 * @param report  the report's bytes, report ID first; valid during the call only
 * @param length  the report's length in bytes
 */
typedef void(TD_CALL* tdSimOutputHandler)(void* context, tdSimDevice* device, const uint8_t* report, int32_t length);

/**
 * @brief Plugs a device into the simulated bus.
 *
 * It appears at the next enumeration (tdUSBScanDevices()), after every device
 * plugged before it. Its path is unique for the life of the process. The
 * texts are copied.
 *
 * @param info    the device's description; must not be NULL; report lengths must not be negative
 * @param handler receives the reports the host writes; may be NULL (they are then dropped)
 * @param context handed to `handler` unchanged
 * @return the device's handle, to be released with tdSimReleaseDevice(); NULL for bad arguments
 */
TD_API tdSimDevice* TD_CALL tdSimPlugDevice(const tdSimDeviceInfo* info, tdSimOutputHandler handler, void* context);
/**
 * @brief Queues one input report for the host to read.
 *
 * Reports queue in order; a read takes one; nothing is lost or reordered.
 *
 * @param device the device
 * @param report the report's bytes, report ID first; may be NULL only when `length` is 0
 * @param length the report's length, 0 to the device's input report length
 * @return 0 when queued; negative for a NULL, released or unplugged device or a bad length
 */
TD_API int32_t TD_CALL tdSimSendInput(tdSimDevice* device, const uint8_t* report, int32_t length);
/**
 * @brief Unplugs a device: gone from enumeration; pending and later transfers fail as unplugged and opening its
 *  path fails.
 *
 * @param device the device; the handle stays valid until tdSimReleaseDevice()
 */
TD_API void TD_CALL tdSimUnplugDevice(tdSimDevice* device);
/**
 * @brief Frees a device's handle, unplugging it first if needed.
 *
 * @param device the device; not to be used afterwards
 */
TD_API void TD_CALL tdSimReleaseDevice(tdSimDevice* device);
/**
 * @brief Makes a device look held open by another program, so that opening it fails.
 *
 * @param device the device
 * @param held   non-zero: held open; 0: free again
 */
TD_API void TD_CALL tdSimHoldOpen(tdSimDevice* device, int32_t held);
/**
 * @brief Makes a device's writes stay pending (and time out) instead of completing.
 *
 * @param device  the device
 * @param stalled non-zero: writes stall; 0: they complete again
 */
TD_API void TD_CALL tdSimStallWrites(tdSimDevice* device, int32_t stalled);
/**
 * @brief Returns a device's path, the text by which the library opens it.
 *
 * @param device the device
 * @return the path, valid until the handle is released; NULL for a NULL or released device
 */
TD_API const char* TD_CALL tdSimDevicePath(tdSimDevice* device);
/**
 * @brief Shortens the library's time: every wait and sleep lasts 1/divisor of its time.
 *
 * The reader model's own delays (#TD_SIM_FAULT_LATE) are not divided: give
 * them already scaled. Applies to waits that start afterwards.
 *
 * @param divisor 1 (the default) is real time; values below 1 count as 1
 */
TD_API void TD_CALL tdSimSetTimeDivisor(int32_t divisor);

/** @brief A full-speed USB frame, in microseconds: the frame time of tdSimSetFrameTime() that behaves like a
 *  real reader. */
#define TD_SIM_FULL_SPEED_FRAME_US 1000
/**
 * @brief Sets the USB frame time, so that transfers take as long as on a real bus.
 *
 * With a frame time above 0 a device behaves like a full-speed HID device's
 * interrupt endpoints: every report takes one frame in either direction. A
 * write completes one frame after it starts; the device sees the report
 * then. An input report the device queues becomes readable one frame after
 * it was queued (for an answer given inside the output handler: one frame
 * after the write completed) or one frame after the input report before it,
 * whichever is later. The frame time is divided by the time divisor like
 * every other delay.
 *
 * @param device       the device; NULL sets the frame time of devices plugged from then on (a reader that
 *                     re-enumerates gets a new device); a device's own setting is kept
 * @param microseconds the frame time; 0 (the default) answers at once; #TD_SIM_FULL_SPEED_FRAME_US for full speed
 */
TD_API void TD_CALL tdSimSetFrameTime(tdSimDevice* device, int32_t microseconds);

/**
 * @brief Actions of tdSimSetReportTrigger().
 *
 * A fault that strikes before the k-th report (1 = the first) the device
 * exchanges with the host from now on: writes the host starts and input
 * reports the host takes, counted together in the order they happen.
 */
enum {
    TD_SIM_TRIGGER_NONE = 0,           /**< only counts */
    TD_SIM_TRIGGER_UNPLUG = 1,         /**< the device is unplugged, so that report fails as unplugged */
    TD_SIM_TRIGGER_STOP_ANSWERING = 2, /**< queued and later input reports are lost; writes still reach the device */
    TD_SIM_TRIGGER_STALL_WRITES = 3    /**< that write and every later one stay pending, as tdSimStallWrites() */
};
/**
 * @brief Sets a fault that strikes before the k-th report from now on; setting a trigger restarts the count.
 *
 * @param device the device
 * @param report k, 1 for the next report; 0 only counts
 * @param action a TD_SIM_TRIGGER_... value; #TD_SIM_TRIGGER_NONE only counts
 */
TD_API void TD_CALL tdSimSetReportTrigger(tdSimDevice* device, int32_t report, int32_t action);
/**
 * @brief Returns the reports counted since the trigger was set (the one it struck before included).
 *
 * @param device the device
 * @return the count; -1 for a NULL or released device
 */
TD_API int32_t TD_CALL tdSimReportCount(tdSimDevice* device);

/** @brief Access modes of tdSimOpenCount(): how the library opened a device's path. */
enum {
    TD_SIM_OPEN_READ_WRITE = 1, /**< for reading and writing */
    TD_SIM_OPEN_READ_ONLY = 2   /**< for reading only: writes on the handle fail */
};
/**
 * @brief Returns how often the library has opened a device with one access mode.
 *
 * Counts the opens that succeeded since the device was plugged; an open
 * refused (the device held open, unplugged or already open) is not counted.
 *
 * @param device the device
 * @param access #TD_SIM_OPEN_READ_WRITE or #TD_SIM_OPEN_READ_ONLY
 * @return the count; -1 for a NULL or released device or another `access` value
 */
TD_API int32_t TD_CALL tdSimOpenCount(tdSimDevice* device, int32_t access);

/** @} */

/**
 * @defgroup td_sim_reader Simulated reader
 * @brief A virtual Tallidor: keys, EEPROM, settings, bootloader, reply styles and faults.
 *
 * Functions that return a value give 0 (or the value they name) for a NULL
 * or released reader; the others then do nothing.
 * @{
 */

/** @brief A virtual reader (opaque). */
typedef struct tdSimReader tdSimReader;

/**
 * @brief Plugs a virtual reader (vendor 0x04D8, product 0xFE2B, 65-byte reports).
 *
 * It runs its ordinary firmware, with no key, its LED never set, the
 * time-out active, event mode off, firmware version "TD-FW 2.10 2026-11",
 * bootloader version "1.0" and program memory all 0xFF.
 *
 * @param serialNumber the serial number in its EEPROM (bytes 32-33), 0 to 65535
 * @return the reader, to be released with tdSimReleaseReader(); NULL for a serial number out of range
 */
TD_API tdSimReader* TD_CALL tdSimPlugReader(int32_t serialNumber);
/**
 * @brief Returns the reader's current device on the bus.
 *
 * It changes when the reader re-enumerates, entering or leaving its
 * bootloader.
 *
 * @param reader the reader
 * @return its device; NULL for a NULL reader
 */
TD_API tdSimDevice* TD_CALL tdSimReaderDevice(tdSimReader* reader);
/**
 * @brief Unplugs the reader's device; the model stays for inspection.
 *
 * @param reader the reader
 */
TD_API void TD_CALL tdSimUnplugReader(tdSimReader* reader);
/**
 * @brief Unplugs and frees the reader and its device.
 *
 * @param reader the reader; not to be used afterwards
 */
TD_API void TD_CALL tdSimReleaseReader(tdSimReader* reader);

/**
 * @brief Returns the number of text commands the reader received.
 *
 * Texts are reassembled from their reports, in order; bootloader frames are
 * logged as "#" and the command code in two uppercase hexadecimal digits,
 * "#06".
 *
 * @param reader the reader
 * @return the number of commands logged since the last tdSimReaderClearLog()
 */
TD_API int32_t TD_CALL tdSimReaderCommandCount(tdSimReader* reader);
/**
 * @brief Copies one logged command text.
 *
 * @param reader the reader
 * @param index  0 for the first command logged
 * @param text   receives the text, terminated and cut to `size`; may be NULL to ask for the length
 * @param size   the buffer's size in bytes
 * @return the text's full length; -1 for an index out of range
 */
TD_API int32_t TD_CALL tdSimReaderCommandText(tdSimReader* reader, int32_t index, char* text, int32_t size);
/**
 * @brief Returns the number of raw output reports the reader received.
 *
 * @param reader the reader
 * @return the number of reports logged since the last tdSimReaderClearLog()
 */
TD_API int32_t TD_CALL tdSimReaderOutputReportCount(tdSimReader* reader);
/**
 * @brief Copies one logged output report.
 *
 * @param reader the reader
 * @param index  0 for the first report logged
 * @param report receives at most `size` bytes
 * @param size   the buffer's size in bytes
 * @return the report's length; -1 for an index out of range
 */
TD_API int32_t TD_CALL tdSimReaderOutputReport(tdSimReader* reader, int32_t index, uint8_t* report, int32_t size);
/**
 * @brief Empties the reader's logs of commands and output reports.
 *
 * @param reader the reader
 */
TD_API void TD_CALL tdSimReaderClearLog(tdSimReader* reader);

/**
 * @brief Sets the serial number in the reader's EEPROM (bytes 32 low and 33 high).
 *
 * @param reader       the reader
 * @param serialNumber 0 to 65535; other values change nothing
 */
TD_API void TD_CALL tdSimReaderSetSerialNumber(tdSimReader* reader, int32_t serialNumber);
/**
 * @brief Copies the reader's 64-byte EEPROM.
 *
 * @param reader  the reader
 * @param image64 receives 64 bytes; NULL does nothing
 */
TD_API void TD_CALL tdSimReaderGetEeprom(tdSimReader* reader, uint8_t* image64);
/**
 * @brief Sets the reader's 64-byte EEPROM, serial number included.
 *
 * @param reader  the reader
 * @param image64 64 bytes; NULL does nothing
 */
TD_API void TD_CALL tdSimReaderSetEeprom(tdSimReader* reader, const uint8_t* image64);
/**
 * @brief Sets the password that the reader's EEPROM erase ("del") accepts; the default is "tdsim-erase".
 *
 * @param reader   the reader
 * @param password the password text; NULL does nothing
 */
TD_API void TD_CALL tdSimReaderSetErasePassword(tdSimReader* reader, const char* password);

/**
 * @brief Puts a key on the reader, replacing the one there.
 *
 * Memory is sized by the family: "23" 16 x 32 bytes, "14" 1 x 32, "37"
 * 511 x 64, any other family none. A new key's memory is zero. In event
 * mode, the reader reports "key present".
 *
 * @param reader     the reader
 * @param familyCode the family code, 2 characters; NULL counts as empty
 * @param id         the ID, 12 characters; NULL counts as empty
 * @param crc        the CRC, 2 characters; NULL counts as empty
 */
TD_API void TD_CALL tdSimReaderPlaceKey(tdSimReader* reader, const char* familyCode, const char* id, const char* crc);
/**
 * @brief Takes the key off the reader; in event mode, the reader reports "key removed".
 *
 * @param reader the reader
 */
TD_API void TD_CALL tdSimReaderRemoveKey(tdSimReader* reader);
/**
 * @brief Copies the memory of the key on the reader.
 *
 * @param reader the reader
 * @param data   receives up to `size` bytes; may be NULL to ask for the size
 * @param size   the buffer's size in bytes
 * @return the key's memory size in bytes; 0 for no key or a key without memory
 */
TD_API int32_t TD_CALL tdSimReaderGetKeyMemory(tdSimReader* reader, uint8_t* data, int32_t size);
/**
 * @brief Sets the memory of the key on the reader, from its start.
 *
 * @param reader the reader
 * @param data   the bytes; NULL sets nothing
 * @param size   the number of bytes; beyond the key's memory they are dropped
 * @return the number of bytes set; 0 for no key
 */
TD_API int32_t TD_CALL tdSimReaderSetKeyMemory(tdSimReader* reader, const uint8_t* data, int32_t size);

/**
 * @brief Returns the reader's LED.
 *
 * @param reader the reader
 * @return a TD_LED_... value; -1 when never set (or for a NULL reader)
 */
TD_API int32_t TD_CALL tdSimReaderLedState(tdSimReader* reader);
/**
 * @brief Tells whether the reader's configuration mode is on.
 *
 * @param reader the reader
 * @return 1 on, 0 off
 */
TD_API int32_t TD_CALL tdSimReaderConfigMode(tdSimReader* reader);
/**
 * @brief Tells whether the reader's time-out is active.
 *
 * @param reader the reader
 * @return 1 until the host switches it off ("sto"), 0 after
 */
TD_API int32_t TD_CALL tdSimReaderTimeoutActive(tdSimReader* reader);
/**
 * @brief Tells whether the reader is in event mode.
 *
 * @param reader the reader
 * @return 1 after "evs", 0 after "evl" or when never switched on
 */
TD_API int32_t TD_CALL tdSimReaderEventMode(tdSimReader* reader);
/**
 * @brief Sets the text the reader answers to "ver".
 *
 * @param reader  the reader
 * @param version the text; NULL does nothing
 */
TD_API void TD_CALL tdSimReaderSetFirmwareVersion(tdSimReader* reader, const char* version);

/**
 * @brief Restarts the reader in its bootloader.
 *
 * Entering or leaving the bootloader re-enumerates the reader: its device is
 * unplugged and a new one with the same USB IDs is plugged, so the host's
 * next scan sees a new reader. The bootloader leaves with its reset
 * (tdUSBResetTallidor()). Program memory spans 0x000000-0x007FFF;
 * addresses are the three request address bytes read little-endian (byte 5
 * low, byte 7 high); an erase clears the 64-byte block holding the address
 * to 0xFF; requests outside memory get length 0.
 *
 * @param reader the reader
 */
TD_API void TD_CALL tdSimReaderEnterBootloader(tdSimReader* reader);
/**
 * @brief Tells whether the reader runs its bootloader.
 *
 * @param reader the reader
 * @return 1 in the bootloader, 0 in the ordinary firmware
 */
TD_API int32_t TD_CALL tdSimReaderInBootloader(tdSimReader* reader);
/**
 * @brief Sets the bootloader's version, three characters (default "1.0").
 *
 * @param reader   the reader
 * @param version3 the version; only its first three characters count; NULL does nothing
 */
TD_API void TD_CALL tdSimReaderSetBootloaderVersion(tdSimReader* reader, const char* version3);
/**
 * @brief Tells whether the bootloader's software-update flag is set.
 *
 * @param reader the reader
 * @return 1 set, 0 not
 */
TD_API int32_t TD_CALL tdSimReaderUpdateFlag(tdSimReader* reader);
/**
 * @brief Copies program memory from an address.
 *
 * @param reader  the reader
 * @param address 0x000000 to 0x007FFF
 * @param data    receives the bytes; must not be NULL
 * @param size    the number of bytes; cut at the end of memory
 * @return the number of bytes copied; -1 for bad arguments or a NULL reader
 */
TD_API int32_t TD_CALL tdSimReaderGetProgramMemory(tdSimReader* reader, int32_t address, uint8_t* data, int32_t size);
/**
 * @brief Sets program memory at an address.
 *
 * @param reader  the reader
 * @param address 0x000000 to 0x007FFF
 * @param data    the bytes; must not be NULL
 * @param size    the number of bytes; cut at the end of memory
 * @return the number of bytes set; -1 for bad arguments or a NULL reader
 */
TD_API int32_t TD_CALL tdSimReaderSetProgramMemory(tdSimReader* reader, int32_t address, const uint8_t* data,
                                                   int32_t size);

/** @brief Flags of tdSimReaderSetReplyStyle(): how the reader spreads its replies over reports. */
enum {
    TD_SIM_STYLE_SPLIT = 1,          /**< replies spread over reports of 7 characters */
    TD_SIM_STYLE_EOT_BEFORE_KEY = 2, /**< "key" answered behind a report holding "EOT" */
    TD_SIM_STYLE_OK_BEFORE_PAGE = 4  /**< page text behind a report holding "OK" */
};
/**
 * @brief Sets how the reader spreads its replies over reports.
 *
 * @param reader the reader
 * @param flags  TD_SIM_STYLE_... flags, 0 for one report per reply where it fits
 */
TD_API void TD_CALL tdSimReaderSetReplyStyle(tdSimReader* reader, int32_t flags);

/** @brief Faults of tdSimReaderSetFault(): how a reply is changed. */
enum {
    TD_SIM_FAULT_NONE = 0,         /**< clears every fault */
    TD_SIM_FAULT_NO_ANSWER = 1,    /**< nothing is sent */
    TD_SIM_FAULT_NOK = 2,          /**< "NOK" instead of the reply */
    TD_SIM_FAULT_CUT_SHORT = 3,    /**< the reply loses its second half */
    TD_SIM_FAULT_LATE = 4,         /**< the reply comes after `delayMs` */
    TD_SIM_FAULT_WRONG_ECHO = 5,   /**< bootloader: byte 3 is not the command */
    TD_SIM_FAULT_WRONG_LENGTH = 6, /**< bootloader: byte 2 one too large */
    TD_SIM_FAULT_GARBAGE = 7       /**< hexadecimal text with a non-hex character; bootloader: data bytes changed */
};
/**
 * @brief Changes the reader's next replies to a command.
 *
 * @param reader  the reader
 * @param trigger an exact command text, "*" for any text, "#xx" for a bootloader command ("#06"); may be NULL
 *                only with #TD_SIM_FAULT_NONE
 * @param fault   a TD_SIM_FAULT_... value; #TD_SIM_FAULT_NONE clears every fault
 * @param times   how many replies are changed; -1: until cleared
 * @param delayMs the delay of #TD_SIM_FAULT_LATE in milliseconds, not divided by the time divisor
 */
TD_API void TD_CALL tdSimReaderSetFault(tdSimReader* reader, const char* trigger, int32_t fault, int32_t times,
                                        int32_t delayMs);

/** @} */

#ifdef __cplusplus
}
#endif

#endif
