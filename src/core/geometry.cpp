// Key memory geometry: page size and page count of the key on the reader,
// learnt afresh from its family code at every call.
#include "core/key_geometry.h"

#include <algorithm>
#include <string_view>

#include "core/channel.h"
#include "core/key_identity.h"
#include "protocol/key_reply.h"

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

}  // namespace

KeyGeometry GeometryOfFamily(const char (&familyCode)[3]) {
    const auto length = static_cast<size_t>(std::find(familyCode, familyCode + 3, '\0') - familyCode);
    const std::string_view code(familyCode, length);
    for (const auto& family : kFamilies) {
        if (family.familyCode == code) return family.geometry;
    }
    return {};
}

int32_t KeyPageSize(PinnedReader& reader, const CallerContext& caller, RememberedKey& remembered) {
    KeyIdentity identity{};  // keyPresent 0 unless the query says otherwise
    QueryKey(reader, caller, remembered, identity);
    if (identity.keyPresent == 0) return TD_ERR_NO_KEY;
    return GeometryOfFamily(identity.familyCode).pageSize;
}

int32_t KeyPageCount(PinnedReader& reader, const CallerContext& caller, RememberedKey& remembered) {
    KeyIdentity identity{};
    QueryKey(reader, caller, remembered, identity);
    // An all-zero ID means no key is there, whatever family code came with it.
    if (!remembered || IsKeyIdentityEmpty(&*remembered) || NamesNoKey(*remembered)) return 0;
    return GeometryOfFamily(remembered->familyCode).pageCount;
}

}  // namespace td
