// Program memory through the bootloader: erase, write up to 16 bytes and read
// at an address, one request and one answer each. The address bytes go to
// the bootloader as the caller gives them; their meaning is the bootloader's.
#include <algorithm>
#include <cstring>

#include "core/program_memory.h"

#include "core/bootloader_channel.h"

namespace td {
namespace {

constexpr uint32_t kProgramMemoryTimeoutMs = 3000;
constexpr uint8_t kAddressedRequestLength = 5;  // command, size and address
constexpr int kConfirmedLength = 1;             // the echo alone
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
ErrorCode DeleteProgramMemory(PinnedReader& reader, const CallerContext& caller, const uint8_t* address) {
    const BootloaderFrame request = AddressedRequest(TD_BL_ERASE, kAddressedRequestLength, 0, address);
    BootloaderFrame answer{};
    const ErrorCode code = ExchangeFrames(reader, caller, request, answer, kProgramMemoryTimeoutMs);
    if (code != TD_OK) return code;
    return Confirmed(answer, TD_BL_ERASE) ? TD_OK : TD_ERR_READ;
}

ErrorCode WriteProgramMemory(PinnedReader& reader, const CallerContext& caller, const uint8_t* address,
                             const uint8_t* data, int32_t size) {
    const auto count = static_cast<uint8_t>(size);
    BootloaderFrame request =
        AddressedRequest(TD_BL_WRITE, static_cast<uint8_t>(kAddressedRequestLength + count), count, address);
    if (size > 0) std::copy_n(data, size, request.begin() + kFrameDataByte);
    BootloaderFrame answer{};
    const ErrorCode code = ExchangeFrames(reader, caller, request, answer, kProgramMemoryTimeoutMs);
    if (code != TD_OK) return code;
    return Confirmed(answer, TD_BL_WRITE) ? TD_OK : TD_ERR_WRITE;
}

ErrorCode ReadProgramMemory(PinnedReader& reader, const CallerContext& caller, const uint8_t* address, uint8_t* buffer,
                            int32_t count) {
    // Only the low 8 bits of the count fit the request.
    const BootloaderFrame request =
        AddressedRequest(TD_BL_READ, kAddressedRequestLength, static_cast<uint8_t>(count), address);
    BootloaderFrame answer{};
    const ErrorCode code = ExchangeFrames(reader, caller, request, answer, kProgramMemoryTimeoutMs);
    if (code != TD_OK) return code;
    // More than one answer can carry is never a match, whatever its length byte says.
    const bool valid =
        answer[kFrameCommandByte] == TD_BL_READ && count <= kMaxReadBytes && AnswerLength(answer) == count + 1;
    if (!valid) return TD_ERR_READ;
    std::copy_n(answer.begin() + kFrameSizeByte, count, buffer);
    return TD_OK;
}

}  // namespace td
