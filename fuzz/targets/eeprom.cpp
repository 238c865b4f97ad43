// The reader's EEPROM: read, write and erase against any answer.
#include <memory>
#include <string>

#include "fuzz_reader.h"

// Draws buffer size, image and password first, then lets the remaining input answer a read, a
// write and an erase in turn. A failed call does not stop the run, so the later ones also meet a
// reader whose earlier dialogue broke off.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr int32_t kBufferSizes[] = {64, 65, 100, 63};
    fuzz::FuzzInput input(data, size);
    const int32_t readSize = kBufferSizes[input.Byte() % 4];
    std::vector<uint8_t> image = input.Bytes(64);
    // Bytes() returns fewer than 64 when the input ends early; the padding keeps the copy into the
    // 64-byte array below full.
    image.resize(64, 0xA5);
    const std::vector<uint8_t> passwordBytes = input.Bytes(input.Byte() % 80);
    const std::string password(passwordBytes.begin(), passwordBytes.end());
    fuzz::FuzzReader reader(input);

    auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(readSize));
    const int32_t read = tdUSBReadDataFromEEPROM(reader.id(), buffer.get(), readSize);
    fuzz::RequireCodeIn(read, {TD_OK, TD_ERR_BUFFER_TOO_SMALL, TD_ERR_TIMEOUT, TD_ERR_CORRUPT_DATA, TD_ERR_READ},
                        "EEPROM read: result code");
    // A readSize of 100 checks indexes 64 to 99 after a success and all 100 after a failure.
    for (int32_t at = read == TD_OK ? 64 : 0; at < readSize; ++at) {
        fuzz::Require(buffer[static_cast<size_t>(at)] == 0, "EEPROM read: zeros beyond the image or after a failure");
    }

    auto written = std::make_unique<uint8_t[]>(64);
    std::copy(image.begin(), image.end(), written.get());
    fuzz::RequireCodeIn(tdUSBWriteDataToEEPROM(reader.id(), written.get(), 64),
                        {TD_OK, TD_ERR_TIMEOUT, TD_ERR_ILLEGAL_PAGE, TD_ERR_WRITE}, "EEPROM write: result code");
    fuzz::RequireCodeIn(tdUSBDeleteEEPROM(reader.id(), password.c_str()),
                        {TD_OK, TD_ERR_TIMEOUT, TD_ERR_WRONG_PASSWORD, TD_ERR_UNKNOWN}, "EEPROM erase: result code");
    return 0;
}
