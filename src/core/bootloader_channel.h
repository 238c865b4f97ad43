// The bootloader channel: binary frames of one HID report each, over the same
// connection and read path as the command channel.
#pragma once

#include <cstdint>

#include "core/device_record.h"
#include "protocol/bootloader_frame.h"
#include "tallidor_usb.h"

namespace td {

// Writes the request as one output report. A write that fails at once means
// the connection is gone: the record becomes LOST (unplugged) or CLOSED and
// TD_ERR_NOT_CONNECTED is returned.
ErrorCode SendFrame(PinnedReader& reader, const BootloaderFrame& request);
// Reads one answer report (at most `timeoutMs`) into `answer`; an answer
// without payload leaves `answer` as it was.
ErrorCode ReceiveFrame(PinnedReader& reader, const CallerContext& caller, BootloaderFrame& answer, uint32_t timeoutMs);

// A request and its answer, the exchange of every bootloader command but the
// reset: the first failing code of the two, else TD_OK. `answer` starts zero.
ErrorCode ExchangeFrames(PinnedReader& reader, const CallerContext& caller, const BootloaderFrame& request,
                         BootloaderFrame& answer, uint32_t timeoutMs);

// The bootloader's version: three characters, in `version`.
ErrorCode ReadBootloaderVersion(PinnedReader& reader, const CallerContext& caller, char (&version)[3]);

}  // namespace td
