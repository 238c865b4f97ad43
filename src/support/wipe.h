// Wiping memory that held a secret.
#pragma once

#include <cstddef>

namespace td {

// Zeroes `size` bytes through volatile stores, which the compiler may not
// drop as dead writes the way it may drop a plain memset before a buffer ends.
inline void WipeSecret(void* data, size_t size) {
    auto* bytes = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

}  // namespace td
