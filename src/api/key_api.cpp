// The key exports: identity, geometry, pages and event mode.
#include <cstring>

#include "api/export_guard.h"
#include "client/reader_frame.h"
#include "core/error_model.h"

using namespace td;

extern "C" {

TD_API int32_t TD_CALL tdUSBGetKeyID(int32_t deviceId, KeyIdentity* identity) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        if (identity == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        return StoreLastError(frame.session().QueryKey(frame.caller(), frame.rememberedKey(), *identity));
    });
}

// A size is returned without being stored as the last error; the frame has
// stored TD_OK before.
TD_API int32_t TD_CALL tdUSBGetKeyPageSize(int32_t deviceId) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        const int32_t size = frame.session().KeyPageSize(frame.caller(), frame.rememberedKey());
        return size < 0 ? StoreLastError(size) : size;
    });
}

// A count, 0 included, is not stored as the last error.
TD_API int32_t TD_CALL tdUSBGetNrOfPages(int32_t deviceId) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        return frame.session().KeyPageCount(frame.caller(), frame.rememberedKey());
    });
}

// A failure leaves the buffer zeroed. An illegal page is returned without
// being stored as the last error.
TD_API int32_t TD_CALL tdUSBReadPageFromKey(int32_t deviceId, int32_t page, uint8_t* buffer, int32_t size) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        if (buffer == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (size <= 0) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        std::memset(buffer, 0, static_cast<size_t>(size));

        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        const ErrorCode code = frame.session().ReadKeyPage(frame.caller(), frame.rememberedKey(), page, buffer, size);
        return code == TD_ERR_ILLEGAL_PAGE ? code : StoreLastError(code);
    });
}

// The checks run in this order, so a call that breaks several rules gets the
// code of the first; nothing is sent before they pass.
TD_API int32_t TD_CALL tdUSBWritePagesToKey(int32_t deviceId, int32_t pageCount, const uint8_t* data, int32_t size) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        if (data == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        return StoreLastError(
            frame.session().WriteKeyPages(frame.caller(), frame.rememberedKey(), pageCount, data, size));
    });
}

TD_API int32_t TD_CALL tdUSBSetEventmode(int32_t deviceId, int32_t enable, int32_t startThread,
                                         KeyEventCallback keyCallback, EventEndCallback endCallback) {
    return RunExport(__func__, deviceId, [&]() -> int32_t {
        ReaderFrame frame(deviceId);
        if (frame.code() != TD_OK) return StoreLastError(frame.code());
        return StoreLastError(
            frame.session().SetEventMode(frame.caller(), enable != 0, startThread != 0, keyCallback, endCallback));
    });
}

}  // extern "C"
