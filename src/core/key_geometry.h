// The memory geometry of the key families the library knows, and of the key
// on a reader.
#pragma once

#include <cstdint>

#include "core/device_record.h"

namespace td {

struct KeyGeometry {
    int32_t pageSize = 0;   // bytes; 0 for an unknown family
    int32_t pageCount = 0;  // 0 for an unknown family
};

// Looks a family code up as an exact two-character text; an unknown code
// gives 0 for both. `familyCode` need not be terminated within its 3 bytes.
KeyGeometry GeometryOfFamily(const char (&familyCode)[3]);

// Both query the key afresh (the query's own result is not looked at). The
// page size needs a key reported present: TD_ERR_NO_KEY otherwise, 0 for an
// unknown family. The page count comes from the remembered key the query has
// just filled, keyPresent not consulted: 0 for an unknown family or none.
int32_t KeyPageSize(PinnedReader& reader, const CallerContext& caller, RememberedKey& remembered);
int32_t KeyPageCount(PinnedReader& reader, const CallerContext& caller, RememberedKey& remembered);

}  // namespace td
