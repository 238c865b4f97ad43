// The library's one UTF-8 to UTF-16 converter, on a table of well-formed and
// malformed texts. Every byte that does not begin a well-formed sequence
// becomes one U+FFFD and the conversion goes on at the next byte.
#include <gtest/gtest.h>

#include <string>

#include "protocol/utf16.h"

namespace {

struct Case {
    const char* name;
    std::string utf8;
    std::u16string expected;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class Utf8ToUtf16Table : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8ToUtf16Table, Converts) {
    EXPECT_EQ(td::Utf8ToUtf16(GetParam().utf8), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8ToUtf16Table,
    ::testing::Values(Case{"Empty", "", u""}, Case{"Ascii", "Tallidor 0x7F\x7F", u"Tallidor 0x7F\x7F"},
                      Case{"NulKept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
                      Case{"TwoBytes", "\xC2\x80 \xC3\xBC \xDF\xBF", u"\u0080 \u00FC \u07FF"},
                      Case{"ThreeBytes", "\xE0\xA0\x80 \xE2\x82\xAC \xEF\xBF\xBF", u"\u0800 \u20AC \uFFFF"},
                      Case{"ThreeBytesAroundTheSurrogates", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
                      Case{"FourBytesAsSurrogatePairs", "\xF0\x90\x80\x80 \xF0\x9F\x94\x91 \xF4\x8F\xBF\xBF",
                           u"\U00010000 \U0001F511 \U0010FFFF"},
                      Case{"StrayContinuationBytes",
                           "a\x80\xBF"
                           "b",
                           u"a\uFFFD\uFFFDb"},
                      Case{"BytesNeverInUtf8", "\xF8\xFE\xFF", u"\uFFFD\uFFFD\uFFFD"},
                      Case{"OverlongForms", "\xC0\xAF\xC1\xBF\xE0\x80\xAF\xF0\x80\x80\xAF",
                           u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Case{"EncodedSurrogates", "\xED\xA0\x80\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Case{"AboveTheLastCodePoint", "\xF4\x90\x80\x80\xF5\x80\x80\x80",
                           u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
                      // A sequence cut short: each of its bytes stands alone, and what
                      // follows is kept.
                      Case{"TruncatedAtTheEnd", "x\xC3", u"x\uFFFD"},
                      Case{"TruncatedThreeBytes", "\xE2\x82", u"\uFFFD\uFFFD"},
                      Case{"TruncatedFourBytes", "\xF0\x9F\x94", u"\uFFFD\uFFFD\uFFFD"},
                      Case{"InterruptedByAscii",
                           "\xE2\x82("
                           "\xF0\x9F"
                           "ok",
                           u"\uFFFD\uFFFD(\uFFFD\uFFFDok"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
