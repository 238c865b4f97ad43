// The reader's exports: LED, setting mode, time-out, firmware version,
// serial number and EEPROM.
#include <cstring>

#include "api/export_guard.h"
#include "client/reader_frame.h"
#include "core/error_model.h"

using namespace td;

extern "C" {

// Forwards LED, mode, version, serial number and EEPROM calls to the session behind a ReaderFrame,
// and returns the session's code after storing it as the last error. The frame must report TD_OK
// before its session is used. Most calls check their arguments after the frame, but the firmware
// version and serial number calls check and clear the buffer before it. In those two a buffer that
// is too small is returned without being stored, so tdUSBGetLastError keeps its earlier value.
TD_API int32_t TD_CALL tdUSBSetLED(int32_t deviceId, int32_t color) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        return StoreLastError(frame.session().SetLed(frame.caller(), color));
    });
}

TD_API int32_t TD_CALL tdUSBSetSettingmode(int32_t deviceId, int32_t on) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        // Any non-zero value turns the mode on, so 1, 2 and -1 mean the same.
        return StoreLastError(frame.session().SetSettingMode(frame.caller(), on != 0));
    });
}

TD_API int32_t TD_CALL tdUSBDeactivateTimeout(int32_t deviceId) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        return StoreLastError(frame.session().DeactivateTimeout(frame.caller()));
    });
}

TD_API int32_t TD_CALL tdUSBGetFirmwareVersion(int32_t deviceId, char* version, int32_t size) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        if (version == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        // A buffer too short for the version still ends up as an empty string if it has at least
        // one byte. With a size of 0 or less nothing is written.
        if (size >= 1) version[0] = '\0';
        if (size < static_cast<int32_t>(kFirmwareVersionChars)) return TD_ERR_BUFFER_TOO_SMALL;  // not stored
        // Clearing ahead of the frame means that a caller whose frame fails finds an empty string
        // and no stale text.
        std::memset(version, 0, static_cast<size_t>(size));

        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        return StoreLastError(frame.session().ReadFirmwareVersion(frame.caller(), version));
    });
}

TD_API int32_t TD_CALL tdUSBGetSerialNumber(int32_t deviceId, char* buffer, int32_t size) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        // A null buffer is allowed: its size is then ignored and the null goes on to
        // ReadSerialNumber. A buffer that is given but too small is left untouched.
        if (buffer != nullptr) {
            if (size < kSerialBufferMin) return TD_ERR_BUFFER_TOO_SMALL;  // not stored
            std::memset(buffer, 0, static_cast<size_t>(size));
        }
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        return StoreLastError(frame.session().ReadSerialNumber(frame.caller(), buffer));
    });
}

TD_API int32_t TD_CALL tdUSBReadDataFromEEPROM(int32_t deviceId, uint8_t* data, int32_t size) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        if (data == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (size < 1) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        // The clearing comes between the two size checks on purpose to callers: a buffer shorter
        // than kEepromBytes is zeroed over its whole size and then refused, while in a longer one
        // the bytes past the EEPROM data stay zero.
        std::memset(data, 0, static_cast<size_t>(size));
        if (size < static_cast<int32_t>(kEepromBytes)) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        return StoreLastError(frame.session().ReadEeprom(frame.caller(), data));
    });
}

TD_API int32_t TD_CALL tdUSBWriteDataToEEPROM(int32_t deviceId, const uint8_t* data, int32_t size) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        // The size must match exactly, since WriteEeprom is not told it and partial writes are not
        // offered. Null data with a wrong size gets the size error.
        if (size != static_cast<int32_t>(kEepromBytes)) return StoreLastError(TD_ERR_WRONG_PAGE_SIZE);
        if (data == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        return StoreLastError(frame.session().WriteEeprom(frame.caller(), data));
    });
}

TD_API int32_t TD_CALL tdUSBDeleteEEPROM(int32_t deviceId, const char* password) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        // Only null is refused here; whether the password is right shows in the code that
        // DeleteEeprom returns.
        if (password == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        return StoreLastError(frame.session().DeleteEeprom(frame.caller(), password));
    });
}

}  // extern "C"
