// A secret (the EEPROM erase password) in memory of its own: grown without
// leaving copies behind, and zeroed, in a way the compiler cannot drop, when
// it goes.
#pragma once

#include <cstddef>
#include <memory>

namespace tdusb {

// Zeroes `size` bytes at `data`; the compiler may not leave it out.
void WipeMemory(void* data, size_t size);

struct SecretText {
    SecretText() = default;
    ~SecretText();
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    std::unique_ptr<char[]> text;  // terminated
    size_t size = 0;
    size_t capacity = 0;
};

void AppendSecret(SecretText& secret, char c);
// Zeroes the secret and leaves it empty.
void WipeSecret(SecretText& secret);
void DropLastSecretChar(SecretText& secret);
inline const char* SecretChars(const SecretText& secret) {
    return secret.text ? secret.text.get() : "";
}

}  // namespace tdusb
