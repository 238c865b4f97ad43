/*
 * Walks a text from front to back and builds a copy in which printable ASCII and well-formed UTF-8
 * characters from U+00A0 up stay as they are, while other bytes become \xNN. Both public functions
 * share one loop and differ only in whether a line feed passes.
 */
#include "safe_text.h"

#include <fmt/format.h>

namespace tdcli {
namespace {

// The length of the well-formed UTF-8 sequence at `at` that encodes a
// printable character (U+00A0 and above, no surrogates), or 0.
size_t PrintableSequence(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    uint32_t code = 0;
    // C0 and C1 could only start overlong two-byte forms. They are refused here, so the overlong
    // test below needs only lengths three and four.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        code = code << 6 | (next & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code < 0xE000;
    // C2 85 is well formed but decodes to 0x85, a C1 control, and so gives 0.
    if (overlong || surrogate || code > 0x10FFFF || code < 0xA0) return 0;
    return length;
}

std::string Escape(std::string_view text, bool keepLineFeeds) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte >= 0x20 && byte < 0x7F) || (byte == '\n' && keepLineFeeds)) {
            shown += static_cast<char>(byte);
            ++i;
        } else if (const size_t length = byte >= 0x80 ? PrintableSequence(text, i) : 0; length > 0) {
            shown.append(text.substr(i, length));
            i += length;
        } else {
            shown += fmt::format("\\x{:02X}", byte);
            // Only the lead byte is used up after a failed sequence, so E2 41 is shown as \xE2A.
            ++i;
        }
    }
    return shown;
}

}  // namespace

std::string Escaped(std::string_view text) {
    return Escape(text, false);
}

std::string EscapedLines(std::string_view text) {
    return Escape(text, true);
}

}  // namespace tdcli
