// How the tool ends a command that cannot go on: a message for standard error
// (or a JSON object with --json) and the exit status that tells a script what
// kind of failure it was.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tdusb {

enum ExitStatus : int {
    kExitOk = 0,
    kExitFailure = 1,  // the reader, the key, the library, the daemon or a file written failed
    kExitUsage = 2,    // the command line or an input file is wrong
};

struct ToolError : std::runtime_error {
    ToolError(int status, const std::string& message, int32_t code = 0, std::string doing = {})
        : std::runtime_error(message), exitStatus(status), code(code), doing(std::move(doing)) {}
    int exitStatus;
    int32_t code;       // the library's result code behind the failure; 0 for none
    std::string doing;  // what the tool was doing when the library failed
};

[[noreturn]] inline void FailUsage(const std::string& message) {
    throw ToolError(kExitUsage, message);
}
[[noreturn]] inline void FailReader(const std::string& message) {
    throw ToolError(kExitFailure, message);
}

}  // namespace tdusb
