// The firmware maintenance exports: the bootloader's version, the update
// flag, the reset, program memory, and the functions kept for older hosts.
#include <cstring>

#include "api/export_guard.h"
#include "client/reader_frame.h"
#include "core/error_model.h"

using namespace td;

extern "C" {

// Forwards the maintenance calls to the session of the reader with the given device ID. Each call
// that reaches a device builds a ReaderFrame first and returns the frame's code if it is not
// TD_OK; only then does it check its arguments and pass frame.caller() to the session. A failing
// frame is therefore reported ahead of a null pointer or a wrong size. The serialisation and
// raw-data functions build no frame and just store and return TD_ERR_NOT_IMPLEMENTED.
TD_API int32_t TD_CALL tdUSBReadBootLoaderVersion(int32_t deviceId, char* buffer, int32_t size) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        if (buffer == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        // The cast keeps the comparison signed, so a size of -1 is refused here and never reaches
        // the memset. The session call gets the buffer without its size, which makes this the only
        // length check on this side.
        if (size < static_cast<int32_t>(kBootloaderVersionChars)) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        std::memset(buffer, 0, static_cast<size_t>(size));
        return StoreLastError(frame.session().ReadBootloaderVersion(frame.caller(), buffer));
    });
}

TD_API int32_t TD_CALL tdUSBSetSoftwareUpdateFlag(int32_t deviceId) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        // The session is used only after the frame has reported TD_OK, so this test has to stay
        // ahead of frame.session().
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        return StoreLastError(frame.session().SetSoftwareUpdateFlag(frame.caller()));
    });
}

TD_API int32_t TD_CALL tdUSBResetTallidor(int32_t deviceId) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        return StoreLastError(frame.session().ResetReader(frame.caller()));
    });
}

TD_API int32_t TD_CALL tdUSBDeleteProgramMemory(int32_t deviceId, const uint8_t* address) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        // The address comes without a length, so null is all that can be tested. A bootloader
        // frame carries three address bytes, in the order the caller gave them.
        if (address == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        return StoreLastError(frame.session().DeleteProgramMemory(frame.caller(), address));
    });
}

TD_API int32_t TD_CALL tdUSBWriteDataToProgramMemory(int32_t deviceId, const uint8_t* address, const uint8_t* data,
                                                     int32_t size) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        if (address == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        // The size is judged before the data pointer: -1 with null data gives
        // TD_ERR_WRONG_DATA_SIZE, 5 with null data gives TD_ERR_NULL_POINTER, and 0 with null data
        // goes on to the session. A size of exactly kMaxWriteBytes is still accepted.
        if (size < 0 || size > kMaxWriteBytes) return StoreLastError(TD_ERR_WRONG_DATA_SIZE);
        if (data == nullptr && size > 0) return StoreLastError(TD_ERR_NULL_POINTER);
        return StoreLastError(frame.session().WriteProgramMemory(frame.caller(), address, data, size));
    });
}

TD_API int32_t TD_CALL tdUSBReadDataFromProgramMemory(int32_t deviceId, const uint8_t* address, uint8_t* buffer,
                                                      int32_t count) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        if (address == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (buffer == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        // This must come before the memset, where a negative count cast to size_t would become a
        // huge length.
        if (count <= 0) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        std::memset(buffer, 0, static_cast<size_t>(count));
        return StoreLastError(frame.session().ReadProgramMemory(frame.caller(), address, buffer, count));
    });
}

// One function serves both serialisation names. On ELF the second name is an
// alias of this symbol; on Windows the module definition file exports this
// function under both names, so only this one is defined there.
TD_API int32_t TD_CALL tdUSBSetSerialisation(int32_t /*ignored*/) {
    // Both exported names run this same code, which cannot tell which one the host called. The
    // literal names both for the diagnostics, where __func__ would give only the first.
    return RunExport("tdUSBSetSerialisation or tdUSBResetSerialisation",
                     []() -> int32_t { return StoreLastError(TD_ERR_NOT_IMPLEMENTED); });
}

#if !defined(_WIN32)
// The alias string must match the symbol exactly, which works because extern "C" leaves the name
// unmangled and the target is defined in this same source.
TD_API int32_t TD_CALL tdUSBResetSerialisation(int32_t ignored) __attribute__((alias("tdUSBSetSerialisation")));
#endif

TD_API int32_t TD_CALL tdUSBWriteRawData(int32_t /*ignored1*/, int32_t /*ignored2*/, int32_t /*ignored3*/) {
    return RunExport(__func__, []() -> int32_t { return StoreLastError(TD_ERR_NOT_IMPLEMENTED); });
}

}  // extern "C"
