/**
 * @file tallidor_usb.h
 * @brief TallidorUSB: device access for the Tallidor USB HID key reader.
 *
 * The 41 exported functions of TallidorUSB.dll (32-bit and 64-bit Windows),
 * libTallidorUSB.so (Linux, hidraw) and TallidorUSBSim (the same library on a
 * simulated bus, see tallidor_usb_sim.h), for C and C++.
 *
 * @par Results
 * Every function returns a signed 32-bit result: #TD_OK (0) or a negative
 * #ErrorCode, except where its documentation says it returns a count, a size
 * or an ID. Most functions store their result as the process-wide last error
 * (tdUSBGetLastError()); each function says what it stores. With several
 * threads, rely on the returned codes: the last error is one value for the
 * whole process, written by every thread and by the event threads.
 *
 * @par Calling convention
 * #TD_CALL is `__stdcall` on 32-bit Windows, for the exported functions and
 * for the three callback types alike; elsewhere it is the platform's default.
 * The 32-bit DLL exports each function under its plain name (and the path
 * function under its decorated one, "_tdUSBGetLibraryPath@8"); 64-bit
 * Windows has one calling convention and no decoration, and the 64-bit DLL
 * exports every function, the path function's included, under its plain
 * name. Both DLLs hold the functions at the same ordinals.
 * Arguments are 32-bit integers and pointers (64-bit pointers in a 64-bit
 * process). The records #DeviceListEntry
 * (944 bytes) and #KeyIdentity (36 bytes) are part of the binary interface:
 * their fields lie at the offsets the asserts at the end of this header fix,
 * with no padding anywhere, so a binding declares them packed and gets the
 * same layout (C#: `StructLayout(LayoutKind.Sequential, Pack = 1)`).
 *
 * @par Readers and device IDs
 * tdUSBScanDevices() finds the readers and gives each a small device ID, the
 * first argument of every operation on a reader. A reader keeps its ID for as
 * long as it stays attached and its record stays valid. Once a scan has
 * removed a reader, its ID is free and a later scan may give it to another
 * reader (or to the same reader plugged in again).
 *
 * @par Operations on a reader
 * The key, reader-setting, EEPROM and bootloader functions need an open
 * connection (tdUSBConnectToDevice()). Each checks, in this order: the
 * function's own arguments where its documentation says they come first; that
 * a reader has the device ID (#TD_ERR_DEVICE_NOT_FOUND, -11); that its
 * connection is open (#TD_ERR_NOT_CONNECTED, -5). A reader that is unplugged
 * is left in #TD_STATE_LOST by the first exchange that finds it gone, which
 * returns #TD_ERR_DEVICE_NOT_FOUND; an operation that tries again (the key
 * query) then returns #TD_ERR_NOT_CONNECTED, as every later operation does
 * until a scan enters the reader anew.
 *
 * @par How long calls block
 * Every write of a report to the reader waits at most 1000 ms. Each function
 * gives its own reply time-outs. An operation on a reader first waits until
 * any other thread's operation on the same reader has finished.
 *
 * @par Debug mode
 * With tdUSBSetDebugMode() on, nothing is written to the reader in its
 * ordinary firmware and every exchange ends with #TD_ERR_TIMEOUT (-16); the
 * monitor callback still sees each report. Bootloader requests are still
 * written, but their answers are reported as #TD_ERR_TIMEOUT.
 *
 * @par Diagnostics
 * The environment variable `TALLIDOR_USB_DEBUG`, read once when the library
 * is loaded, sets a level: 0 (the default: nothing is written, no file is
 * created), 1 one line for each call that fails (the function, the device
 * ID, the code's name and why: the step that failed and the system's error),
 * 2 also warnings (a reader lost, a device the scan passed over), 3 also what
 * scans find, connections, event mode and event threads, 4 also every report
 * written and read, in hexadecimal. Any other value gives one line on
 * standard error and level 0. The lines go to standard error, or are appended
 * to the file that `TALLIDOR_USB_DEBUG_FILE` names (created with mode 0600;
 * on Linux never through a symbolic link); a file that cannot be opened gives
 * one line on standard error, and the lines go there. A privileged (setuid or
 * setgid) Linux process ignores both variables. No line holds the EEPROM
 * password: at level 4 the report that carries it is shown masked. The
 * results of the functions are the same at every level.
 *
 * @par Threads
 * Every function may be called from any thread.
 * - Operations on one reader run one at a time: a second caller waits until
 *   the first has finished. Operations on different readers run in parallel.
 * - A reader that is unplugged, disconnected or removed by a scan while
 *   another thread uses it makes that thread's call return a result code.
 * - The key and end callbacks of event mode (#KeyEventCallback,
 *   #EventEndCallback) run on the reader's event thread with no library lock
 *   held, so every function works from them.
 * - The monitor callback (#MonitorCallback) runs inside the transfer that it
 *   reports, on the thread doing the transfer, while that thread holds the
 *   reader's exchange lock. From it, calls on the same reader and the queries
 *   that take no reader lock work as usual, and tdUSBScanDevices() works and
 *   returns #TD_OK (a reader that another thread is using is passed over).
 *   A call that needs another reader while a different thread is using that
 *   reader returns #TD_ERR_BUSY (-10) at once, stores it and does nothing.
 * - Switching event mode off from inside a monitor callback, or from the
 *   event thread's own key or end callback, returns at once without waiting
 *   for the event thread, which ends after the callback has returned. From
 *   anywhere else it waits until the thread has ended; no callback runs after
 *   it has returned.
 *
 * @par Sharing readers through the daemon (Linux)
 * The library for real readers on Linux reaches the readers either itself
 * (direct mode) or through the reader daemon tallidord, which owns them and
 * lets several programs use one reader at once (daemon mode). A process
 * decides once, at its first scan or connect: `TALLIDOR_USB_MODE` is
 * `direct`, `daemon` or `auto` (the default: daemon mode when a daemon
 * answers on its socket within 500 ms, direct mode when there is no socket
 * or nobody listens on it). The socket is `/run/tallidor/tallidord.sock`,
 * or the one `TALLIDOR_USB_SOCKET` names. Every function keeps its meaning
 * per process: device IDs, connection states, the last error, debug mode,
 * the monitor callback and the remembered key are the process's own.
 * Between processes:
 * - One process's operation on a reader never interleaves with another's.
 * - Each process that switches event mode on with a thread gets every key
 *   event once and in order, on its own event thread; the reader stays in
 *   event mode while any process watches it.
 * - Setting mode, an EEPROM write or erase, the software-update flag and
 *   the bootloader's erase, write and reset make the calling process the
 *   reader's holder until it disconnects, ends, or sends nothing for 5 s;
 *   meanwhile the other processes' calls on that reader return and store
 *   #TD_ERR_BUSY (-10), and their key events wait until the hold ends.
 * - The LED and the time-out are the reader's: the last process to set them wins.
 * - While the daemon is down a call that needs it returns #TD_ERR_TIMEOUT
 *   and changes no connection state (a scan returns #TD_OK and leaves the
 *   list as it was); once it is back, the process's readers
 *   are matched to it again by device path (the serial number as a fall-back),
 *   their connections opened and their watches resumed.
 *
 * @par Loading and unloading
 * The system calls the entry point (DllMain()) when the library is loaded
 * and unloaded; hosts never call it themselves. On Linux, unloading stops the
 * event threads (without callbacks) and then closes every connection. On
 * Windows, each event thread keeps the DLL loaded while it runs and may still
 * call the host's callbacks: a host switches event mode off on every reader
 * (tdUSBSetEventmode() with `enable` 0) before it calls `FreeLibrary`.
 * In a child of `fork`, the unload (at its `exit()`, say) lets go only of
 * the block that the processes share: the readers, connections and event
 * threads came from the parent and are left alone, and the child's copies of
 * the readers' descriptors close when it ends or runs another program. A
 * child that switches event mode on itself switches it off again before it
 * unloads the library.
 */
#ifndef TALLIDOR_USB_H
#define TALLIDOR_USB_H

#include <stdint.h>

/**
 * @defgroup td_version Version
 * @brief The version of this interface and of the library built from it.
 *
 * The build takes its version from these macros (project version, SONAME,
 * version resource, packages); tdUSBGetLibraryVersion() reports
 * #TD_VERSION_STRING. A host compares them with what the loaded library says.
 * @{
 */
/* clang-format off */
#define TD_VERSION_MAJOR 2         /**< Major version: changes when the interface changes incompatibly (the SONAME's number). */
#define TD_VERSION_MINOR 3         /**< Minor version: additions that keep the interface compatible. */
#define TD_VERSION_PATCH 7         /**< Patch version: fixes only. */
#define TD_VERSION_STRING "2.3.7"  /**< "MAJOR.MINOR.PATCH", as tdUSBGetLibraryVersion() gives it. */
/* clang-format on */
/** @} */

#if defined(_WIN32) && !defined(_WIN64)
/** @brief The calling convention of every function and callback: `__stdcall` on 32-bit Windows, the default
 *  elsewhere. */
#define TD_CALL __stdcall
#else
/** @brief The calling convention of every function and callback: `__stdcall` on 32-bit Windows, the default
 *  elsewhere. */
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
/** @brief Marks an exported function: imported from the DLL on Windows (unless `TALLIDOR_USB_STATIC` is
 *  defined), nothing elsewhere. */
#define TD_API __declspec(dllimport)
#else
/** @brief Marks an exported function: imported from the DLL on Windows (unless `TALLIDOR_USB_STATIC` is
 *  defined), nothing elsewhere. */
#define TD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup td_types Codes, records and callbacks
 * @brief The result codes, the records the library fills and the callback types.
 * @{
 */

/**
 * @brief Result of the exported functions: #TD_OK or a negative code.
 *
 * tdUSBGetErrorString() gives each code's fixed English message. -2, -3 and
 * -9 are not assigned: no function returns them.
 */
typedef int32_t ErrorCode;
/** @brief The result codes (#ErrorCode values), with their messages. */
enum {
    TD_OK = 0,                         /**< "Success" */
    TD_ERR_NO_DEVICE = -1,             /**< "No device found" */
    TD_ERR_CANNOT_CONNECT = -4,        /**< "Cannot connect to device" */
    TD_ERR_NOT_CONNECTED = -5,         /**< "No open connection to the Tallidor" */
    TD_ERR_WRONG_PAGE_SIZE = -6,       /**< "Wrong page size" */
    TD_ERR_BUFFER_TOO_SMALL = -7,      /**< "The buffer is too small" */
    TD_ERR_WRONG_PASSWORD = -8,        /**< "Wrong password" */
    TD_ERR_BUSY = -10,                 /**< "The device is busy" (from a monitor callback: see the header's Threads) */
    TD_ERR_DEVICE_NOT_FOUND = -11,     /**< "Device not found" */
    TD_ERR_UNKNOWN = -12,              /**< "Unknown error" */
    TD_ERR_ILLEGAL_DEVICE = -13,       /**< "Illegal device" */
    TD_ERR_WRONG_DATA_SIZE = -14,      /**< "Wrong data size" */
    TD_ERR_READ = -15,                 /**< "Read error" */
    TD_ERR_TIMEOUT = -16,              /**< "Operation timeout" */
    TD_ERR_WRONG_PAGE_COUNT = -17,     /**< "Wrong amount of pages" */
    TD_ERR_WRONG_KEY_TYPE = -18,       /**< "Wrong key type" */
    TD_ERR_EVENT_MODE = -19,           /**< "Tallidor is in event mode" */
    TD_ERR_ILLEGAL_PAGE = -20,         /**< "Illegal page" */
    TD_ERR_WRITE = -21,                /**< "Write error" */
    TD_ERR_MULTIPLE_BOOTLOADERS = -22, /**< "More than one Tallidor in bootloader mode" */
    TD_ERR_CORRUPT_DATA = -23,         /**< "Corrupt data received" */
    TD_ERR_NOT_IMPLEMENTED = -24,      /**< "Function not (yet) implemented" */
    TD_ERR_NO_KEY = -25,               /**< "No key on Tallidor" */
    TD_ERR_TOO_FEW_DATA = -26,         /**< "Too few data (dataSize < pageCount * pageSize)" */
    TD_ERR_INDEX_OUT_OF_RANGE = -27,   /**< "The index is out of range" */
    TD_ERR_ILLEGAL_COLOR = -28,        /**< "Illegal color" */
    TD_ERR_NULL_POINTER = -29          /**< "NULL pointer" */
};

/** @brief State of a reader's connection, as DeviceListEntry::connectionState. */
typedef int32_t ConnectionState;
/** @brief The #ConnectionState values. */
enum {
    TD_STATE_LOST = 0,   /**< could not be opened or was unplugged; path emptied; a scan removes the reader */
    TD_STATE_CLOSED = 1, /**< known, no connection open */
    TD_STATE_OPEN = 2    /**< connection open */
};

/** @brief LED colours of tdUSBSetLED(). */
enum {
    TD_LED_GREEN = 0, /**< green */
    TD_LED_RED = 1,   /**< red */
    TD_LED_OFF = 2    /**< off */
};

/** @brief Command codes of the bootloader's frames (byte 3 of a request and of its answer). */
enum {
    TD_BL_SET_UPDATE_FLAG = 0x01, /**< set the software-update flag (tdUSBSetSoftwareUpdateFlag()) */
    TD_BL_READ = 0x03,            /**< read program memory (tdUSBReadDataFromProgramMemory()) */
    TD_BL_WRITE = 0x04,           /**< write program memory (tdUSBWriteDataToProgramMemory()) */
    TD_BL_ERASE = 0x05,           /**< erase program memory (tdUSBDeleteProgramMemory()) */
    TD_BL_VERSION = 0x06,         /**< bootloader version (tdUSBReadBootLoaderVersion()) */
    TD_BL_RESET = 0xEA            /**< restart the reader (tdUSBResetTallidor()) */
};

/**
 * @brief How a caller sees a reader: 944 bytes, little-endian, no padding.
 *
 * Filled by tdUSBGetDevice(), tdUSBGetDeviceList() and
 * tdUSBGetDeviceListIndex(), which copy every field but the two fillers.
 */
typedef struct DeviceListEntry {
    char serialNumber[50];       /**< the reader's serial number as decimal text, terminated; empty until read;
                                      "0" for a reader in its bootloader */
    uint8_t filler1[2];          /**< never written by the library's copies */
    int32_t connectionState;     /**< a #ConnectionState */
    int32_t reserved;            /**< always 0 */
    char reservedText[100];      /**< always empty */
    int32_t vendorId;            /**< USB vendor ID, 0x04D8 for a reader */
    int32_t productId;           /**< USB product ID, 0xFE2B for a reader */
    int32_t versionNumber;       /**< device release number */
    char friendlyName[255];      /**< the system's friendly name; not terminated when 255 long */
    char deviceDescription[255]; /**< the system's device description; not terminated when 255 long */
    uint16_t productString[128]; /**< the USB product string, UTF-16LE, zero-terminated, the rest zero */
    uint8_t filler2[2];          /**< never written by the library's copies */
    int32_t deviceId;            /**< the reader's device ID */
} DeviceListEntry;

/**
 * @brief The identity of a key: 36 bytes, no padding.
 *
 * Filled by tdUSBGetKeyID() and handed to a #KeyEventCallback. The texts are
 * copied as the reader sent them.
 */
typedef struct KeyIdentity {
    int32_t keyPresent; /**< 1 when a key lies on the reader, 0 otherwise */
    char status[12];    /**< "KEY_PRESENT", "KEY_REMOVED" or "" */
    char id[13];        /**< the key's ID, 12 characters, terminated; "000000000000" means no key */
    char familyCode[3]; /**< the key's family code, 2 characters, terminated; it gives the memory layout */
    char crc[3];        /**< the CRC the reader reports, 2 characters, terminated */
    uint8_t reserved;   /**< fills the record to 36 bytes; not written by tdUSBGetKeyID() */
} KeyIdentity;

/**
 * @brief Sees every report exchanged with a reader (tdUSBEnableMonitoring()).
 *
 * Called for each report the library writes to the reader in its ordinary
 * firmware, before it is written (also in debug mode, when it is then held
 * back), and for each report read from the reader, text and bootloader
 * answers alike. It runs inside the transfer, on the thread doing the
 * transfer (the caller's thread, or the reader's event thread for the
 * reports it reads), while that thread holds the reader's exchange lock: keep
 * it short, since every other operation on the reader waits for it. What it
 * may call is in the header's Threads section: calls on the same reader work;
 * a call that needs another reader that a different thread is using returns
 * #TD_ERR_BUSY at once. The library ignores its result.
 *
 * @param report    the report's bytes, report ID first; valid during the call only
 * @param length    the number of bytes in `report`: as many as were written
 *                  or as the report brought (65 for a reader)
 * @param direction 1 for a report sent to the reader, 0 for one received from it
 */
typedef void(TD_CALL* MonitorCallback)(const uint8_t* report, int32_t length, int32_t direction);
/**
 * @brief A key was put on or taken off a watched reader (tdUSBSetEventmode()).
 *
 * Runs on the reader's event thread, with no library lock held: every
 * function may be called from it, switching event mode off included (the
 * switch then returns at once and the thread ends after this callback has
 * returned).
 *
 * @param deviceId the reader's device ID
 * @param identity the key: `status` "KEY_PRESENT" or "KEY_REMOVED" (a removal
 *                 still names the key that went); the record belongs to the
 *                 event thread and is valid during the call only
 */
typedef void(TD_CALL* KeyEventCallback)(int32_t deviceId, KeyIdentity* identity);
/**
 * @brief Watching a reader ended on its own (tdUSBSetEventmode()).
 *
 * Called at most once per watch, on the reader's event thread, with no
 * library lock held, when the reader went (unplugged, disconnected or
 * removed by a scan; the library then removes its record after the callback)
 * or when a report arrived while no key callback was given. Never called
 * after a switch-off has returned. Every function may be called from it.
 *
 * @param deviceId the reader's device ID
 */
typedef void(TD_CALL* EventEndCallback)(int32_t deviceId);

/** @} */

/**
 * @defgroup td_frame Library
 * @brief Loading, version and path, debug mode, the last error and the messages.
 * @{
 */

#if !defined(_WIN32) || defined(TALLIDOR_USB_DECLARE_DLLMAIN)
/**
 * @brief The library's entry point: the system calls it at load and unload; hosts never call it.
 *
 * Declared for Windows only when `TALLIDOR_USB_DECLARE_DLLMAIN` is defined,
 * since a Windows host has its own `DllMain`. At load it prepares the
 * library; at unload it stops the event threads (Linux) and closes every
 * connection. It sets the last error to #TD_OK. Ordinal 1 of the Windows DLL.
 *
 * @param module   the library's module handle
 * @param reason   1 at load, 0 at unload; other reasons do nothing
 * @param reserved the system's value, not used
 * @return always 1
 */
TD_API int32_t TD_CALL DllMain(void* module, uint32_t reason, void* reserved);
#endif
/**
 * @brief The entry point under a second name (ordinal 2): the same function as DllMain(); hosts never call it.
 *
 * @param module   the library's module handle
 * @param reason   1 at load, 0 at unload; other reasons do nothing
 * @param reserved the system's value, not used
 * @return always 1
 */
TD_API int32_t TD_CALL tdUSBDLLMain(void* module, uint32_t reason, void* reserved);
/**
 * @brief Copies the library's version text, "2.3.7".
 *
 * Zero-fills all `size` bytes, then copies the text. A text of exactly `size`
 * characters fills the buffer without a terminator and gives #TD_OK; a
 * longer one is cut to `size` characters without a terminator and gives
 * #TD_ERR_BUFFER_TOO_SMALL. Needs no reader; does not block. Stores its
 * result as the last error.
 *
 * @param buffer receives the text; must not be NULL
 * @param size   the buffer's size in bytes; 6 or more holds the terminated text
 * @retval TD_OK                   the text was copied
 * @retval TD_ERR_NULL_POINTER     `buffer` is NULL
 * @retval TD_ERR_BUFFER_TOO_SMALL `size` is 0 or less, or shorter than the text
 */
TD_API int32_t TD_CALL tdUSBGetLibraryVersion(char* buffer, int32_t size);
/**
 * @brief Copies the full path of the library file.
 *
 * Exported as "_tdUSBGetLibraryPath@8" by the 32-bit Windows DLL (ordinal
 * 5; a host that resolves it by name, or a C# `DllImport`, uses exactly that
 * name, `EntryPoint = "_tdUSBGetLibraryPath@8"`) and as "tdUSBGetLibraryPath"
 * by the 64-bit DLL (ordinal 5 too) and elsewhere. The path has at most 259 characters. Copies as
 * tdUSBGetLibraryVersion() does, except that a size of 0 or less gives
 * #TD_ERR_NULL_POINTER. Needs no reader; does not block. Stores its result as
 * the last error.
 *
 * @param buffer receives the path; must not be NULL
 * @param size   the buffer's size in bytes; 260 always suffices
 * @retval TD_OK                   the path was copied
 * @retval TD_ERR_NULL_POINTER     `buffer` is NULL, or `size` is 0 or less
 * @retval TD_ERR_BUFFER_TOO_SMALL `size` is shorter than the path (the cut path is left in the buffer)
 */
TD_API int32_t TD_CALL tdUSBGetLibraryPath(char* buffer, int32_t size);
/**
 * @brief Switches a reader's debug mode on or off.
 *
 * While it is on, no command reaches the reader in its ordinary firmware and
 * every exchange with it ends with #TD_ERR_TIMEOUT; the monitor callback
 * still sees each report, and bootloader requests are still written (their
 * answers count as time-outs). A watched reader's event thread then passes
 * no report on. Needs no open connection; does not block. Stores its result
 * as the last error.
 *
 * @param deviceId the reader's device ID
 * @param mode     0 switches it off, any other value on
 * @retval TD_OK                   the mode was set
 * @retval TD_ERR_DEVICE_NOT_FOUND no reader has this ID
 */
TD_API int32_t TD_CALL tdUSBSetDebugMode(int32_t deviceId, int32_t mode);
/**
 * @brief Returns the last error: the code the most recent function (or event thread) stored.
 *
 * One value for the whole process; #TD_OK after loading. Stores nothing.
 *
 * @return the last error
 */
TD_API int32_t TD_CALL tdUSBGetLastError(void);
/**
 * @brief Writes the fixed English message of a code.
 *
 * Writes the message with a terminator at the start of `text` and leaves the
 * bytes behind it alone; a code without a message (-2, -3, -9, positive
 * values, values below -29) gives "Unknown error code (<code>)". The longest
 * message has 46 characters. On success the last error is left as it was,
 * so a caller can translate the last error and read the same code after;
 * the two failures are stored. Does not block.
 *
 * @param code any value
 * @param text receives the message; must not be NULL
 * @param size the buffer's size in bytes; at least 100
 * @retval TD_OK                   the message was written (not stored)
 * @retval TD_ERR_NULL_POINTER     `text` is NULL (checked first)
 * @retval TD_ERR_BUFFER_TOO_SMALL `size` is below 100
 */
TD_API int32_t TD_CALL tdUSBGetErrorString(int32_t code, char* text, int32_t size);

/** @} */

/**
 * @defgroup td_registry Readers and connections
 * @brief Finding readers, the device list, connecting and monitoring.
 * @{
 */

/**
 * @brief Returns the number of readers the last scan left in the list.
 *
 * Stores nothing; does not block.
 *
 * @return the number of readers, 0 before the first scan
 */
TD_API int32_t TD_CALL tdUSBGetNumberOfDevices(void);
/**
 * @brief Brings the list of readers up to date with the readers attached.
 *
 * Enters each new reader with a new device ID (greeting it, which switches
 * its event mode off, and reading its serial number), keeps known readers
 * with their IDs, connections and texts, and removes the readers that are
 * gone or lost (an open one is disconnected first; a watched one's end
 * callback runs). A reader that another program holds open is not entered;
 * a known reader that can no longer be opened becomes #TD_STATE_LOST and
 * goes at the next scan. A device with the reader's IDs whose input or
 * output reports are longer than 1024 bytes (report ID included) is not
 * entered either: as for a device that is not a reader, it gets no device
 * ID, is not greeted and is not counted, and every scan passes over it
 * again. A reader in its bootloader is entered with the serial number "0".
 * IDs of removed readers are free for later scans. The newest reader comes
 * first in the list.
 *
 * Blocks up to about 1.3 s per new reader (the greeting's reply waits up to
 * 1000 ms, the serial number up to 300 ms); known readers are only opened
 * and closed. One scan runs at a time. From a monitor callback it works too:
 * a reader that another thread is using is passed over. Needs no open
 * connection. Stores #TD_OK.
 *
 * @return always #TD_OK
 */
TD_API int32_t TD_CALL tdUSBScanDevices(void);
/**
 * @brief Copies the entries of all readers, newest first, into an array.
 *
 * Slots behind the last reader are zero-filled; the fillers of the filled
 * slots are left alone. Needs no open connection; does not block. Stores its
 * result as the last error.
 *
 * @param entries  the caller's array of `capacity` entries; must not be NULL
 * @param capacity the number of entries in the array; at least
 *                 tdUSBGetNumberOfDevices(); 0 or less writes nothing
 * @retval TD_OK                   the entries were copied
 * @retval TD_ERR_NULL_POINTER     `entries` is NULL
 * @retval TD_ERR_BUFFER_TOO_SMALL `capacity` is below the number of readers
 */
TD_API int32_t TD_CALL tdUSBGetDeviceList(DeviceListEntry* entries, int32_t capacity);
/**
 * @brief Tells whether a reader has this device ID.
 *
 * Needs no open connection; does not block. Stores its result as the last
 * error.
 *
 * @param deviceId the device ID
 * @retval TD_OK                   a reader has this ID
 * @retval TD_ERR_DEVICE_NOT_FOUND none has
 */
TD_API int32_t TD_CALL tdUSBDoesDeviceExist(int32_t deviceId);
/**
 * @brief Copies the entry of the reader at a position of the list.
 *
 * Position 0 is the reader found last. The entry's fillers are left alone.
 * Needs no open connection; does not block. Stores its result as the last
 * error.
 *
 * @param entry receives the entry; must not be NULL
 * @param index the position, 0 to tdUSBGetNumberOfDevices() - 1
 * @retval TD_OK                     the entry was copied
 * @retval TD_ERR_NO_DEVICE          the list is empty (checked first)
 * @retval TD_ERR_NULL_POINTER       `entry` is NULL
 * @retval TD_ERR_INDEX_OUT_OF_RANGE `index` is negative or not below the number of readers
 */
TD_API int32_t TD_CALL tdUSBGetDeviceListIndex(DeviceListEntry* entry, int32_t index);
/**
 * @brief Copies the entry of the reader with a device ID.
 *
 * The entry is zero-filled first (all 944 bytes), then filled. Needs no open
 * connection; does not block. Stores its result as the last error.
 *
 * @param deviceId the reader's device ID
 * @param entry    receives the entry; must not be NULL; left alone for an unknown ID
 * @retval TD_OK                   the entry was copied
 * @retval TD_ERR_DEVICE_NOT_FOUND no reader has this ID (checked first)
 * @retval TD_ERR_NULL_POINTER     `entry` is NULL
 */
TD_API int32_t TD_CALL tdUSBGetDevice(int32_t deviceId, DeviceListEntry* entry);
/**
 * @brief Returns the device ID that the next scan gives to the next new reader.
 *
 * Always an ID that no reader has, not always the smallest free one. Stores
 * nothing and changes nothing; does not block.
 *
 * @return a device ID, 0 or more
 */
TD_API int32_t TD_CALL tdUSBGetFreeDeviceID(void);
/**
 * @brief Opens a connection to a reader.
 *
 * While it is open, no other program (and no other handle) can open the
 * reader. Connecting an open reader changes nothing. A reader that cannot be
 * opened (another program holds it) keeps #TD_STATE_CLOSED with its path
 * emptied: its ID cannot be connected again, and the next scan enters the
 * reader anew under a new ID. Does not block beyond opening the device.
 * Stores its result as the last error.
 *
 * @param deviceId the reader's device ID
 * @retval TD_OK                   the connection is open
 * @retval TD_ERR_DEVICE_NOT_FOUND no reader has this ID
 * @retval TD_ERR_CANNOT_CONNECT   the reader cannot be opened, or it is #TD_STATE_LOST
 * @retval TD_ERR_BUSY             called from a monitor callback while another thread uses this reader
 */
TD_API int32_t TD_CALL tdUSBConnectToDevice(int32_t deviceId);
/**
 * @brief Closes a reader's connection.
 *
 * Cancels what is pending on it. On a watched reader, the event thread then
 * finds the reader gone: its end callback runs and the reader leaves the
 * list. The reader's path is kept, so it can be connected again. Stores its
 * result as the last error.
 *
 * @param deviceId the reader's device ID
 * @retval TD_OK                   the connection was closed
 * @retval TD_ERR_DEVICE_NOT_FOUND no reader has this ID
 * @retval TD_ERR_NO_DEVICE        the reader's connection is not open; nothing changes
 * @retval TD_ERR_BUSY             called from a monitor callback while another thread uses this reader
 */
TD_API int32_t TD_CALL tdUSBDisconnectFromDevice(int32_t deviceId);
/**
 * @brief Sets the callback that sees every report exchanged with a reader.
 *
 * Replaces a callback set before. The callback stays set across disconnect
 * and reconnect and ends with the reader's record. It also sees the
 * password of tdUSBDeleteEEPROM(). Needs no open connection; does not block.
 * Stores its result as the last error.
 *
 * @param deviceId the reader's device ID
 * @param callback the #MonitorCallback; NULL clears it
 * @retval TD_OK                   the callback was set
 * @retval TD_ERR_DEVICE_NOT_FOUND no reader has this ID; nothing is set
 */
TD_API int32_t TD_CALL tdUSBEnableMonitoring(int32_t deviceId, MonitorCallback callback);
/**
 * @brief Clears a reader's monitor callback.
 *
 * Needs no open connection; does not block. Stores its result as the last
 * error.
 *
 * @param deviceId the reader's device ID
 * @retval TD_OK                   the callback was cleared
 * @retval TD_ERR_DEVICE_NOT_FOUND no reader has this ID
 */
TD_API int32_t TD_CALL tdUSBDisableMonitoring(int32_t deviceId);

/** @} */

/**
 * @defgroup td_keys Keys
 * @brief The key on a reader: its identity, memory geometry, pages, and event mode.
 *
 * Family codes the library knows: "23" (16 pages of 32 bytes), "14" (1 page
 * of 32 bytes), "37" (511 pages of 64 bytes). Keys of other families have no
 * memory as far as the library is concerned.
 * @{
 */

/**
 * @brief Reads the identity of the key on the reader.
 *
 * Sends "key" and waits up to 1000 ms for the reply, in up to five attempts,
 * so a reader that does not answer holds the call about 5 s. `keyPresent` is
 * 0 unless the reply names a key; a reply that names nothing known gives
 * #TD_OK with empty texts. Needs an open connection. Stores its result as
 * the last error.
 *
 * @param deviceId the reader's device ID
 * @param identity receives the key's identity; must not be NULL
 * @retval TD_OK                   the reader answered; `identity` says whether a key is there
 * @retval TD_ERR_NULL_POINTER     `identity` is NULL (checked first; nothing is sent)
 * @retval TD_ERR_DEVICE_NOT_FOUND no reader has this ID
 * @retval TD_ERR_NOT_CONNECTED    the reader's connection is not open, or the reader was found unplugged (the
 *                                 query then ends at once)
 * @retval TD_ERR_BUSY             called from a monitor callback while another thread uses this reader
 * @retval TD_ERR_TIMEOUT          five attempts brought no reply (also in debug mode)
 * @retval TD_ERR_EVENT_MODE       the connection was found lost while the reader is watched
 * @retval TD_ERR_UNKNOWN          a transfer failed for another reason
 */
TD_API int32_t TD_CALL tdUSBGetKeyID(int32_t deviceId, KeyIdentity* identity);
/**
 * @brief Returns the page size of the key on the reader.
 *
 * Queries the key afresh, as tdUSBGetKeyID() does (up to about 5 s for a
 * reader that does not answer). A size is not stored as the last error (it
 * then holds the key query's result); the failures are. Needs an open
 * connection.
 *
 * @param deviceId the reader's device ID
 * @return the page size in bytes (32 or 64); 0 for a key family the library
 *         does not know; #TD_ERR_NO_KEY (-25) when no key lies on the reader
 *         or the query got no answer; #TD_ERR_DEVICE_NOT_FOUND,
 *         #TD_ERR_NOT_CONNECTED or #TD_ERR_BUSY as for every operation on a reader
 */
TD_API int32_t TD_CALL tdUSBGetKeyPageSize(int32_t deviceId);
/**
 * @brief Returns the number of pages of the key on the reader.
 *
 * Queries the key afresh, as tdUSBGetKeyID() does (up to about 5 s for a
 * reader that does not answer). A count is not stored as the last error; the
 * failures are. Needs an open connection.
 *
 * @param deviceId the reader's device ID
 * @return the number of pages (16, 1 or 511); 0 for no key, a key family the
 *         library does not know or a query without answer;
 *         #TD_ERR_DEVICE_NOT_FOUND, #TD_ERR_NOT_CONNECTED or #TD_ERR_BUSY as
 *         for every operation on a reader
 */
TD_API int32_t TD_CALL tdUSBGetNrOfPages(int32_t deviceId);
/**
 * @brief Reads one page of the key on the reader.
 *
 * Zero-fills all `size` bytes first; a failure leaves them zero. On #TD_OK
 * the first page-size bytes hold the page. Queries the key twice (page count
 * and page size, up to 5 s each without an answer), always waits 100 ms for
 * a report left from earlier, then 1000 ms for the reply to the read command
 * and up to 500 ms for each report of page text. Needs an open connection.
 * Stores its result as the last error, except #TD_ERR_ILLEGAL_PAGE.
 *
 * @param deviceId the reader's device ID
 * @param page     the page index, 0 to tdUSBGetNrOfPages() - 1
 * @param buffer   receives the page; must not be NULL
 * @param size     the buffer's size in bytes; at least the page size (32 or 64)
 * @retval TD_OK                   the page was read
 * @retval TD_ERR_NULL_POINTER     `buffer` is NULL (checked first)
 * @retval TD_ERR_BUFFER_TOO_SMALL `size` is 0 or less, or below the key's page size
 * @retval TD_ERR_DEVICE_NOT_FOUND no reader has this ID, or it was found unplugged during the call
 * @retval TD_ERR_NO_DEVICE        the reader left the list during the call
 * @retval TD_ERR_NOT_CONNECTED    the reader's connection is not open (also after it was found unplugged)
 * @retval TD_ERR_BUSY             called from a monitor callback while another thread uses this reader
 * @retval TD_ERR_ILLEGAL_PAGE     `page` is out of range, or there is no key of a known family, or the key
 *                                 query got no answer (not stored: the last error keeps what the key query stored)
 * @retval TD_ERR_WRONG_KEY_TYPE   the page size is neither 32 nor 64
 * @retval TD_ERR_READ             the reader refused the read ("NOK")
 * @retval TD_ERR_TIMEOUT          no reply or no page text came (also in debug mode)
 * @retval TD_ERR_CORRUPT_DATA     the page text has the wrong length or a character that is not an uppercase
 *                                 hexadecimal digit
 * @retval TD_ERR_EVENT_MODE       the connection was found lost while the reader is watched
 * @retval TD_ERR_UNKNOWN          a transfer failed for another reason
 */
TD_API int32_t TD_CALL tdUSBReadPageFromKey(int32_t deviceId, int32_t page, uint8_t* buffer, int32_t size);
/**
 * @brief Writes a run of pages to the key on the reader, from page 0 on.
 *
 * The arguments are checked in the order of the codes below; a call that
 * breaks several rules gets the first code. Exactly `pageCount` pages are
 * written, from the start of `data`. Queries the key twice (up to 5 s each
 * without an answer), then each exchange of the write waits up to 1000 ms for
 * its reply (two for the preamble, one per page). Needs an open connection.
 * Stores its result as the last error.
 *
 * @param deviceId  the reader's device ID
 * @param pageCount the number of pages, 1 to tdUSBGetNrOfPages()
 * @param data      the pages' bytes, page 0 first; must not be NULL
 * @param size      the data's size in bytes: a whole multiple of the page
 *                  size and at least `pageCount` times the page size
 * @retval TD_OK                   the pages were written
 * @retval TD_ERR_DEVICE_NOT_FOUND no reader has this ID, or it was found unplugged during the call
 * @retval TD_ERR_NOT_CONNECTED    the reader's connection is not open (also after it was found unplugged)
 * @retval TD_ERR_BUSY             called from a monitor callback while another thread uses this reader
 * @retval TD_ERR_NULL_POINTER     `data` is NULL
 * @retval TD_ERR_TIMEOUT          debug mode is on (nothing is sent); or a reply was missing, a send failed,
 *                                 or the reader refused a step ("NOK")
 * @retval TD_ERR_WRONG_KEY_TYPE   no key, or a key family the library does not know
 * @retval TD_ERR_WRONG_PAGE_SIZE  `size` is not a whole multiple of the page size
 * @retval TD_ERR_WRONG_PAGE_COUNT `pageCount` is 0 or less, or more than the key has
 * @retval TD_ERR_TOO_FEW_DATA     `size` is below `pageCount` times the page size
 */
TD_API int32_t TD_CALL tdUSBWritePagesToKey(int32_t deviceId, int32_t pageCount, const uint8_t* data, int32_t size);
/**
 * @brief Switches a reader's event mode on or off, optionally watching it with an event thread.
 *
 * In event mode the reader reports each key put on or taken off by itself.
 * Switching on with `startThread` non-zero starts the reader's event thread,
 * which calls `keyCallback` for each key event and `endCallback` when the
 * watch ends on its own; a watch already running is stopped first. Switching
 * on without a thread leaves nobody reading the reports. Operations on a
 * watched reader still work: the thread reads the reader's input and hands
 * each operation its replies.
 *
 * Blocks up to 1000 ms for the reader's reply, and a switch-on that starts a
 * thread then waits 1000 ms more. A switch-off stops the watch before "evl"
 * goes out and waits until the event thread has ended, so no callback runs
 * after it returns; called from the thread's own key or end callback, or
 * from a monitor callback, it returns without waiting and the thread ends
 * after the callback. Needs an open connection. Stores its result as the last
 * error.
 *
 * @param deviceId    the reader's device ID
 * @param enable      non-zero switches event mode on ("evs"), 0 off ("evl")
 * @param startThread non-zero starts an event thread when switching on; not looked at when switching off
 * @param keyCallback called on the event thread for each key event; may be NULL (the first report then ends
 *                    the watch and calls `endCallback`)
 * @param endCallback called on the event thread when the watch ends on its own; may be NULL
 * @retval TD_OK                   switched
 * @retval TD_ERR_DEVICE_NOT_FOUND no reader has this ID, or it was found unplugged during the call
 * @retval TD_ERR_NOT_CONNECTED    the reader's connection is not open (also after it was found unplugged)
 * @retval TD_ERR_BUSY             called from a monitor callback while another thread uses this reader
 * @retval TD_ERR_TIMEOUT          no reply within 1000 ms (also in debug mode)
 * @retval TD_ERR_READ             the reply was not "Eventmode on" / "Eventmode off"; nothing is watched
 * @retval TD_ERR_UNKNOWN          the thread could not be started (the reader stays in event mode, unwatched),
 *                                 or a transfer failed for another reason
 */
TD_API int32_t TD_CALL tdUSBSetEventmode(int32_t deviceId, int32_t enable, int32_t startThread,
                                         KeyEventCallback keyCallback, EventEndCallback endCallback);

/** @} */

/**
 * @defgroup td_reader Reader settings and EEPROM
 * @brief The reader's LED, configuration mode, time-out, firmware version, serial number and EEPROM.
 *
 * Every function here needs an open connection and returns, besides its own
 * codes, #TD_ERR_DEVICE_NOT_FOUND (no reader has the ID, or it was found
 * unplugged during the call), #TD_ERR_NOT_CONNECTED (its connection is not
 * open) and
 * #TD_ERR_BUSY (called from a monitor callback while another thread uses the
 * reader). A failed transfer gives #TD_ERR_UNKNOWN, or #TD_ERR_EVENT_MODE
 * when the connection was found lost while the reader is watched.
 * @{
 */

/**
 * @brief Sets the reader's LED.
 *
 * Sends one command and reads no reply; blocks only for the write (up to
 * 1000 ms). Stores its result as the last error.
 *
 * @param deviceId the reader's device ID
 * @param color    #TD_LED_GREEN, #TD_LED_RED or #TD_LED_OFF
 * @retval TD_OK                   the command went out
 * @retval TD_ERR_ILLEGAL_COLOR    `color` is none of the three (checked after the connection; nothing is sent)
 * @retval TD_ERR_TIMEOUT          the write did not complete (also in debug mode)
 * @retval TD_ERR_DEVICE_NOT_FOUND see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBSetLED(int32_t deviceId, int32_t color);
/**
 * @brief Switches the reader's configuration mode on or off.
 *
 * Sends "ems" or "eml" and waits up to 1000 ms for the reply, which must be
 * "OK Config Mode on" or "OK Config Mode off" as asked. Stores its result as
 * the last error.
 *
 * @param deviceId the reader's device ID
 * @param on       non-zero switches it on, 0 off
 * @retval TD_OK                   switched
 * @retval TD_ERR_TIMEOUT          no reply within 1000 ms (also in debug mode)
 * @retval TD_ERR_READ             the reply lacked the expected phrase
 * @retval TD_ERR_DEVICE_NOT_FOUND see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBSetSettingmode(int32_t deviceId, int32_t on);
/**
 * @brief Switches the reader's time-out off.
 *
 * Sends "sto" and waits up to 1000 ms for the reply "Timeout OFF". Stores its
 * result as the last error.
 *
 * @param deviceId the reader's device ID
 * @retval TD_OK                   switched off
 * @retval TD_ERR_TIMEOUT          no reply within 1000 ms (also in debug mode)
 * @retval TD_ERR_READ             the reply lacked "Timeout OFF"
 * @retval TD_ERR_DEVICE_NOT_FOUND see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBDeactivateTimeout(int32_t deviceId);
/**
 * @brief Copies the first 11 characters of the reader's firmware version text.
 *
 * The buffer is zero-filled, then receives the text as the reader sent it:
 * with exactly 11 bytes and a reply of 11 characters or more there is no
 * terminator, so pass 12 bytes or more for a terminated text. Sends "ver"
 * and waits up to 500 ms for the reply. Stores its result as the last error,
 * except #TD_ERR_BUFFER_TOO_SMALL.
 *
 * @param deviceId the reader's device ID
 * @param version  receives the text; must not be NULL
 * @param size     the buffer's size in bytes; at least 11
 * @retval TD_OK                   the text was copied
 * @retval TD_ERR_NULL_POINTER     `version` is NULL (checked first)
 * @retval TD_ERR_BUFFER_TOO_SMALL `size` is below 11 (not stored; the buffer holds an empty text and the reader
 *                                 is not addressed)
 * @retval TD_ERR_TIMEOUT          no reply within 500 ms (also in debug mode)
 * @retval TD_ERR_DEVICE_NOT_FOUND see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBGetFirmwareVersion(int32_t deviceId, char* version, int32_t size);
/**
 * @brief Reads the reader's serial number from its EEPROM and copies it as decimal text.
 *
 * Refreshes the reader's DeviceListEntry::serialNumber and, when `buffer` is
 * not NULL, copies it: at most 50 characters, the rest of the 50 bytes
 * zero-filled. The copy happens after a failed read too: the caller then
 * gets the text read before. A reader whose image does not arrive whole
 * reads "0". Sends "ree" and waits up to six times 50 ms for the image.
 * Stores its result as the last error, except #TD_ERR_BUFFER_TOO_SMALL.
 *
 * @param deviceId the reader's device ID
 * @param buffer   receives the text; may be NULL to refresh the entry only
 * @param size     the buffer's size in bytes; at least 50 (not looked at when `buffer` is NULL)
 * @retval TD_OK                   read (a serial number that is not a complete hexadecimal number in the image
 *                                 leaves the text as it was)
 * @retval TD_ERR_BUFFER_TOO_SMALL `size` is below 50 (checked first; not stored; the reader is not addressed)
 * @retval TD_ERR_READ             "ree" could not be sent, or no end of the image came within six reads
 * @retval TD_ERR_DEVICE_NOT_FOUND see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBGetSerialNumber(int32_t deviceId, char* buffer, int32_t size);
/**
 * @brief Reads the reader's 64-byte EEPROM.
 *
 * Zero-fills all `size` bytes, then fills bytes 0 to 63; bytes 32 (low) and
 * 33 (high) hold the serial number. Sends "ree" and reads in 500 ms reads
 * until the reader falls silent, so the call always lasts at least 500 ms
 * after the image (at most 16 reads). Stores its result as the last error.
 *
 * @param deviceId the reader's device ID
 * @param data     receives the image; must not be NULL
 * @param size     the buffer's size in bytes; at least 64
 * @retval TD_OK                   the image was read
 * @retval TD_ERR_NULL_POINTER     `data` is NULL
 * @retval TD_ERR_BUFFER_TOO_SMALL `size` is below 64 (the buffer is left zero)
 * @retval TD_ERR_TIMEOUT          nothing came (also in debug mode)
 * @retval TD_ERR_CORRUPT_DATA     the image was short, not uppercase hexadecimal, or spread over more than 16
 *                                 reports
 * @retval TD_ERR_DEVICE_NOT_FOUND see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBReadDataFromEEPROM(int32_t deviceId, uint8_t* data, int32_t size);
/**
 * @brief Writes the reader's whole 64-byte EEPROM, serial number included.
 *
 * Three exchanges ("wee", "001", the image), each waiting up to 1000 ms for
 * its reply. After a failure the EEPROM holds what the reader made of the
 * steps it received. Stores its result as the last error.
 *
 * @param deviceId the reader's device ID
 * @param data     the 64 bytes; must not be NULL
 * @param size     exactly 64
 * @retval TD_OK                   written
 * @retval TD_ERR_WRONG_PAGE_SIZE  `size` is not 64 (nothing is sent)
 * @retval TD_ERR_NULL_POINTER     `data` is NULL
 * @retval TD_ERR_TIMEOUT          a reply was missing (also in debug mode), or the reader refused the write
 * @retval TD_ERR_ILLEGAL_PAGE     the reader did not confirm the page number
 * @retval TD_ERR_WRITE            the reader did not confirm the data
 * @retval TD_ERR_DEVICE_NOT_FOUND see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBWriteDataToEEPROM(int32_t deviceId, const uint8_t* data, int32_t size);
/**
 * @brief Erases the reader's EEPROM, if the reader accepts the password.
 *
 * Sends "del", then the password; the reader alone judges it. The password
 * goes to the reader and nowhere else: the library neither logs, keeps nor
 * copies it (a monitor callback still sees its report). Waits up to three
 * times 1000 ms for replies. Stores its result as the last error.
 *
 * @param deviceId the reader's device ID
 * @param password the password text, terminated; must not be NULL
 * @retval TD_OK                   erased
 * @retval TD_ERR_NULL_POINTER     `password` is NULL (nothing is sent)
 * @retval TD_ERR_TIMEOUT          no reply (also in debug mode), or the reader did not ask for the password (it
 *                                 is then not sent)
 * @retval TD_ERR_WRONG_PASSWORD   the reader refused the password
 * @retval TD_ERR_UNKNOWN          the reader neither accepted nor refused it
 * @retval TD_ERR_DEVICE_NOT_FOUND see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBDeleteEEPROM(int32_t deviceId, const char* password);

/** @} */

/**
 * @defgroup td_bootloader Firmware maintenance
 * @brief The reader's bootloader: version, update flag, reset and program memory.
 *
 * These functions talk to a reader that runs its bootloader (it carries the
 * same USB IDs, so a scan finds it, with the serial number "0"). Each sends
 * one request frame and, except the reset, waits for one answer. Every one
 * needs an open connection, checks it before its own arguments, and returns,
 * besides its own codes, #TD_ERR_DEVICE_NOT_FOUND (no reader has the ID),
 * #TD_ERR_NOT_CONNECTED (its connection is not open, or the request could
 * not be written because the reader went), #TD_ERR_BUSY (called from a
 * monitor callback while another thread uses the reader) and #TD_ERR_TIMEOUT
 * (the write did not complete within 1000 ms, or no answer came in time, or
 * debug mode is on). Each stores its result as the last error.
 *
 * Program-memory addresses are three bytes that go to the bootloader
 * unchanged, in the caller's order; the reader reads them as a little-endian
 * 24-bit number (first byte lowest). The library checks no range or
 * alignment.
 * @{
 */

/**
 * @brief Reads the bootloader's version, three characters such as "1.0".
 *
 * Zero-fills all `size` bytes, then copies the three characters: a buffer of
 * exactly 3 bytes gets no terminator. Waits up to 2000 ms for the answer.
 *
 * @param deviceId the reader's device ID
 * @param buffer   receives the version; must not be NULL
 * @param size     the buffer's size in bytes; at least 3, 4 for a terminated text
 * @retval TD_OK                   read
 * @retval TD_ERR_NULL_POINTER     `buffer` is NULL
 * @retval TD_ERR_BUFFER_TOO_SMALL `size` is below 3
 * @retval TD_ERR_READ             the answer was not a version answer (the buffer is left zero)
 * @retval TD_ERR_TIMEOUT          see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBReadBootLoaderVersion(int32_t deviceId, char* buffer, int32_t size);
/**
 * @brief Sets the bootloader's software-update flag.
 *
 * Waits up to 3000 ms for the answer; an answer without the flag's mark
 * makes it read the bootloader's version as well (up to 2000 ms more), since
 * the answer of bootloader "1.0" has no mark.
 *
 * @param deviceId the reader's device ID
 * @retval TD_OK          set
 * @retval TD_ERR_READ    the answer did not confirm it
 * @retval TD_ERR_TIMEOUT see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBSetSoftwareUpdateFlag(int32_t deviceId);
/**
 * @brief Restarts the reader from its bootloader.
 *
 * Reads no answer: the reader restarts at once and comes back as a new USB
 * device, which the next scan enters under a new device ID. Blocks only for
 * the write (up to 1000 ms).
 *
 * @param deviceId the reader's device ID
 * @retval TD_OK          the request was written
 * @retval TD_ERR_TIMEOUT see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBResetTallidor(int32_t deviceId);
/**
 * @brief Erases the block of program memory that holds an address.
 *
 * The reader erases the 64-byte block that holds the address to 0xFF. Waits
 * up to 3000 ms for the answer.
 *
 * @param deviceId the reader's device ID
 * @param address  three bytes, sent to the bootloader unchanged in this order; must not be NULL
 * @retval TD_OK               erased
 * @retval TD_ERR_NULL_POINTER `address` is NULL
 * @retval TD_ERR_READ         the answer did not confirm it
 * @retval TD_ERR_TIMEOUT      see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBDeleteProgramMemory(int32_t deviceId, const uint8_t* address);
/**
 * @brief Writes up to 16 bytes of program memory at an address.
 *
 * Program memory is written into erased blocks (tdUSBDeleteProgramMemory()).
 * Waits up to 3000 ms for the answer.
 *
 * @param deviceId the reader's device ID
 * @param address  three bytes, sent to the bootloader unchanged in this order; must not be NULL
 * @param data     the bytes to write; may be NULL only when `size` is 0
 * @param size     the number of bytes, 0 to 16
 * @retval TD_OK                  written
 * @retval TD_ERR_NULL_POINTER    `address` is NULL (checked first), or `data` is NULL with `size` above 0
 * @retval TD_ERR_WRONG_DATA_SIZE `size` is outside 0 to 16 (nothing is sent)
 * @retval TD_ERR_WRITE           the answer did not confirm it
 * @retval TD_ERR_TIMEOUT         see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBWriteDataToProgramMemory(int32_t deviceId, const uint8_t* address, const uint8_t* data,
                                                     int32_t size);
/**
 * @brief Reads up to 61 bytes of program memory from an address.
 *
 * Zero-fills the `count` bytes first; a failed read leaves them zero. One
 * answer carries at most 61 bytes, so a read of more always ends with
 * #TD_ERR_READ. Waits up to 3000 ms for the answer.
 *
 * @param deviceId the reader's device ID
 * @param address  three bytes, sent to the bootloader unchanged in this order; must not be NULL
 * @param buffer   receives `count` bytes; must not be NULL
 * @param count    the number of bytes to read, 1 to 61
 * @retval TD_OK                   read
 * @retval TD_ERR_NULL_POINTER     `address` or `buffer` is NULL
 * @retval TD_ERR_BUFFER_TOO_SMALL `count` is 0 or less
 * @retval TD_ERR_READ             the answer did not carry `count` bytes (also for reads of more than 61 bytes,
 *                                 or outside the reader's memory)
 * @retval TD_ERR_TIMEOUT          see the group's description; so are the codes not listed here
 */
TD_API int32_t TD_CALL tdUSBReadDataFromProgramMemory(int32_t deviceId, const uint8_t* address, uint8_t* buffer,
                                                      int32_t count);
/**
 * @brief Not implemented: returns #TD_ERR_NOT_IMPLEMENTED (-24).
 *
 * Stores the code; checks nothing and addresses no reader.
 *
 * @param ignored not looked at
 * @return #TD_ERR_NOT_IMPLEMENTED
 */
TD_API int32_t TD_CALL tdUSBSetSerialisation(int32_t ignored);
/**
 * @brief Not implemented: returns #TD_ERR_NOT_IMPLEMENTED (-24); the same function as tdUSBSetSerialisation().
 *
 * Stores the code; checks nothing and addresses no reader.
 *
 * @param ignored not looked at
 * @return #TD_ERR_NOT_IMPLEMENTED
 */
TD_API int32_t TD_CALL tdUSBResetSerialisation(int32_t ignored);
/**
 * @brief Not implemented: returns #TD_ERR_NOT_IMPLEMENTED (-24).
 *
 * Stores the code; checks nothing and addresses no reader.
 *
 * @param ignored1 not looked at
 * @param ignored2 not looked at
 * @param ignored3 not looked at
 * @return #TD_ERR_NOT_IMPLEMENTED
 */
TD_API int32_t TD_CALL tdUSBWriteRawData(int32_t ignored1, int32_t ignored2, int32_t ignored3);

/** @} */

#ifdef __cplusplus
}
#endif

/* The records are part of the binary interface. */
#ifdef __cplusplus
#include <cstddef>
/** @brief The compile-time check of the records' layout; undefined again at the end of the header. */
#define TD_STATIC_ASSERT static_assert
#else
#include <stddef.h>
/** @brief The compile-time check of the records' layout; undefined again at the end of the header. */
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
