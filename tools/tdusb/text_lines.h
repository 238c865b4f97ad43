// Reading a text file line by line.
#pragma once

#include <algorithm>
#include <string_view>

namespace tdusb {

// Takes the next line (without its '\n') off the front of `text`.
inline std::string_view TakeLine(std::string_view& text) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    return line;
}

}  // namespace tdusb
