// A client of the C++ wrapper that is fine as C++20 (the check compiles it
// so first) and is refused as C++17.
#include "tallidor_usb.hpp"

int main() {
    return 0;
}
