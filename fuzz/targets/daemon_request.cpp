// The daemon's request parser on arbitrary bytes from a client: the frame
// reader at the request bound, then the request decoder. Every request it
// takes encodes back to the same bytes, and an erase request's payload is
// wiped once read.
#include <algorithm>
#include <cstdint>

#include "wire_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ReadWireStream(data, size, td::wire::kMaxRequestLength, [](td::wire::Frame& frame) {
        const std::vector<uint8_t> bytes = fuzz::FrameBytes(frame);
        td::wire::Request request;
        const td::wire::WireError error = td::wire::DecodeRequest(frame, request);
        if (frame.type == static_cast<uint16_t>(td::wire::MessageType::DeleteEeprom)) {
            fuzz::Require(std::all_of(frame.payload.begin(), frame.payload.end(), [](uint8_t b) { return b == 0; }),
                          "request: the erase payload is wiped");
        }
        if (error != td::wire::WireError::None) return;
        fuzz::Require(td::wire::EncodeRequest(frame.requestId, request) == bytes, "request: encodes back to its bytes");
    });
    return 0;
}
