// Program memory through the bootloader: erase, write up to 16 bytes and read
// at an address, one request and one answer each. The address bytes go to
// the bootloader as the caller gives them; their meaning is the bootloader's.
#include <algorithm>
#include <cstring>

#include "core/bootloader_channel.h"
#include "core/call_frame.h"
#include "core/error_model.h"

namespace td {
namespace {

constexpr uint32_t kProgramMemoryTimeoutMs = 3000;
constexpr uint8_t kAddressedRequestLength = 5;  // command, size and address
constexpr int32_t kMaxWriteBytes = 16;
constexpr int kConfirmedLength = 1;  // the echo alone
// An answer carries its data in bytes 4 to 64.
constexpr int32_t kMaxReadBytes = static_cast<int32_t>(kFrameLength - kFrameSizeByte);

BootloaderFrame AddressedRequest(uint8_t command, uint8_t length, uint8_t size, const uint8_t* address) {
    BootloaderFrame request = MakeRequest(command, length);
    request[kFrameSizeByte] = size;
    std::copy_n(address, kFrameAddressLength, request.begin() + kFrameAddressByte);
    return request;
}

bool Confirmed(const BootloaderFrame& answer, uint8_t command) {
    return answer[kFrameCommandByte] == command && AnswerLength(answer) == kConfirmedLength;
}

}  // namespace
}  // namespace td

using namespace td;

extern "C" TD_API int32_t TD_CALL tdUSBDeleteProgramMemory(int32_t deviceId, const uint8_t* address) {
    return RunExport([&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        if (address == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);

        const BootloaderFrame request = AddressedRequest(TD_BL_ERASE, kAddressedRequestLength, 0, address);
        BootloaderFrame answer{};
        const ErrorCode code = ExchangeFrames(*frame.reader, request, answer, kProgramMemoryTimeoutMs);
        if (code != TD_OK) return StoreLastError(code);
        return StoreLastError(Confirmed(answer, TD_BL_ERASE) ? TD_OK : TD_ERR_READ);
    });
}

extern "C" TD_API int32_t TD_CALL tdUSBWriteDataToProgramMemory(int32_t deviceId, const uint8_t* address,
                                                                const uint8_t* data, int32_t size) {
    return RunExport([&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        if (address == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (size < 0 || size > kMaxWriteBytes) return StoreLastError(TD_ERR_WRONG_DATA_SIZE);
        if (data == nullptr && size > 0) return StoreLastError(TD_ERR_NULL_POINTER);

        const auto count = static_cast<uint8_t>(size);
        BootloaderFrame request =
            AddressedRequest(TD_BL_WRITE, static_cast<uint8_t>(kAddressedRequestLength + count), count, address);
        if (size > 0) std::copy_n(data, size, request.begin() + kFrameDataByte);
        BootloaderFrame answer{};
        const ErrorCode code = ExchangeFrames(*frame.reader, request, answer, kProgramMemoryTimeoutMs);
        if (code != TD_OK) return StoreLastError(code);
        return StoreLastError(Confirmed(answer, TD_BL_WRITE) ? TD_OK : TD_ERR_WRITE);
    });
}

extern "C" TD_API int32_t TD_CALL tdUSBReadDataFromProgramMemory(int32_t deviceId, const uint8_t* address,
                                                                 uint8_t* buffer, int32_t count) {
    return RunExport([&]() -> int32_t {
        DeviceFrame frame = EnterDeviceFrame(deviceId);
        if (frame.code != TD_OK) return StoreLastError(frame.code);
        if (address == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (buffer == nullptr) return StoreLastError(TD_ERR_NULL_POINTER);
        if (count <= 0) return StoreLastError(TD_ERR_BUFFER_TOO_SMALL);
        std::memset(buffer, 0, static_cast<size_t>(count));

        // Only the low 8 bits of the count fit the request.
        const BootloaderFrame request =
            AddressedRequest(TD_BL_READ, kAddressedRequestLength, static_cast<uint8_t>(count), address);
        BootloaderFrame answer{};
        const ErrorCode code = ExchangeFrames(*frame.reader, request, answer, kProgramMemoryTimeoutMs);
        if (code != TD_OK) return StoreLastError(code);
        // More than one answer can carry is never a match, whatever its length byte says.
        const bool valid =
            answer[kFrameCommandByte] == TD_BL_READ && count <= kMaxReadBytes && AnswerLength(answer) == count + 1;
        if (!valid) return StoreLastError(TD_ERR_READ);
        std::copy_n(answer.begin() + kFrameSizeByte, count, buffer);
        return StoreLastError(TD_OK);
    });
}
