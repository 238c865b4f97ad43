// What the tool asks of the terminal: whether standard error is one (for the
// progress bar), and a secret typed without echo.
#pragma once

#include <string>

namespace tdusb {

bool StandardErrorIsTerminal();

// Asks on the terminal with echo off and returns the line typed. Throws a
// usage error when there is no terminal or the person cancels.
std::string PromptSecret(const std::string& prompt);

}  // namespace tdusb
