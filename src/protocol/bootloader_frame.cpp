// The bootloader's request frames.
#include "protocol/bootloader_frame.h"

namespace td {
namespace {

constexpr uint8_t kSingleReport = 0x01;

}  // namespace

BootloaderFrame MakeRequest(uint8_t command, uint8_t payloadLength) {
    BootloaderFrame request{};
    // Byte 0, the report ID, stays 0, as do the size, address and data bytes until a caller fills
    // them.
    request[1] = kSingleReport;
    request[kFrameLengthByte] = payloadLength;
    request[kFrameCommandByte] = command;
    return request;
}

}  // namespace td
