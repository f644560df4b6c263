/*
 * Checks the text helpers against tables of cases: lossy decoding and validity of short byte
 * strings, code point round trips, White_Space trimming and the edge cases of parse_u64.
 */
#include "tui/text.hpp"

#include <gtest/gtest.h>

namespace kavo_tui::text {
namespace {

TEST(ClientText, LossyDecodingAndValidity) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // The invalid inputs are a stray byte, a truncated sequence, an encoded surrogate, an overlong
    // form and a code point above U+10FFFF; each replacement count follows valid_seq's subparts.
    const Case cases[] = {
        {"abc", "abc"}, {"中文😀", "中文😀"}, {"a\xFF" "b", "a" + R + "b"}, {"\xE4\xB8", R},
        {"\xED\xA0\x80", R + R + R}, {"\xC0\xAF", R + R}, {"\xF4\x90\x80\x80", R + R + R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
        // Validity is expected exactly when the lossy copy is unchanged.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
    EXPECT_EQ(to_chars("a中😀"), (std::vector<char32_t>{U'a', U'中', U'😀'}));
    const auto cs = to_chars("a中😀");
    EXPECT_EQ(from_chars(cs.data(), 2), "a中");
}

TEST(ClientText, TrimUnicodeWhiteSpaceAndParseUnsigned) {
    EXPECT_EQ(trim(" \t\r\n好\u3000"), "好");
    EXPECT_EQ(trim("\u00A0\u2028x y\u0085"), "x y");
    EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // not White_Space
    EXPECT_EQ(trim("  "), "");
    struct Case {
        const char* s;
        std::optional<std::uint64_t> v;
    };
    // Overflow is probed at UINT64_MAX and one above it; signs other than one leading "+", blanks
    // and suffixes are all rejected.
    for (const Case c : {Case{"0", 0}, Case{"+42", 42}, Case{"18446744073709551615", UINT64_MAX},
                         Case{"18446744073709551616", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
                         Case{"-1", std::nullopt}, Case{"+-5", std::nullopt}, Case{" 1", std::nullopt},
                         Case{"1k", std::nullopt}})
        EXPECT_EQ(parse_u64(c.s), c.v) << c.s;
}

}  // namespace
}  // namespace kavo_tui::text
