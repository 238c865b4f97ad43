// How the tool ends a command that cannot go on: a message for standard error
// and the exit status that tells a script what kind of failure it was.
#pragma once

#include <stdexcept>
#include <string>

namespace tdusb {

enum ExitStatus : int {
    kExitOk = 0,
    kExitFailure = 1,  // the reader, the key or the library failed
    kExitUsage = 2,    // the command line or an input file is wrong
};

struct ToolError : std::runtime_error {
    ToolError(int status, const std::string& message) : std::runtime_error(message), exitStatus(status) {}
    int exitStatus;
};

[[noreturn]] inline void FailUsage(const std::string& message) {
    throw ToolError(kExitUsage, message);
}
[[noreturn]] inline void FailReader(const std::string& message) {
    throw ToolError(kExitFailure, message);
}

}  // namespace tdusb
