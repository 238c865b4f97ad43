// The reader's program memory, through its bootloader: erased, written and
// read at a three-byte address as the caller gives it.
#pragma once

#include <cstdint>

#include "core/device_record.h"

namespace td {

ErrorCode DeleteProgramMemory(PinnedReader& reader, const CallerContext& caller, const uint8_t* address);
// `size` from 0 to kMaxWriteBytes; `data` may be null when it is 0.
ErrorCode WriteProgramMemory(PinnedReader& reader, const CallerContext& caller, const uint8_t* address,
                             const uint8_t* data, int32_t size);
// Reads `count` bytes (more than 0) into `buffer`, zeroed by the caller.
ErrorCode ReadProgramMemory(PinnedReader& reader, const CallerContext& caller, const uint8_t* address, uint8_t* buffer,
                            int32_t count);

}  // namespace td
