// The reader's serial number.
#pragma once

#include "core/device_record.h"

namespace td {

// Reads the reader's EEPROM image ("ree") and writes the serial number it
// holds into the record's entry as decimal text. TD_ERR_READ when no image
// came; a serial number that is present but not hexadecimal leaves the
// entry's text as it was.
ErrorCode ReadSerialNumber(PinnedReader& reader, const CallerContext& caller);

}  // namespace td
