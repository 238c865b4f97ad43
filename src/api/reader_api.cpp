// The reader's exports: LED, setting mode, time-out, firmware version,
// serial number and EEPROM.
#include <cstring>

#include "api/export_guard.h"
#include "core/call_frame.h"
#include "core/eeprom.h"
#include "core/error_model.h"
#include "core/serial_number.h"
#include "core/settings.h"

using namespace td;

extern "C" {

TD_API int32_t TD_CALL tdUSBSetLED(int32_t deviceId, int32_t color) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        return StoreLastError(SetLed(*frame.reader, color));
    });
}

TD_API int32_t TD_CALL tdUSBSetSettingmode(int32_t deviceId, int32_t on) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        // Only the phrase that matches the switch counts.
        return StoreLastError(on != 0 ? ConfirmedCommand(deviceId, "ems", "OK Config Mode on")
                                      : ConfirmedCommand(deviceId, "eml", "OK Config Mode off"));
    });
}

TD_API int32_t TD_CALL tdUSBDeactivateTimeout(int32_t deviceId) {
    return RunExport(__func__, deviceId,
                     [&]() -> int32_t { return StoreLastError(ConfirmedCommand(deviceId, "sto", "Timeout OFF")); });
}

TD_API int32_t TD_CALL tdUSBGetFirmwareVersion(int32_t deviceId, char* version, int32_t size) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        if (version == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (size >= 1) version[0] = '\0';
        if (size < static_cast<int32_t>(kFirmwareVersionChars)) return TD_ERR_BUFFER_TOO_SMALL;  // not stored
        std::memset(version, 0, static_cast<size_t>(size));

        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        return StoreLastError(ReadFirmwareVersion(*frame.reader, version));
    });
}

TD_API int32_t TD_CALL tdUSBGetSerialNumber(int32_t deviceId, char* buffer, int32_t size) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        if (buffer != nullptr) {
            if (size < kSerialBufferMin) return TD_ERR_BUFFER_TOO_SMALL;  // not stored
            std::memset(buffer, 0, static_cast<size_t>(size));
        }
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        const ErrorCode result = ReadSerialNumber(*frame.reader);
        if (buffer != nullptr) {
            // The text and zeros behind it: bytes an earlier, longer number
            // left in the field never reach the caller.
            const DeviceListEntry entry = EntryOf(frame.reader->record());
            static_assert(sizeof entry.serialNumber == kSerialBufferMin);
            std::strncpy(buffer, entry.serialNumber, kSerialBufferMin);
        }
        return StoreLastError(result);
    });
}

TD_API int32_t TD_CALL tdUSBReadDataFromEEPROM(int32_t deviceId, uint8_t* data, int32_t size) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        if (data == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (size < 1) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        std::memset(data, 0, static_cast<size_t>(size));
        if (size < static_cast<int32_t>(kEepromBytes)) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        return StoreLastError(ReadEeprom(*frame.reader, data));
    });
}

TD_API int32_t TD_CALL tdUSBWriteDataToEEPROM(int32_t deviceId, const uint8_t* data, int32_t size) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        if (size != static_cast<int32_t>(kEepromBytes)) return StoreLastError(TD_ERR_WRONG_PAGE_SIZE);
        if (data == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        return StoreLastError(WriteEeprom(*frame.reader, data));
    });
}

TD_API int32_t TD_CALL tdUSBDeleteEEPROM(int32_t deviceId, const char* password) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        if (password == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        return StoreLastError(DeleteEeprom(*frame.reader, password));
    });
}

}  // extern "C"
