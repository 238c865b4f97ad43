// Reader settings: LED, configuration mode, time-out and firmware version,
// each one text command of the command channel.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/call_frame.h"
#include "core/error_model.h"
#include "core/channel.h"

namespace td {
namespace {

constexpr uint32_t kSettingReplyTimeoutMs = 1000;
constexpr uint32_t kVersionReplyTimeoutMs = 500;
constexpr size_t kVersionChars = 11;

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

// Sends `command`, reads one reply and looks for `phrase` in it: TD_OK, the
// channel's code, or TD_ERR_READ when the reply lacks the phrase. The frame's
// own outcome is stored; the caller stores the result.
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

}  // namespace
}  // namespace td

using namespace td;

extern "C" TD_API int32_t TD_CALL tdUSBSetLED(int32_t deviceId, int32_t color) {
    return RunExport([&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        const std::string_view command = LedCommand(color);
        // No reply is read, but a send that failed is reported.
        const ErrorCode result = command.empty() ? TD_ERR_ILLEGAL_COLOR : SendCommand(*frame.reader, command);
        frame.reader->record().reply.clear();
        return StoreLastError(result);
    });
}

extern "C" TD_API int32_t TD_CALL tdUSBSetSettingmode(int32_t deviceId, int32_t on) {
    return RunExport([&]() -> int32_t {
        // Only the phrase that matches the switch counts.
        return StoreLastError(on != 0 ? ConfirmedCommand(deviceId, "ems", "OK Config Mode on")
                                      : ConfirmedCommand(deviceId, "eml", "OK Config Mode off"));
    });
}

extern "C" TD_API int32_t TD_CALL tdUSBDeactivateTimeout(int32_t deviceId) {
    return RunExport([&]() -> int32_t { return StoreLastError(ConfirmedCommand(deviceId, "sto", "Timeout OFF")); });
}

extern "C" TD_API int32_t TD_CALL tdUSBGetFirmwareVersion(int32_t deviceId, char* version, int32_t size) {
    return RunExport([&]() -> int32_t {
        if (version == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (size >= 1) version[0] = '\0';
        if (size < static_cast<int32_t>(kVersionChars)) return TD_ERR_BUFFER_TOO_SMALL;  // not stored
        std::memset(version, 0, static_cast<size_t>(size));

        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        PinnedReader& reader = *frame.reader;
        std::string& reply = reader.record().reply;
        ErrorCode result = SendCommand(reader, "ver");
        if (result == TD_OK) result = ReadReply(reader, kVersionReplyTimeoutMs);
        // The text as received; exactly 11 bytes hold no terminator.
        if (result == TD_OK) std::memcpy(version, reply.data(), std::min(reply.size(), kVersionChars));
        reply.clear();
        return StoreLastError(result);
    });
}
