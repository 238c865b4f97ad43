// Result codes and the process-wide last error.
#pragma once

#include <cstdint>

#include "tallidor_usb.h"

namespace td {

// Stores `code` as the last error and returns it.
ErrorCode StoreLastError(ErrorCode code);
ErrorCode LastError();

// The fixed English message of a code, or null for a code without one.
const char* ErrorMessage(ErrorCode code);
// The code's name in tallidor_usb.h ("TD_ERR_TIMEOUT"), or null.
const char* ErrorName(ErrorCode code);

}  // namespace td
