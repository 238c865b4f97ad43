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

ErrorCode ReadEepromImage(PinnedReader& reader, EepromImageText& image) {
    image.fill(0);
    std::string& reply = reader.record().reply;
    if (SendCommand(reader, "ree") != TD_OK) {
        reply.clear();
        return TD_ERR_CORRUPT_DATA;
    }
    // A read that brings nothing counts as the end marker at the start.
    size_t marker = std::string::npos;
    for (int attempt = 0; attempt < kImageReadAttempts && marker == std::string::npos; ++attempt) {
        marker = ReadReply(reader, kImageReadTimeoutMs) == TD_OK ? reply.find("EOT") : 0;
    }
    if (marker == std::string::npos) {
        reply.clear();
        return TD_ERR_READ;
    }
    reply.resize(marker);
    if (reply.size() == kImageChars) std::memcpy(image.data(), reply.data(), kImageChars);
    reply.clear();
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

ErrorCode ReadSerialNumber(PinnedReader& reader) {
    DeviceRecord& record = reader.record();
    ErrorCode result = TD_OK;
    EepromImageText image{};
    if (ReadEepromImage(reader, image) != TD_OK) {
        result = TD_ERR_READ;
    } else {
        long serial = 0;
        if (SerialFromImage(image, serial)) {
            std::lock_guard lock(record.entryMutex);
            std::snprintf(record.entry.serialNumber, sizeof record.entry.serialNumber, "%ld", serial);
        }
    }
    record.reply.clear();
    return result;
}

}  // namespace td
