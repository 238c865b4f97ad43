#include "secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// A secret grows without losing a character, and wiping zeroes all of its
// memory, not only the characters in use.
TEST(SecretTest, GrowsWholeAndWipesAllItsMemory) {
    tdusb::SecretText secret;
    std::string typed;
    for (int i = 0; i < 300; ++i) {
        typed += static_cast<char>('a' + i % 26);
        tdusb::AppendSecret(secret, typed.back());
    }
    tdusb::DropLastSecretChar(secret);
    typed.pop_back();
    EXPECT_EQ(std::string(tdusb::SecretChars(secret)), typed);
    ASSERT_GE(secret.capacity, typed.size() + 1);

    tdusb::WipeSecret(secret);
    EXPECT_EQ(secret.size, 0u);
    EXPECT_TRUE(std::all_of(secret.text.get(), secret.text.get() + secret.capacity, [](char c) { return c == 0; }));
}

}  // namespace
