// Texts from files and devices on the terminal: control characters (and
// bytes that are not UTF-8) are shown escaped, so that no input can move the
// cursor, retitle the window or clear the screen.
#pragma once

#include <string>
#include <string_view>

namespace tdcli {

// Every control character, line feeds included, as \xNN; C1 controls and
// bytes outside well-formed UTF-8 likewise.
std::string Escaped(std::string_view text);
// The same, but line feeds stay: for output of several lines.
std::string EscapedLines(std::string_view text);

}  // namespace tdcli
