// Which firmware a reader runs. Both answer behind the same USB IDs: the
// ordinary firmware takes text commands, the bootloader binary frames. A
// scan reads each reader's serial number with a text command, so a reader
// whose serial number did not read ("" or "0") may be in its bootloader;
// asking for the bootloader's version tells.
//
// The tool cannot move a reader from its firmware into its bootloader: no
// text command does that, the reader enters it by its own means. From its
// bootloader, the reset (`firmware reset`, and the end of `firmware flash`)
// starts its firmware again.
#pragma once

#include <optional>
#include <string>

#include "session.h"

namespace tdusb {

enum class ReaderMode { Firmware, Bootloader };

inline constexpr const char* kBootloaderRemedy = "'tdusb firmware reset' starts its firmware";
inline constexpr const char* kNoWayIntoBootloader =
    "tdusb cannot switch a reader into its bootloader; the reader enters it by its own means (see tdusb(1), "
    "FIRMWARE)";

// True when the reader's serial number did not read at the scan.
bool MayRunBootloader(const DeviceListEntry& entry);

// The bootloader's version when the connected reader runs its bootloader.
std::optional<std::string> RunningBootloader(const Session& session, int32_t id);

// For `list`: connects, asks and disconnects; only readers that may run it
// are asked.
bool ListedReaderRunsBootloader(const Session& session, const DeviceListEntry& entry);

// Fails with a message that says so when the connected reader `id` does not
// run what the command needs. Firmware: the reader is asked only when it may
// run its bootloader. Bootloader: returns the bootloader's version; a reader
// that does not answer as one is asked for its firmware version.
std::string RequireMode(const Session& session, int32_t id, ReaderMode mode);

}  // namespace tdusb
