// What the tool asks of the terminal: whether standard error is one (for the
// progress bar), and a secret typed without echo.
#pragma once

#include <string>

#include "secret.h"

namespace tdusb {

bool StandardErrorIsTerminal();

// Asks on the terminal with echo off and puts the line typed in `secret`.
// Throws a usage error when there is no terminal, the person cancels or the
// line grows longer than the longest password one command carries.
void PromptSecret(const std::string& prompt, SecretText& secret);

// Reads the first line of standard input into `secret`, unbuffered, so that
// no copy stays behind in a stream's buffer. Throws a usage error when there
// is no line, it holds a NUL byte or it is longer than the longest password
// one command carries; reading stops at the first byte too many.
void ReadSecretFromStandardInput(SecretText& secret);

}  // namespace tdusb
