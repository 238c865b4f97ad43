// The reader's EEPROM: its 64-byte image read, written and erased.
#pragma once

#include <cstdint>

#include "core/device_record.h"

namespace td {

// Reads the image into `data` (kEepromBytes bytes).
ErrorCode ReadEeprom(PinnedReader& reader, const CallerContext& caller, uint8_t* data);
// Writes the kEepromBytes bytes of `data` as the image.
ErrorCode WriteEeprom(PinnedReader& reader, const CallerContext& caller, const uint8_t* data);
// Erases the image, with the reader's password.
ErrorCode DeleteEeprom(PinnedReader& reader, const CallerContext& caller, const char* password);

}  // namespace td
