/*
 * Checks, row by row, that control characters and malformed UTF-8 become \xNN escapes while other
 * text passes unchanged.
 */
#include "safe_text.h"

#include <gtest/gtest.h>

namespace {

TEST(SafeTextTest, ControlCharactersAndBrokenUtf8AreEscaped) {
    struct Case {
        std::string text;
        std::string shown;
        std::string shownAsLines;
    };
    // The two expected forms differ only in the line feed, which EscapedLines keeps. Some literals
    // are split because \x takes every hex digit that follows: "\x9F" "e" unsplit would read as
    // \x9Fe. The explicit length 3 keeps the zero byte inside the last text.
    for (const Case& c : std::vector<Case>{
             {"plain text 123", "plain text 123", "plain text 123"},
             {"\x1b]0;title\x07", "\\x1B]0;title\\x07", "\\x1B]0;title\\x07"},
             {"a\nb\r\tc\x7f", "a\\x0Ab\\x0D\\x09c\\x7F", "a\nb\\x0D\\x09c\\x7F"},
             {"Gr\xC3\xBC\xC3\x9F"
              "e \xE2\x82\xAC",
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE2\x82\xAC",
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE2\x82\xAC"},
             {"\xC2\x9B"
              "2J",
              "\\xC2\\x9B2J", "\\xC2\\x9B2J"},  // C1 control CSI, as UTF-8
             {"\x9B"
              "2J",
              "\\x9B2J", "\\x9B2J"},                                  // C1 control CSI, raw
             {"\xC3", "\\xC3", "\\xC3"},                              // cut sequence
             {"\xED\xA0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},  // surrogate
             {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
         }) {
        EXPECT_EQ(tdcli::Escaped(c.text), c.shown);
        EXPECT_EQ(tdcli::EscapedLines(c.text), c.shownAsLines);
    }
}

}  // namespace
