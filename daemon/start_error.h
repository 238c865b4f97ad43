// Why the daemon cannot start: the message names what is missing (a path, a
// variable, a system call).
#pragma once

#include <stdexcept>

namespace tallidord {

struct StartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tallidord
