// The client's parser of the daemon's frames (replies, keep-alives, monitor
// reports, key and watch events) on arbitrary bytes: the frame reader at the
// reply bound, then the decoder. Every message it takes encodes back to the
// same bytes.
#include <cstdint>

#include "wire_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ReadWireStream(data, size, td::wire::kMaxReplyLength, [](const td::wire::Frame& frame) {
        td::wire::DaemonMessage message;
        if (td::wire::DecodeDaemonMessage(frame, message) != td::wire::WireError::None) return;
        fuzz::Require(td::wire::EncodeDaemonMessage(frame.requestId, message) == fuzz::FrameBytes(frame),
                      "reply: encodes back to its bytes");
    });
    return 0;
}
