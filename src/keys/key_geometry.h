// The memory geometry of the key families the library knows.
#pragma once

#include <cstdint>

namespace td {

struct KeyGeometry {
    int32_t pageSize = 0;   // bytes; 0 for an unknown family
    int32_t pageCount = 0;  // 0 for an unknown family
};

// Looks a family code up as an exact two-character text; an unknown code
// gives 0 for both. `familyCode` need not be terminated within its 3 bytes.
KeyGeometry GeometryOfFamily(const char (&familyCode)[3]);

}  // namespace td
