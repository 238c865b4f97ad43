// Process-wide objects that are never destroyed.
#pragma once

#include <new>

namespace td {

// The one object of type T, made on first use in static storage and never
// destroyed: a process exit tears down nothing that a late caller on another
// thread may still reach, and unloading the library takes the storage along,
// so nothing of it is left on the heap. Whatever T allocates it must give
// back itself before the library is unloaded.
template <typename T>
T& Immortal() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const object = new (storage) T();
    return *object;
}

}  // namespace td
