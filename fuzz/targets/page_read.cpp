// The page read against any answer: every step of its dialogue, from the
// key queries to the page text.
#include <memory>

#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr int32_t kBufferSizes[] = {1, 31, 32, 33, 63, 64, 65, 200};
    fuzz::FuzzInput input(data, size);
    const int32_t page = static_cast<int32_t>(input.Byte() % 20) - 2;
    const int32_t bufferSize = kBufferSizes[input.Byte() % 8];
    fuzz::FuzzReader reader(input);
    // Exactly the caller's size, so a write past it is caught.
    auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(bufferSize));
    const int32_t code = tdUSBReadPageFromKey(reader.id(), page, buffer.get(), bufferSize);
    fuzz::RequireCodeIn(code,
                        {TD_OK, TD_ERR_ILLEGAL_PAGE, TD_ERR_BUFFER_TOO_SMALL, TD_ERR_WRONG_KEY_TYPE, TD_ERR_READ,
                         TD_ERR_TIMEOUT, TD_ERR_CORRUPT_DATA, TD_ERR_NO_KEY, TD_ERR_UNKNOWN},
                        "page read: result code");
    // A page is at most 64 bytes, and a failure leaves the buffer zero.
    for (int32_t at = code == TD_OK ? 64 : 0; at < bufferSize; ++at) {
        fuzz::Require(buffer[static_cast<size_t>(at)] == 0, "page read: zeros outside the page");
    }
    return 0;
}
