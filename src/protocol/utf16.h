// Device texts that arrive as UTF-8 (sysfs attributes, the simulator's
// device descriptions) and are handed to callers as UTF-16, as the system's
// HID layer on Windows gives them.
#pragma once

#include <string>
#include <string_view>

namespace td {

// UTF-8 to UTF-16, surrogate pairs above U+FFFF. A byte that does not begin
// a well-formed sequence (a stray continuation byte, a byte never used in
// UTF-8, an overlong form, an encoded surrogate, a value above U+10FFFF or a
// sequence cut short) becomes one U+FFFD and the conversion goes on at the
// next byte, so nothing after a bad byte is lost.
std::u16string Utf8ToUtf16(std::string_view utf8);

}  // namespace td
