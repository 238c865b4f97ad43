// Whole-number options for the command lines of tdusb and tallidord: a value
// that is not a number says so; one out of range is named with the range.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <limits>
#include <string>

namespace tdcli {

std::string CheckWholeNumber(const std::string& text, bool converted, bool inRange, const std::string& range);

// The help shows the option's own value name instead of the range.
template <class Number>
CLI::Validator NumberRange(Number first, Number last) {
    const std::string range = std::to_string(first) + " to " + std::to_string(last);
    return CLI::Validator(
        [first, last, range](std::string& text) {
            Number value{};
            const bool converted = CLI::detail::lexical_cast(text, value);
            return CheckWholeNumber(text, converted, converted && value >= first && value <= last, range);
        },
        "");
}

inline CLI::Validator IntRange(int32_t first, int32_t last = std::numeric_limits<int32_t>::max()) {
    return NumberRange(first, last);
}

}  // namespace tdcli
