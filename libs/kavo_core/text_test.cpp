#include "kavo_core/text.hpp"

#include <gtest/gtest.h>

namespace t = kavo_core::text;

TEST(Text, LossyDecodingReplacesEachMaximalInvalidSubpartOnce) {
    struct Case { std::string in, out; };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"abc", "abc"},
        {"中文", "中文"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xE4\xB8", R},                        // truncated three-byte character: one replacement
        {"\xE4\xB8" "a", R + "a"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte character kept
        {"\xF0\x9F\x98", R},
        {"\xED\xA0\x80", R + R + R},            // surrogate: the lead byte alone is a subpart
        {"\xC0\xAF", R + R},                    // overlong form
        {"\x80\x80", R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t::lossy_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(t::is_valid_utf8(c.in), c.in == c.out) << c.in;
        EXPECT_TRUE(t::is_valid_utf8(t::lossy_utf8(c.in)));
    }
}

TEST(Text, CutCharTailIsTheBeginningOfACharacterAtTheEnd) {
    struct Case { std::string in; std::size_t want; };
    const Case cases[] = {
        {"", 0},
        {"abc", 0},
        {"中", 0},
        {"中\xE6", 1},
        {"中\xE6\x96", 2},
        {"\xF0\x9F\x98", 3},
        {"a\xF0\x9F", 2},
        {"\xF0\x9F\x98\x80", 0},   // whole
        {"\xC3\xA9\xE5", 1},        // a whole character, then the cut one
        {"a\xFF", 0},                // not the beginning of any character
        {"a\xBF", 0},
        {"\xE0\x80", 0},             // overlong, never a character
        {"\xED\xA0", 0},             // surrogate
        {"\xF4\x90", 0},             // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(t::cut_char_tail(c.in), c.want) << c.in;
}

TEST(Text, TrimRemovesExactlyUnicodeWhiteSpace) {
    EXPECT_EQ(t::trim(" \t\r\n好\u3000"), "好");
    EXPECT_EQ(t::trim("\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u0085x y\u000B\u000C"), "x y");
    // U+200B and U+FEFF are not White_Space and stay.
    EXPECT_EQ(t::trim("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
    EXPECT_EQ(t::trim(" \u3000 "), "");
    EXPECT_EQ(t::trim_start("  a "), "a ");
    EXPECT_EQ(t::trim_end("  a "), "  a");
    EXPECT_EQ(t::trim(""), "");
}

TEST(Text, CutNeverSplitsACharacter) {
    EXPECT_EQ(t::cut_chars("中文ab😀c", 2), "中文");
    EXPECT_EQ(t::cut_chars("中文ab😀c", 5), "中文ab😀");
    EXPECT_EQ(t::cut_chars("abc", 10), "abc");
    EXPECT_EQ(t::cut_chars("abc", 0), "");
    EXPECT_EQ(t::char_count("中文ab😀"), 5u);
}

TEST(Text, AsciiLowerTouchesOnlyAToZ) {
    EXPECT_EQ(t::ascii_lower("GiT-ÄÖ-Σ-ＡＢ"), "git-ÄÖ-Σ-ＡＢ");
}

TEST(Text, ReplaceAll) {
    struct Case {
        std::string_view s, from, to, want;
    } cases[] = {
        {"运行在{BODY}上{BODY}", "{BODY}", "盒子", "运行在盒子上盒子"},
        {"{BODY}", "{BODY}", "", ""},
        {"aaa", "a", "aa", "aaaaaa"},  // replacements are not searched again
        {"abab", "aba", "x", "xb"},
        {"none", "{x}", "y", "none"},
        {"keep", "", "y", "keep"},
    };
    for (const auto& c : cases) EXPECT_EQ(t::replace_all(c.s, c.from, c.to), c.want) << c.s;
}

TEST(Text, IntegerParsingIsStrict) {
    EXPECT_EQ(t::parse_u64("42"), 42u);
    EXPECT_EQ(t::parse_u64("+42"), 42u);
    EXPECT_EQ(t::parse_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(t::parse_u64("18446744073709551616"), std::nullopt);
    EXPECT_EQ(t::parse_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(t::parse_i64("9223372036854775808"), std::nullopt);
    EXPECT_EQ(t::parse_i32("-5"), -5);
    EXPECT_EQ(t::parse_u32("4294967296"), std::nullopt);
    for (const char* bad : {"", "+", "-", "+-5", "-+5", " 5", "5 ", "0x10", "1_000", "١٢", "-0"}) {
        EXPECT_EQ(t::parse_u64(bad), std::nullopt) << bad;
    }
    for (const char* bad : {"", "+", "-", "+-5", "--5", "5-"}) EXPECT_EQ(t::parse_i64(bad), std::nullopt) << bad;
    EXPECT_EQ(t::parse_i64("-0"), 0);
}

TEST(Text, DebugQuoteEscapesLikeADebugPrinter) {
    EXPECT_EQ(t::debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(t::debug_quote("l1\nl2\tx\r"), "\"l1\\nl2\\tx\\r\"");
    EXPECT_EQ(t::debug_quote(std::string("\0\x1b", 2)), "\"\\0\\u{1b}\"");
    EXPECT_EQ(t::debug_quote("中文 'q'"), "\"中文 'q'\"");
}
