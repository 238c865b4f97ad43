// The reader's settings: LED, setting mode, time-out and firmware version.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/device_record.h"

namespace td {

// Sends the LED command of `color` (TD_ERR_ILLEGAL_COLOR for a colour the
// reader lacks); no reply is read.
ErrorCode SetLed(PinnedReader& reader, const CallerContext& caller, int32_t color);

// Sends `command`, reads one reply and looks for `phrase` in it: TD_OK, the
// channel's code, or TD_ERR_READ when the reply lacks the phrase.
ErrorCode ConfirmedCommand(PinnedReader& reader, const CallerContext& caller, std::string_view command,
                           std::string_view phrase);

// Asks for the firmware version and copies up to kFirmwareVersionChars
// characters of the reply into `version`, zeroed by the caller.
ErrorCode ReadFirmwareVersion(PinnedReader& reader, const CallerContext& caller, char* version);

}  // namespace td
