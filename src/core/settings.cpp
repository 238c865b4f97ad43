// Reader settings: LED, configuration mode, time-out and firmware version,
// each one text command of the command channel.
#include <algorithm>
#include <cstring>
#include <string_view>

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

ErrorCode ConfirmedCommand(PinnedReader& reader, const CallerContext& caller, std::string_view command,
                           std::string_view phrase) {
    Exchange exchange(reader, caller);
    ErrorCode result = exchange.Send(command);
    if (result == TD_OK) result = exchange.Read(kSettingReplyTimeoutMs);
    if (result == TD_OK && !exchange.ReplyContains(phrase)) result = TD_ERR_READ;
    return result;
}

ErrorCode SetLed(PinnedReader& reader, const CallerContext& caller, int32_t color) {
    const std::string_view command = LedCommand(color);
    if (command.empty()) return TD_ERR_ILLEGAL_COLOR;
    // No reply is read, but a send that failed is reported.
    Exchange exchange(reader, caller);
    return exchange.Send(command);
}

ErrorCode ReadFirmwareVersion(PinnedReader& reader, const CallerContext& caller, char* version) {
    Exchange exchange(reader, caller);
    ErrorCode result = exchange.Send("ver");
    if (result == TD_OK) result = exchange.Read(kVersionReplyTimeoutMs);
    const std::string& reply = exchange.reply();
    // The text as received; exactly 11 bytes hold no terminator.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    if (result == TD_OK) std::memcpy(version, reply.data(), std::min(reply.size(), kFirmwareVersionChars));
    return result;
}

}  // namespace td
