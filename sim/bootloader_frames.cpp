// The bootloader of the reader model: binary frames on program memory.
#include <algorithm>

#include "model_internal.h"

namespace td::sim {
namespace {

// Answers one binary request against the reader's state. RunBootloaderFrame starts from an empty
// echo of the command, and a case that accepts the request fills in byte 2, the payload length,
// which counts the echo in byte 3 plus the data from byte 4. A refused request therefore goes back
// with length 0. A reset clears inBootloader, which hands the next report to the text firmware.
constexpr uint8_t kSetUpdateFlag = 0x01;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kWrite = 0x04;
constexpr uint8_t kErase = 0x05;
constexpr uint8_t kVersion = 0x06;
constexpr uint8_t kReset = 0xEA;

constexpr uint8_t kUpdateFlagMark = 0x6D;
constexpr size_t kMaxReadSize = kReportLength - 4;  // answer data run from byte 4 to 64
constexpr size_t kMaxWriteSize = 16;
constexpr size_t kRequestDataOffset = 8;
constexpr size_t kAnswerDataOffset = 4;

size_t FrameAddress(const Report& request) {
    // Lowest byte first: bytes 0x34, 0x12, 0x01 give 0x011234.
    return static_cast<size_t>(request[5]) | static_cast<size_t>(request[6]) << 8 |
           static_cast<size_t>(request[7]) << 16;
}

// Comparing size with the room left after address avoids an overflowing sum, and testing address
// first keeps that subtraction from wrapping.
bool InProgramMemory(size_t address, size_t size) {
    return address < kProgramMemorySize && size <= kProgramMemorySize - address;
}

// The firmware restarts: its session settings are back to their defaults.
void StartFirmware(ReaderState& state) {
    state.inBootloader = false;
    state.eventMode = false;
    state.configMode = false;
    state.timeoutActive = true;
}

}  // namespace

Report EmptyFrameAnswer(uint8_t command) {
    Report answer{};
    answer[1] = 1;
    answer[3] = command;
    return answer;
}

std::optional<Report> RunBootloaderFrame(ReaderState& state, const Report& request) {
    const uint8_t command = request[3];
    const size_t size = request[4];
    const size_t address = FrameAddress(request);
    Report answer = EmptyFrameAnswer(command);
    uint8_t* data = answer.data() + kAnswerDataOffset;
    switch (command) {
        case kVersion:
            answer[2] = 4;
            std::copy_n(state.bootloaderVersion.begin(), std::min<size_t>(3, state.bootloaderVersion.size()), data);
            return answer;
        case kSetUpdateFlag:
            answer[2] = 1;
            // Without the mark the flag stays as it was and the answer has length 1, the bare
            // echo; with it, length 2 and the mark repeated.
            if (request[kRequestDataOffset] == kUpdateFlagMark) {
                state.updateFlag = true;
                answer[2] = 2;
                data[0] = kUpdateFlagMark;
            }
            return answer;
        case kRead:
            if (size <= kMaxReadSize && InProgramMemory(address, size)) {
                // One more than the data, for the echo, so a read of 0 bytes still answers 1 and
                // differs from a refusal.
                answer[2] = static_cast<uint8_t>(size + 1);
                std::copy_n(state.programMemory.begin() + static_cast<std::ptrdiff_t>(address), size, data);
            }
            return answer;
        case kWrite:
            if (size <= kMaxWriteSize && InProgramMemory(address, size)) {
                answer[2] = 1;
                std::copy_n(request.begin() + kRequestDataOffset, size,
                            state.programMemory.begin() + static_cast<std::ptrdiff_t>(address));
            }
            return answer;
        case kErase:
            if (InProgramMemory(address, 1)) {
                answer[2] = 1;
                // Rounds down to the start of the block, so any address inside a block erases all
                // of it.
                const size_t block = address - address % kEraseBlockSize;
                std::fill_n(state.programMemory.begin() + static_cast<std::ptrdiff_t>(block), kEraseBlockSize,
                            uint8_t{0xFF});
            }
            return answer;
        case kReset:
            StartFirmware(state);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace td::sim
