// The daemon's wire format as a fuzz input: byte 0 sets the size of the
// chunks (1 to 64 bytes) the rest arrives in, so that frames are split at
// every point and several meet in one chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_reader.h"
#include "protocol/daemon_wire.h"

namespace fuzz {

// The frame's bytes as they came: the encoder must give exactly these back
// for every frame the decoder takes (one encoding per message).
inline std::vector<uint8_t> FrameBytes(const td::wire::Frame& frame) {
    std::vector<uint8_t> bytes;
    const auto length = static_cast<uint32_t>(td::wire::kHeaderBytes + frame.payload.size());
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
    bytes.push_back(static_cast<uint8_t>(frame.type));
    bytes.push_back(static_cast<uint8_t>(frame.type >> 8));
    bytes.push_back(0);
    bytes.push_back(0);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(frame.requestId >> (8 * i)));
    bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
    return bytes;
}

// Feeds the stream to a frame reader bounded by `maxLength` and hands each
// frame to `onFrame` until the stream ends or the reader fails.
template <class OnFrame>
void ReadWireStream(const uint8_t* data, size_t size, size_t maxLength, OnFrame onFrame) {
    if (size == 0) return;
    const size_t chunk = 1 + data[0] % 64;
    std::span<const uint8_t> rest(data + 1, size - 1);
    td::wire::FrameReader reader(maxLength);
    while (!rest.empty()) {
        std::span<const uint8_t> input = rest.first(std::min(chunk, rest.size()));
        rest = rest.subspan(input.size());
        while (!input.empty()) {
            td::wire::Frame frame;
            const td::wire::FrameReader::Step step = reader.Read(input, frame);
            Require(step.consumed <= input.size(), "reader: never past its input");
            input = input.subspan(step.consumed);
            if (step.status == td::wire::FrameReader::Status::Failed) {
                Require(reader.error() != td::wire::WireError::None, "reader: a failure names its error");
                return;
            }
            if (step.status == td::wire::FrameReader::Status::FrameReady) {
                Require(td::wire::kHeaderBytes + frame.payload.size() <= maxLength, "reader: frame within its bound");
                onFrame(frame);
            } else {
                Require(input.empty(), "reader: more wanted only once the input is used up");
            }
        }
    }
}

}  // namespace fuzz
