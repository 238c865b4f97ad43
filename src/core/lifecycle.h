// Loading and unloading of the library.
#pragma once

#include <cstdint>

namespace td {

// The entry point's work at a load or unload notification (`reason` 1 or 0;
// `reserved` not null when the process ends); other reasons change nothing.
int32_t EntryPoint(const void* module, uint32_t reason, const void* reserved);

}  // namespace td
