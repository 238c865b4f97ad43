// Reading version strings from files with and without version resources,
// string tables and translation tables.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/system/win32/version_reader.h"

namespace {

using td::platform::ReadVersionString;

// A file built beside this program (tests/windows/files).
std::string VersionFile(const char* name) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string directory(path, length);
    directory.resize(directory.find_last_of('\\') + 1);
    return directory + "vr_" + name + ".dll";
}

struct ReadCase {
    const char* file;
    bool product;
    bool result;
    const char* text;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.file << (c.product ? " product" : " file");
}

class VersionFiles : public ::testing::TestWithParam<ReadCase> {};

TEST_P(VersionFiles, GiveTheStringOfTheFirstTranslationOrFallBack) {
    const ReadCase& c = GetParam();
    char out[32];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(ReadVersionString(out, sizeof out, VersionFile(c.file).c_str(), c.product), c.result);
    // A value found fills the buffer with zero bytes behind it; otherwise the
    // buffer holds an empty text and the rest is untouched.
    char expected[32];
    std::memset(expected, c.text[0] != '\0' ? 0 : 'x', sizeof expected);
    std::strcpy(expected, c.text);
    EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0) << "read: " << std::string(out, strnlen(out, sizeof out));
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionFiles,
    ::testing::Values(ReadCase{"full", false, true, "4.5.6"},              //
                      ReadCase{"full", true, true, "4.5"},                 //
                      ReadCase{"product_only", false, true, "7.1"},        // FileVersion falls back
                      ReadCase{"product_only", true, true, "7.1"},         //
                      ReadCase{"no_strings", false, false, ""},            //
                      ReadCase{"no_strings", true, false, ""},             //
                      ReadCase{"no_resource", false, true, ""},            // no resource counts as success
                      ReadCase{"e2_without_table", false, true, "3.2.1"},  // default 0x0000/0x04E2
                      ReadCase{"b0_without_table", false, false, ""},      // its table is never looked at
                      ReadCase{"us_english", false, true, "8.8.8"},        // first pair: 040904b0
                      ReadCase{"does_not_exist", false, true, ""}),        // no size: as no resource
    [](const auto& info) { return std::string(info.param.file) + (info.param.product ? "_product" : "_file"); });

TEST(VersionReader, RefusesMissingArgumentsWithoutWriting) {
    const std::string path = VersionFile("full");
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_FALSE(ReadVersionString(nullptr, sizeof out, path.c_str(), false));
    EXPECT_FALSE(ReadVersionString(out, 0, path.c_str(), false));
    EXPECT_FALSE(ReadVersionString(out, sizeof out, nullptr, false));
    EXPECT_FALSE(ReadVersionString(out, sizeof out, "", false));
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'x'));
}

TEST(VersionReader, CutsTheValueToTheSizeWithoutTerminator) {
    const std::string path = VersionFile("full");
    char out[8];
    std::memset(out, 'x', sizeof out);
    ASSERT_TRUE(ReadVersionString(out, 3, path.c_str(), false));
    EXPECT_EQ(std::string(out, sizeof out), std::string("4.5xxxxx"));

    // A value longer than the library's 256-byte text fills it completely.
    char text[256 + 4];
    std::memset(text, 'x', sizeof text);
    ASSERT_TRUE(ReadVersionString(text, 256, VersionFile("long_version").c_str(), false));
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(text[i], char('a' + i % 26)) << i;
    EXPECT_EQ(std::string(text + 256, 4), "xxxx");
}

}  // namespace
