// Reader settings: LED, configuration mode, time-out and firmware version,
// each one text command of the command channel.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/call_frame.h"
#include "core/channel.h"
#include "core/settings.h"

namespace td {
namespace {

constexpr uint32_t kSettingReplyTimeoutMs = 1000;
constexpr uint32_t kVersionReplyTimeoutMs = 500;

// The LED command of a colour, or an empty text for a colour the reader lacks.
std::string_view LedCommand(int32_t color) {
    switch (color) {
        case TD_LED_GREEN:
            return "gon";
        case TD_LED_RED:
            return "ron";
        case TD_LED_OFF:
            return "off";
        default:
            return {};
    }
}

}  // namespace

ErrorCode ConfirmedCommand(int32_t deviceId, std::string_view command, std::string_view phrase) {
    DeviceFrame frame = EnterDeviceFrame(deviceId);
    if (frame.code != TD_OK) return frame.code;
    PinnedReader& reader = *frame.reader;
    ErrorCode result = SendCommand(reader, command);
    if (result == TD_OK) result = ReadReply(reader, kSettingReplyTimeoutMs);
    if (result == TD_OK && !ReplyContains(reader.record(), phrase)) result = TD_ERR_READ;
    reader.record().reply.clear();
    return result;
}

ErrorCode SetLed(PinnedReader& reader, int32_t color) {
    const std::string_view command = LedCommand(color);
    // No reply is read, but a send that failed is reported.
    const ErrorCode result = command.empty() ? TD_ERR_ILLEGAL_COLOR : SendCommand(reader, command);
    reader.record().reply.clear();
    return result;
}

ErrorCode ReadFirmwareVersion(PinnedReader& reader, char* version) {
    std::string& reply = reader.record().reply;
    ErrorCode result = SendCommand(reader, "ver");
    if (result == TD_OK) result = ReadReply(reader, kVersionReplyTimeoutMs);
    // The text as received; exactly 11 bytes hold no terminator.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    if (result == TD_OK) std::memcpy(version, reply.data(), std::min(reply.size(), kFirmwareVersionChars));
    reply.clear();
    return result;
}

}  // namespace td
