// The bootloader's control commands: its version, the update flag, the reset.
#pragma once

#include <cstddef>

#include "core/device_record.h"

namespace td {

// The bootloader's version text: exactly this many characters.
constexpr size_t kBootloaderVersionChars = 3;

// Reads the bootloader's version and, when it came, copies its
// kBootloaderVersionChars characters into `buffer`.
ErrorCode CopyBootloaderVersion(PinnedReader& reader, char* buffer);
// Sets the flag that keeps the reader in its bootloader at the next start.
ErrorCode SetSoftwareUpdateFlag(PinnedReader& reader);
// Restarts the reader.
ErrorCode ResetReader(PinnedReader& reader);

}  // namespace td
