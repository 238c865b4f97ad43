// The reader's serial number, read from its EEPROM image.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/serial_number.h"

#include "core/channel.h"

namespace td {
namespace {

constexpr size_t kImageChars = 128;
constexpr int kImageReadAttempts = 6;
constexpr uint32_t kImageReadTimeoutMs = 50;

using EepromImageText = std::array<char, kImageChars>;  // no terminator; zero when nothing valid came

ErrorCode ReadEepromImage(PinnedReader& reader, const CallerContext& caller, EepromImageText& image) {
    image.fill(0);
    Exchange exchange(reader, caller);
    if (exchange.Send("ree") != TD_OK) return TD_ERR_CORRUPT_DATA;
    // A read that brings nothing counts as the end marker at the start.
    size_t marker = std::string::npos;
    for (int attempt = 0; attempt < kImageReadAttempts && marker == std::string::npos; ++attempt) {
        marker = exchange.Read(kImageReadTimeoutMs) == TD_OK ? exchange.reply().find("EOT") : 0;
    }
    if (marker == std::string::npos) return TD_ERR_READ;
    if (marker == kImageChars) std::memcpy(image.data(), exchange.reply().data(), kImageChars);
    return TD_OK;
}

// Characters 64-67 hold the serial number, low byte first. Returns false when
// they are present but not a complete hexadecimal number.
bool SerialFromImage(const EepromImageText& image, long& serial) {
    char text[5] = {image[66], image[67], image[64], image[65], '\0'};
    if (text[0] == '\0') {
        serial = 0;  // a zero image: an empty text converts to 0
        return true;
    }
    char* end = nullptr;
    serial = std::strtol(text, &end, 16);
    return end == text + 4;
}

}  // namespace

ErrorCode ReadSerialNumber(PinnedReader& reader, const CallerContext& caller) {
    DeviceRecord& record = reader.record();
    ErrorCode result = TD_OK;
    EepromImageText image{};
    if (ReadEepromImage(reader, caller, image) != TD_OK) {
        result = TD_ERR_READ;
    } else {
        long serial = 0;
        if (SerialFromImage(image, serial)) {
            const MutexLock lock(record.entryMutex);
            std::snprintf(record.entry.serialNumber, sizeof record.entry.serialNumber, "%ld", serial);
        }
    }
    return result;
}

}  // namespace td
