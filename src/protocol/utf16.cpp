#include "protocol/utf16.h"

namespace td {
namespace {

// The count of continuation bytes that a lead byte announces, or -1 for a
// byte that cannot lead a sequence.
int TrailingBytes(unsigned char lead) {
    if (lead < 0x80) return 0;
    if ((lead & 0xE0) == 0xC0) return 1;
    if ((lead & 0xF0) == 0xE0) return 2;
    if ((lead & 0xF8) == 0xF0) return 3;
    return -1;
}

void AppendUtf16(std::u16string& text, char32_t codePoint) {
    if (codePoint < 0x10000) {
        text.push_back(char16_t(codePoint));
        return;
    }
    codePoint -= 0x10000;
    text.push_back(char16_t(0xD800 + (codePoint >> 10)));
    text.push_back(char16_t(0xDC00 + (codePoint & 0x3FF)));
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    // The smallest value each length may carry: anything below is overlong.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    static constexpr unsigned char kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
    std::u16string text;
    text.reserve(utf8.size());
    size_t at = 0;
    while (at < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[at]);
        const int trailing = TrailingBytes(lead);
        bool valid = trailing >= 0 && utf8.size() - at > size_t(trailing);
        char32_t codePoint = valid ? lead & kLeadBits[trailing] : 0;
        for (int i = 1; valid && i <= trailing; ++i) {
            const auto next = static_cast<unsigned char>(utf8[at + i]);
            valid = (next & 0xC0) == 0x80;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        valid = valid && codePoint >= kSmallest[trailing] && codePoint <= 0x10FFFF &&
                (codePoint < 0xD800 || codePoint > 0xDFFF);
        AppendUtf16(text, valid ? codePoint : U'\uFFFD');
        at += valid ? size_t(trailing) + 1 : 1;
    }
    return text;
}

}  // namespace td
