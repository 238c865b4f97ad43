// The serial number read ("ree") against any answer.
#include <cctype>
#include <cstdlib>
#include <memory>

#include "fuzz_reader.h"

namespace {

// Empty, or a decimal number without leading zeros. Four hexadecimal
// characters give 0 to 65535; the conversion also takes a sign (and a "0x"
// or white space in front), so "-FFF" gives the smallest, -4095.
bool IsSerialText(const char* text) {
    const size_t length = strnlen(text, 50);
    if (length == 0) return true;
    const size_t digits = text[0] == '-' ? 1 : 0;
    if (length == digits || length - digits > 5 || (length - digits > 1 && text[digits] == '0')) return false;
    for (size_t i = digits; i < length; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    const long value = std::atol(text);
    return value >= -4095 && value <= 65535 && (value != 0 || digits == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    fuzz::FuzzReader reader(input);
    constexpr int32_t kSize = 50;
    auto buffer = std::make_unique<char[]>(kSize);
    const int32_t code = tdUSBGetSerialNumber(reader.id(), buffer.get(), kSize);
    fuzz::RequireCodeIn(code, {TD_OK, TD_ERR_READ}, "serial number: result code");
    fuzz::Require(memchr(buffer.get(), 0, kSize) != nullptr, "serial number: terminated");
    fuzz::Require(IsSerialText(buffer.get()), "serial number: decimal text of four hexadecimal characters");
    DeviceListEntry entry{};
    fuzz::Require(tdUSBGetDevice(reader.id(), &entry) == TD_OK, "serial number: the reader is still listed");
    fuzz::Require(std::strcmp(entry.serialNumber, buffer.get()) == 0, "serial number: the entry holds the same text");
    // A second read with no buffer refreshes the entry only.
    fuzz::RequireCodeIn(tdUSBGetSerialNumber(reader.id(), nullptr, 0), {TD_OK, TD_ERR_READ},
                        "serial number without buffer: result code");
    return 0;
}
