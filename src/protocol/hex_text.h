// The text forms of command data: bytes as two uppercase hexadecimal digits
// each, high digit first ("%02X"), and numbers as three decimal digits
// ("%03d").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace td {

// Writes 2 * size characters, no terminator.
inline void EncodeHex(const uint8_t* data, size_t size, char* text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < size; ++i) {
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
}

// The value of an uppercase hexadecimal digit, or -1 (the reader writes
// upper case; anything else is not its text).
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes all of `text` into text.size() / 2 bytes. Returns false, leaving
// `data` untouched, for an odd length or a character that is not a digit.
inline bool DecodeHex(std::string_view text, uint8_t* data) {
    if (text.size() % 2 != 0) return false;
    for (char c : text) {
        if (HexDigitValue(c) < 0) return false;
    }
    for (size_t i = 0; i < text.size() / 2; ++i) {
        data[i] = static_cast<uint8_t>(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
    }
    return true;
}

inline std::string ThreeDigits(int32_t number) {
    char text[12];
    std::snprintf(text, sizeof text, "%03d", number);
    return text;
}

}  // namespace td
