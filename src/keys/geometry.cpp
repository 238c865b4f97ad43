// Key memory geometry: page size and page count of the key on the reader,
// learnt afresh from its family code at every call.
#include "keys/key_geometry.h"

#include <algorithm>
#include <string_view>

#include "frame/call_frame.h"
#include "frame/error_model.h"
#include "keys/key_identity.h"
#include "transport/channel.h"

namespace td {
namespace {

struct FamilyGeometry {
    std::string_view familyCode;
    KeyGeometry geometry;
};

constexpr FamilyGeometry kFamilies[] = {
    {"23", {32, 16}},
    {"14", {32, 1}},
    {"37", {64, 511}},
};

// Queries the key afresh; the query's own result is not looked at.
KeyIdentity QueryKey(int32_t deviceId) {
    DiscardInput(deviceId);
    KeyIdentity identity{};  // keyPresent 0 unless the query says otherwise
    tdUSBGetKeyID(deviceId, &identity);
    return identity;
}

}  // namespace

KeyGeometry GeometryOfFamily(const char (&familyCode)[3]) {
    const auto length = static_cast<size_t>(std::find(familyCode, familyCode + 3, '\0') - familyCode);
    const std::string_view code(familyCode, length);
    for (const auto& family : kFamilies) {
        if (family.familyCode == code) return family.geometry;
    }
    return {};
}

}  // namespace td

using namespace td;

extern "C" {

// The page size needs a key reported present; a size is returned without
// being stored as the last error.
TD_API int32_t TD_CALL tdUSBGetKeyPageSize(int32_t deviceId) {
    return RunExport([&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        const KeyIdentity identity = QueryKey(deviceId);
        if (identity.keyPresent == 0) return StoreLastError(TD_ERR_NO_KEY);
        return GeometryOfFamily(identity.familyCode).pageSize;
    });
}

// The page count comes from the key cache the query has just filled;
// keyPresent is not consulted, and a count is not stored as the last error.
TD_API int32_t TD_CALL tdUSBGetNrOfPages(int32_t deviceId) {
    return RunExport([&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        QueryKey(deviceId);
        const auto& cache = frame.record->keyCache;
        if (!cache || IsKeyIdentityEmpty(&*cache)) return 0;
        return GeometryOfFamily(cache->familyCode).pageCount;
    });
}

}  // extern "C"
