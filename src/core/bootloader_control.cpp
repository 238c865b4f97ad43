// Bootloader control: its version, the software-update flag and the reset,
// and the maintenance functions that are not implemented.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/bootloader_channel.h"
#include "core/call_frame.h"
#include "core/error_model.h"

namespace td {
namespace {

constexpr uint32_t kUpdateFlagTimeoutMs = 3000;
constexpr size_t kVersionChars = 3;
constexpr uint8_t kUpdateFlagLength = 6;
constexpr uint8_t kUpdateFlagMark = 0x6D;  // 'm', echoed by the bootloader
constexpr uint8_t kResetLength = 1;
// The one bootloader whose update-flag answer lacks the mark.
constexpr std::string_view kUnmarkedBootloader = "1.0";

}  // namespace
}  // namespace td

using namespace td;

extern "C" TD_API int32_t TD_CALL tdUSBReadBootLoaderVersion(int32_t deviceId, char* buffer, int32_t size) {
    return RunExport([&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        if (buffer == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (size < static_cast<int32_t>(kVersionChars)) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        std::memset(buffer, 0, static_cast<size_t>(size));
        char version[kVersionChars] = {};
        const ErrorCode code = ReadBootloaderVersion(*frame.reader, version);
        if (code == TD_OK) std::copy_n(version, kVersionChars, buffer);
        return StoreLastError(code);
    });
}

extern "C" TD_API int32_t TD_CALL tdUSBSetSoftwareUpdateFlag(int32_t deviceId) {
    return RunExport([&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);

        BootloaderFrame request = MakeRequest(TD_BL_SET_UPDATE_FLAG, kUpdateFlagLength);
        request[kFrameDataByte] = kUpdateFlagMark;
        BootloaderFrame answer{};
        const ErrorCode code = ExchangeFrames(*frame.reader, request, answer, kUpdateFlagTimeoutMs);
        if (code != TD_OK) return StoreLastError(code);
        const bool echoed = answer[kFrameCommandByte] == TD_BL_SET_UPDATE_FLAG;
        if (echoed && answer[kFrameSizeByte] == kUpdateFlagMark) return StoreLastError(TD_OK);

        // Without the mark only the oldest bootloader's answer is accepted.
        char version[kVersionChars] = {};
        const ErrorCode versionCode = ReadBootloaderVersion(*frame.reader, version);
        if (versionCode != TD_OK) return StoreLastError(versionCode);
        const bool unmarked = std::string_view(version, sizeof version) == kUnmarkedBootloader;
        return StoreLastError(echoed && unmarked ? TD_OK : TD_ERR_READ);
    });
}

extern "C" TD_API int32_t TD_CALL tdUSBResetTallidor(int32_t deviceId) {
    return RunExport([&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        // The reader restarts at once and sends no answer.
        return StoreLastError(SendFrame(*frame.reader, MakeRequest(TD_BL_RESET, kResetLength)));
    });
}

// One function serves both serialisation names. On ELF the second name is an
// alias of this symbol; on Windows the module definition file exports this
// function under both names, so only this one is defined there.
extern "C" TD_API int32_t TD_CALL tdUSBSetSerialisation(int32_t /*ignored*/) {
    return RunExport([]() -> int32_t { return StoreLastError(TD_ERR_NOT_IMPLEMENTED); });
}

#if !defined(_WIN32)
extern "C" TD_API int32_t TD_CALL tdUSBResetSerialisation(int32_t ignored)
    __attribute__((alias("tdUSBSetSerialisation")));
#endif

extern "C" TD_API int32_t TD_CALL tdUSBWriteRawData(int32_t /*ignored1*/, int32_t /*ignored2*/, int32_t /*ignored3*/) {
    return RunExport([]() -> int32_t { return StoreLastError(TD_ERR_NOT_IMPLEMENTED); });
}
