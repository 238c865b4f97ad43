/*
 * Turns the outcome of parsing an option's number into the message the user sees, where an empty
 * string means accepted. The text is examined again only to choose the wording, so a number too
 * large for its type is still reported as out of range.
 */
#include "number_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "hex_digits.h"

namespace tdcli {
namespace {

// Digits after an optional sign, or 0x and hexadecimal digits.
bool LooksLikeWholeNumber(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) text.remove_prefix(2);
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [hex](char c) { return hex ? HexDigitValue(c) >= 0 : c >= '0' && c <= '9'; });
}

bool LooksLikeFraction(const std::string& text) {
    char* end = nullptr;
    // strtod also reads "inf" to its end, so the digit test is needed as well.
    std::strtod(text.c_str(), &end);
    const bool digits = std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits && end == text.c_str() + text.size();
}

}  // namespace

std::string CheckWholeNumber(const std::string& text, bool converted, bool inRange, const std::string& range) {
    if (inRange) return {};
    // With the range 1 to 16, "99999999999" fails to convert but still gets this message; "1.5"
    // gets the next one and "abc" the last.
    if (converted || LooksLikeWholeNumber(text)) return fmt::format("Value {} not in range {}", text, range);
    if (LooksLikeFraction(text)) return fmt::format("'{}' is not a whole number", text);
    return fmt::format("'{}' is not a number", text);
}

}  // namespace tdcli
