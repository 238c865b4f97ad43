// The bootloader channel: binary frames of one HID report each, over the same
// connection and read path as the command channel.
#pragma once

#include <array>
#include <cstdint>

#include "registry/device_record.h"
#include "tallidor_usb.h"

namespace td {

// One report of the bootloader protocol. Byte 0 report ID, 1 report count
// (always 1), 2 payload length, 3 command (echoed in answers), 4 size or
// parameter, 5-7 the address as the caller gave it, 8 on data.
constexpr size_t kFrameLength = 65;
using BootloaderFrame = std::array<uint8_t, kFrameLength>;

constexpr size_t kFrameLengthByte = 2;
constexpr size_t kFrameCommandByte = 3;
constexpr size_t kFrameSizeByte = 4;
constexpr size_t kFrameAddressByte = 5;
constexpr size_t kFrameAddressLength = 3;
constexpr size_t kFrameDataByte = 8;

// A zero-filled request for `command` with its payload length.
BootloaderFrame MakeRequest(uint8_t command, uint8_t payloadLength);
// The answer's payload length, read as a signed byte.
inline int AnswerLength(const BootloaderFrame& answer) {
    return static_cast<int8_t>(answer[kFrameLengthByte]);
}

// Writes the request as one output report. A write that fails at once means
// the connection is gone: the record becomes LOST (unplugged) or CLOSED and
// TD_ERR_NOT_CONNECTED is returned.
ErrorCode SendFrame(PinnedReader& reader, const BootloaderFrame& request);
// Reads one answer report (at most `timeoutMs`) into `answer`; an answer
// without payload leaves `answer` as it was.
ErrorCode ReceiveFrame(PinnedReader& reader, BootloaderFrame& answer, uint32_t timeoutMs);

// A request and its answer, the exchange of every bootloader command but the
// reset: the first failing code of the two, else TD_OK. `answer` starts zero.
ErrorCode ExchangeFrames(PinnedReader& reader, const BootloaderFrame& request, BootloaderFrame& answer,
                         uint32_t timeoutMs);

// The bootloader's version: three characters, in `version`.
ErrorCode ReadBootloaderVersion(PinnedReader& reader, char (&version)[3]);

}  // namespace td
