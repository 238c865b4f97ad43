// Bootloader control: its version, the software-update flag and the reset,
// and the maintenance functions that are not implemented.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/bootloader_control.h"

#include "core/bootloader_channel.h"

namespace td {
namespace {

constexpr uint32_t kUpdateFlagTimeoutMs = 3000;
constexpr uint8_t kUpdateFlagLength = 6;
constexpr uint8_t kUpdateFlagMark = 0x6D;  // 'm', echoed by the bootloader
constexpr uint8_t kResetLength = 1;
// The one bootloader whose update-flag answer lacks the mark.
constexpr std::string_view kUnmarkedBootloader = "1.0";

}  // namespace
ErrorCode CopyBootloaderVersion(PinnedReader& reader, const CallerContext& caller, char* buffer) {
    char version[kBootloaderVersionChars] = {};
    const ErrorCode code = ReadBootloaderVersion(reader, caller, version);
    if (code == TD_OK) std::copy_n(version, kBootloaderVersionChars, buffer);
    return code;
}

ErrorCode SetSoftwareUpdateFlag(PinnedReader& reader, const CallerContext& caller) {
    BootloaderFrame request = MakeRequest(TD_BL_SET_UPDATE_FLAG, kUpdateFlagLength);
    request[kFrameDataByte] = kUpdateFlagMark;
    BootloaderFrame answer{};
    const ErrorCode code = ExchangeFrames(reader, caller, request, answer, kUpdateFlagTimeoutMs);
    if (code != TD_OK) return code;
    const bool echoed = answer[kFrameCommandByte] == TD_BL_SET_UPDATE_FLAG;
    if (echoed && answer[kFrameSizeByte] == kUpdateFlagMark) return TD_OK;

    // Without the mark only the oldest bootloader's answer is accepted.
    char version[kBootloaderVersionChars] = {};
    const ErrorCode versionCode = ReadBootloaderVersion(reader, caller, version);
    if (versionCode != TD_OK) return versionCode;
    const bool unmarked = std::string_view(version, sizeof version) == kUnmarkedBootloader;
    return echoed && unmarked ? TD_OK : TD_ERR_READ;
}

ErrorCode ResetReader(PinnedReader& reader) {
    // The reader restarts at once and sends no answer.
    return SendFrame(reader, MakeRequest(TD_BL_RESET, kResetLength));
}

}  // namespace td
