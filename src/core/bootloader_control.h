// The bootloader's control commands: its version, the update flag, the reset.
#pragma once

#include "core/device_record.h"

namespace td {

// Reads the bootloader's version and, when it came, copies its
// kBootloaderVersionChars characters into `buffer`.
ErrorCode CopyBootloaderVersion(PinnedReader& reader, const CallerContext& caller, char* buffer);
// Sets the flag that keeps the reader in its bootloader at the next start.
ErrorCode SetSoftwareUpdateFlag(PinnedReader& reader, const CallerContext& caller);
// Restarts the reader: one frame, written as it stands (the monitor is not called).
ErrorCode ResetReader(PinnedReader& reader);

}  // namespace td
