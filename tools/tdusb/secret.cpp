/*
 * Keeps the secret in one heap buffer, terminated after each append or drop, and zeroes its whole
 * capacity, not just the used part, before the buffer is replaced or freed.
 */
#include "secret.h"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tdusb {
namespace {

constexpr size_t kFirstCapacity = 64;

}  // namespace

void WipeMemory(void* data, size_t size) {
    if (data == nullptr || size == 0) return;
#if defined(_WIN32)
    SecureZeroMemory(data, size);
#else
    explicit_bzero(data, size);
#endif
}

SecretText::~SecretText() {
    WipeSecret(*this);
}

void WipeSecret(SecretText& secret) {
    WipeMemory(secret.text.get(), secret.capacity);
    secret.size = 0;
}

void AppendSecret(SecretText& secret, char c) {
    // One byte is kept for the terminator: 64 bytes hold 63 characters, and the next one moves the
    // text to 128.
    if (secret.size + 1 >= secret.capacity) {
        // Moved by hand, so the old memory is wiped before it is freed.
        const size_t capacity = std::max(kFirstCapacity, secret.capacity * 2);
        auto grown = std::make_unique<char[]>(capacity);
        // The terminator is not copied; it is written after the new character.
        if (secret.text) std::memcpy(grown.get(), secret.text.get(), secret.size);
        WipeMemory(secret.text.get(), secret.capacity);
        secret.text = std::move(grown);
        secret.capacity = capacity;
    }
    secret.text[secret.size++] = c;
    secret.text[secret.size] = '\0';
}

void DropLastSecretChar(SecretText& secret) {
    if (secret.size == 0) return;
    secret.text[--secret.size] = '\0';
}

}  // namespace tdusb
