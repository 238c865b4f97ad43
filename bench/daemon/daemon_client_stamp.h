// What a watching client of the daemon section writes at each key callback:
// one record, written whole (a pipe takes writes up to PIPE_BUF at once).
#pragma once

#include <cstdint>

namespace bench {

struct KeyEventStamp {
    int32_t client;
    int32_t unused;
    int64_t monotonicNs;  // CLOCK_MONOTONIC at the callback
};

}  // namespace bench
