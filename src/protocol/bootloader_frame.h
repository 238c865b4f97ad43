// The layout of the bootloader's binary frames, one HID report each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

}  // namespace td
