#include "kavo_core/text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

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

TEST(Text, EscapeUnseenWritesWhatHidesOrReordersTextAsEscapes) {
    using t::Unseen;
    struct Case {
        std::string in;
        std::string line_and_order;  // what both reaches write
        std::string all;             // empty: the same as line_and_order
    };
    const Case cases[] = {
        {"plain 中文 🚨 \"q\" C:\\x", "plain 中文 🚨 \"q\" C:\\x", ""},
        {"", "", ""},
        {"a\nb\r\tc", "a\\nb\\r\\tc", ""},
        {std::string("\0\x1b\x7f", 3), "\\u0000\\u001b\\u007f", ""},
        {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", "\\u0080\\u0085\\u009b\\u009f", ""},
        {"\u2028\u2029", "\\u2028\\u2029", ""},
        // An override that shows "/home/owner/notes.txt" for the reversed text it holds.
        {"/home/owner/\u202etxt.sedon\u202c\u2028\u2028(nothing else)",
         "/home/owner/\\u202etxt.sedon\\u202c\\u2028\\u2028(nothing else)", ""},
        {"\u202a\u202b\u202d\u2066\u2067\u2068\u2069", "\\u202a\\u202b\\u202d\\u2066\\u2067\\u2068\\u2069", ""},
        {"\u200e\u200f\u061c\ufeff", "\\u200e\\u200f\\u061c\\ufeff", ""},
        // Zero-width and other format characters: only the wider reach escapes them.
        {"r\u200bm\u200c\u200d\u2060\u2064", "r\u200bm\u200c\u200d\u2060\u2064", "r\\u200bm\\u200c\\u200d\\u2060\\u2064"},
        {"soft\u00adhyphen\u180e\u0600\u206a\u206f\ufff9\ufffb",
         "soft\u00adhyphen\u180e\u0600\u206a\u206f\ufff9\ufffb",
         "soft\\u00adhyphen\\u180e\\u0600\\u206a\\u206f\\ufff9\\ufffb"},
        // Tag characters past U+FFFF, which can carry a hidden ASCII text: surrogate escapes.
        {"x\U000E0001\U000E0041\U000E007F", "x\U000E0001\U000E0041\U000E007F",
         "x\\udb40\\udc01\\udb40\\udc41\\udb40\\udc7f"},
        {"\U0001D173\U0001BCA0", "\U0001D173\U0001BCA0", "\\ud834\\udd73\\ud82f\\udca0"},
        // Neighbours of the escaped ranges stay as they are, but for the Arabic semicolon, end of
        // text mark and ligatures, which the wider reach escapes as right to left (below).
        {"\u00a0\u00ac\u00ae\u061b\u061d\u200a\u2010\u2027\u202f\u2070\ufffc\u3165\uffa1\ufdcf\ufdf0\ufffd",
         "\u00a0\u00ac\u00ae\u061b\u061d\u200a\u2010\u2027\u202f\u2070\ufffc\u3165\uffa1\ufdcf\ufdf0\ufffd",
         "\u00a0\u00ac\u00ae\\u061b\\u061d\u200a\u2010\u2027\u202f\u2070\ufffc\u3165\uffa1\\ufdcf\\ufdf0\ufffd"},
        // Right-to-left letters and the Arabic-Indic digits pull the quotation marks, commas
        // and digits beside them into a run drawn right to left: ["\u05d0","10"] would read
        // as ["10","\u05d0"]. Only the wider reach escapes them, the marks on them with them.
        {"/tmp/\u05d0/0 \u0645\u0644\u0641 \u05e9\u05b8\u05c1 \u05be\u0640",
         "/tmp/\u05d0/0 \u0645\u0644\u0641 \u05e9\u05b8\u05c1 \u05be\u0640",
         "/tmp/\\u05d0/0 \\u0645\\u0644\\u0641 \\u05e9\\u05b8\\u05c1 \\u05be\\u0640"},
        {"\u0661\u066b\u0662 \u07c0\u0710\u0780\u0800\u08a0\ufb1d\ufb50 \U00010800\U0001EE00\U00010E60",
         "\u0661\u066b\u0662 \u07c0\u0710\u0780\u0800\u08a0\ufb1d\ufb50 \U00010800\U0001EE00\U00010E60",
         "\\u0661\\u066b\\u0662 \\u07c0\\u0710\\u0780\\u0800\\u08a0\\ufb1d\\ufb50 "
         "\\ud802\\udc00\\ud83b\\ude00\\ud803\\ude60"},
        // So is the rest of the ranges that are right to left by default, digits, commas and
        // marks on a Latin letter too: a display with older tables takes what it does not know
        // there as right to left. Their neighbours stay.
        {"\u06f1\u060ca\u05bfa\u0898\ufd40\ufdfe\U00010F46 \u058f\u0905\ufb17\ufe10\ufe6b\uff01\U000107B0\U00011005\U0001E7FE\U0001F000",
         "\u06f1\u060ca\u05bfa\u0898\ufd40\ufdfe\U00010F46 \u058f\u0905\ufb17\ufe10\ufe6b\uff01\U000107B0\U00011005\U0001E7FE\U0001F000",
         "\\u06f1\\u060ca\\u05bfa\\u0898\\ufd40\\ufdfe\\ud803\\udf46 "
         "\u058f\u0905\ufb17\ufe10\ufe6b\uff01\U000107B0\U00011005\U0001E7FE\U0001F000"},
        // Default-ignorable characters that are not format characters, and those not assigned
        // yet: a terminal draws nothing for them, so "notes/x\u034fy" reads as "notes/xy".
        {"notes/x\u034fy", "notes/x\u034fy", "notes/x\\u034fy"},
        {"\u115f\u1160\u3164\uffa0 \u17b4\u17b5 \u180b\u180c\u180d\u180f",
         "\u115f\u1160\u3164\uffa0 \u17b4\u17b5 \u180b\u180c\u180d\u180f",
         "\\u115f\\u1160\\u3164\\uffa0 \\u17b4\\u17b5 \\u180b\\u180c\\u180d\\u180f"},
        {"\u2065\ufff0\ufff8\U000E0000\U000E0080\U000E01F0\U000E0FFF",
         "\u2065\ufff0\ufff8\U000E0000\U000E0080\U000E01F0\U000E0FFF",
         "\\u2065\\ufff0\\ufff8\\udb40\\udc00\\udb40\\udc80\\udb40\\uddf0\\udb43\\udfff"},
        // Unassigned, private use and noncharacters: nothing a terminal is sure to draw.
        {"a\u0378b\ufefe\U0001FAFF", "a\u0378b\ufefe\U0001FAFF", "a\\u0378b\\ufefe\\ud83e\\udeff"},
        {"\ue000\uf8ff\U000F0000\U0010FFFD", "\ue000\uf8ff\U000F0000\U0010FFFD",
         "\\ue000\\uf8ff\\udb80\\udc00\\udbff\\udffd"},
        {"\ufdd0\ufdef\ufffe\uffff\U0001FFFE\U0010FFFF", "\ufdd0\ufdef\ufffe\uffff\U0001FFFE\U0010FFFF",
         "\\ufdd0\\ufdef\\ufffe\\uffff\\ud83f\\udffe\\udbff\\udfff"},
        // Variation selectors after a letter, a digit, a symbol without emoji form, at the start
        // or after another selector change nothing that shows; an ideographic one after a Han
        // character is no exception.
        {"a\ufe00b\ufe0fc\ufe0e\u2070\ufe0f", "a\ufe00b\ufe0fc\ufe0e\u2070\ufe0f",
         "a\\ufe00b\\ufe0fc\\ufe0e\u2070\\ufe0f"},
        {"\ufe0fx \u2600\ufe0f\ufe0f \u2600\ufe00 1\ufe0f 1\ufe0e\u20e3 \u845b\U000E0100",
         "\ufe0fx \u2600\ufe0f\ufe0f \u2600\ufe00 1\ufe0f 1\ufe0e\u20e3 \u845b\U000E0100",
         "\\ufe0fx \u2600\ufe0f\\ufe0f \u2600\\ufe00 1\\ufe0f 1\\ufe0e\\u20e3 \u845b\\udb40\\udd00"},
        // In emoji they are part of what shows: text or emoji presentation, keycaps; skin tones
        // and flags are characters of their own.
        {"\u2600\ufe0f \u26a0\ufe0f \u2764\ufe0f \u2600\ufe0e \u00a9\ufe0f \U0001F600\ufe0f 1\ufe0f\u20e3 "
         "#\ufe0f\u20e3 *\u20e3 \U0001F44D\U0001F3FD \U0001F1E8\U0001F1F3",
         "\u2600\ufe0f \u26a0\ufe0f \u2764\ufe0f \u2600\ufe0e \u00a9\ufe0f \U0001F600\ufe0f 1\ufe0f\u20e3 "
         "#\ufe0f\u20e3 *\u20e3 \U0001F44D\U0001F3FD \U0001F1E8\U0001F1F3",
         ""},
        // A combining mark with nothing of its own shown before it draws onto the quotation mark
        // or blank that opens a value, or onto an escape: at the start, after " or white
        // space, after an escaped character or byte. On a letter, or on another mark, it stays.
        {"\u0301x [\"\u0301a\",\"\u20dd\"] a \u0308b \u200b\u0301 \xff\u0301 \u0903",
         "\u0301x [\"\u0301a\",\"\u20dd\"] a \u0308b \u200b\u0301 \\xff\u0301 \u0903",
         "\\u0301x [\"\\u0301a\",\"\\u20dd\"] a \\u0308b \\u200b\\u0301 \\xff\\u0301 \\u0903"},
        {"e\u0301\u0302 \u0915\u093f\u0903 \u0e01\u0e31 \u1100\u1161\u11a8 x\u20dd",
         "e\u0301\u0302 \u0915\u093f\u0903 \u0e01\u0e31 \u1100\u1161\u11a8 x\u20dd", ""},
        // Bytes that are not UTF-8, each on its own.
        {"a\x9b" "b\x85", "a\\x9bb\\x85", ""},
        {"cut\xe2\x80", "cut\\xe2\\x80", ""},
        {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xff", "\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\\xff", ""},
    };
    for (const auto& c : cases) {
        const std::string all = c.all.empty() ? c.line_and_order : c.all;
        EXPECT_EQ(t::escape_unseen(c.in, Unseen::line_and_order), c.line_and_order) << c.in;
        EXPECT_EQ(t::escape_unseen(c.in, Unseen::all), all) << c.in;
        EXPECT_TRUE(t::is_valid_utf8(t::escape_unseen(c.in, Unseen::line_and_order))) << c.in;
        EXPECT_TRUE(t::is_valid_utf8(t::escape_unseen(c.in, Unseen::all))) << c.in;
    }
}

TEST(Text, EscapeUnseenEndsKeepsBothEndsWholeAndCountsWhatItLeavesOut) {
    struct Case {
        std::string in;
        std::size_t head, tail;
        std::string shown;
    };
    const auto marker = [](std::size_t n) { return "[" + std::to_string(n) + "]"; };
    const Case cases[] = {
        {"", 0, 0, ""},
        {"abcd", 2, 2, "abcd"},
        {"abcde", 2, 2, "ab[1]de"},
        {"abcdefghij", 3, 2, "abc[5]ij"},
        // The bound counts what is shown: escapes by their letters, and one is never split.
        {"\u200b\u200b\u200bxyz", 8, 2, "\\u200b[13]yz"},
        {"xy\u200b\u200b\u200b", 2, 8, "xy[12]\\u200b"},
        {"ab\xff\xfe", 3, 4, "ab[4]\\xfe"},
        {"ab\U000E0041cd", 7, 2, "ab[12]cd"},
        // Neither end holds a mark or a selector without what it draws onto: a mark after the
        // marker would draw onto it, a keycap's selector without its U+20E3 would show nothing.
        {"abcde\u0301fgh", 5, 3, "abcd[2]fgh"},
        {"abcdefg\u0301h", 2, 2, "ab[6]h"},
        {"ab1\ufe0f\u20e3cdefgh", 4, 2, "ab[7]gh"},
        {"ab\u2600\ufe0fcdefgh", 3, 2, "ab[6]gh"},
        {"abcdef\u2600\ufe0fgh", 2, 3, "ab[6]gh"},
        {"abcdef\u2600\ufe0fgh", 2, 4, "ab[4]\u2600\ufe0fgh"},
        {"a\u0301\u0301\u0301\u0301\u0301", 2, 2, "[6]"},
        // Escapes as in the whole text: the selector after a letter, the mark opening a value.
        {"x\ufe0fyz\"\u0301abc\"", 8, 11, "x\\ufe0fy[1]\"\\u0301abc\""},
        // Just within, at and past the bound, counted in characters shown.
        {"\u200b", 3, 3, "\\u200b"},
        {"\u200bx", 3, 3, "[6]x"},
        {"x\u200b", 3, 3, "x[6]"},
        {"abcdef", 3, 3, "abcdef"},
        {"abcdefg", 3, 3, "abc[1]efg"},
        // Either end may be empty.
        {"abcdef", 2, 0, "ab[4]"},
        {"abcdef", 0, 2, "[4]ef"},
        {"abcdef", 0, 0, "[6]"},
        // Characters of several bytes are kept whole at both cuts.
        {"中文字符串", 2, 2, "中文[1]符串"},
        {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", 2, 1, "\U0001F600\U0001F600[2]\U0001F600"},
        {"ab\xe4\xb8\xff" "cd", 3, 6, "ab[8]\\xffcd"},
        // An escape that would cross a cut is left out whole; one past U+FFFF counts 12.
        {"ab\u200bcdefgh", 4, 2, "ab[10]gh"},
        {"abcdef\u200bgh", 2, 7, "ab[10]gh"},
        {"ab\U000E0041cdefgh", 13, 2, "ab[16]gh"},
        {"ab\U000E0041cdefgh", 15, 2, "ab\\udb40\\udc41c[3]gh"},
        // A selector or a keycap's marks that end the text are not shown without their base.
        {"abcdef\u2600\ufe0f", 2, 1, "ab[6]"},
        {"abcdef\u2600\ufe0f", 2, 2, "ab[4]\u2600\ufe0f"},
        {"abcdef1\ufe0f\u20e3", 2, 1, "ab[7]"},
        {"abcdef1\ufe0f\u20e3", 2, 2, "ab[7]"},
        {"abcdef1\ufe0f\u20e3", 2, 3, "ab[4]1\ufe0f\u20e3"},
        // Marks on both sides of the head's cut: the head ends before their base.
        {"abe\u0301\u0302\u0303fghij", 3, 2, "ab[7]ij"},
        {"abe\u0301\u0302\u0303fghij", 6, 2, "abe\u0301\u0302\u0303[3]ij"},
        // Escaped marks and selectors draw onto nothing: a cut may fall before them.
        {"ab \u0301\u0301cdefgh", 3, 2, "ab [16]gh"},
        {"abcdefg \u0301", 2, 6, "ab[6]\\u0301"},
    };
    for (const auto& c : cases) {
        const std::string shown = t::escape_unseen_ends(c.in, c.head, c.tail, marker);
        EXPECT_EQ(shown, c.shown) << c.in;
        // What is left out is counted in what the whole would have shown.
        const std::string whole = t::escape_unseen(c.in, t::Unseen::all);
        const std::size_t open = shown.find('['), close = shown.find(']', open);
        if (open == std::string::npos) {
            EXPECT_EQ(shown, whole);
            continue;
        }
        const std::size_t left_out = std::stoul(shown.substr(open + 1, close - open - 1));
        EXPECT_EQ(t::char_count(shown.substr(0, open)) + left_out + t::char_count(shown.substr(close + 1)),
                  t::char_count(whole))
            << c.in;
        EXPECT_TRUE(whole.starts_with(shown.substr(0, open)) && whole.ends_with(shown.substr(close + 1))) << c.in;
    }
}

namespace {

// Characters the generated texts are made of, and for each whether it draws onto the one
// before it when written as itself (a combining mark or a variation selector). No backslash:
// in what `escape_unseen` writes of these, every backslash begins an escape.
const std::vector<std::pair<std::string, bool>>& alphabet() {
    static const std::vector<std::pair<std::string, bool>> kAlphabet = {
        {"a", false},          {"1", false},          {"#", false},          {" ", false},
        {"\"", false},         {"\n", false},         {"中", false},         {"\u00e9", false},
        {"\U0001F600", false}, {"\u2600", false},     {"\u0301", true},      {"\u0903", true},
        {"\u20e3", true},      {"\ufe0f", true},      {"\ufe0e", true},      {"\U000E0100", true},
        {"\u200b", false},     {"\U000E0041", false}, {"\u202e", false},     {"\u0378", false},
        {"\xff", false},       {"\xe4\xb8", false},     {"\u05d0", false},     {"\u0661", false},
    };
    return kAlphabet;
}

// What `escape_unseen_ends` shows, worked out the plain way: the whole escaped text cut into
// its pieces, the head taken from the front and the tail from the back.
std::string ends_by_reference(std::string_view s, std::size_t head, std::size_t tail,
                              const std::function<std::string(std::size_t)>& marker) {
    const std::string whole = t::escape_unseen(s, t::Unseen::all);
    std::map<std::string, bool, std::less<>> attaches;
    for (const auto& [c, a] : alphabet()) attaches.emplace(c, a);
    struct Piece {
        std::size_t end, chars;
        bool attaches;
    };
    std::vector<Piece> pieces;
    std::size_t total = 0;
    for (std::size_t i = 0; i < whole.size();) {
        std::size_t n = 0;
        bool draws_onto = false;
        if (whole[i] == '\\') {
            const char kind = whole[i + 1];
            n = kind == 'x' ? 4 : kind == 'u' ? 6 : 2;
            if (kind == 'u' && whole[i + 2] == 'd' && whole[i + 3] >= '8' && whole[i + 3] <= 'b') n = 12;
        } else {
            std::size_t pos = i;
            t::next_char(whole, pos);
            n = pos - i;
            const auto found = attaches.find(whole.substr(i, n));
            if (found == attaches.end()) ADD_FAILURE() << "not from the alphabet: " << whole.substr(i, n);
            else draws_onto = found->second;
        }
        const std::size_t chars = whole[i] == '\\' ? n : 1;
        i += n;
        pieces.push_back({i, chars, draws_onto});
        total += chars;
    }
    if (total <= head + tail) return whole;
    const auto attaches_at = [&](std::size_t k) { return k < pieces.size() && pieces[k].attaches; };
    std::size_t h = 0, head_chars = 0;
    while (h < pieces.size() && head_chars + pieces[h].chars <= head) head_chars += pieces[h++].chars;
    while (h > 0 && attaches_at(h)) head_chars -= pieces[--h].chars;
    std::size_t k = pieces.size(), tail_chars = 0;
    while (k > h && tail_chars + pieces[k - 1].chars <= tail) tail_chars += pieces[--k].chars;
    while (k < pieces.size() && attaches_at(k)) tail_chars -= pieces[k++].chars;
    const std::size_t head_end = h == 0 ? 0 : pieces[h - 1].end;
    const std::size_t tail_start = k == 0 ? 0 : pieces[k - 1].end;
    return whole.substr(0, head_end) + marker(total - head_chars - tail_chars) + whole.substr(tail_start);
}

std::string generated_text(std::mt19937& rng, std::size_t pieces) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet().size() - 1);
    std::string s;
    for (std::size_t i = 0; i < pieces; ++i) s += alphabet()[pick(rng)].first;
    return s;
}

}  // namespace

TEST(Text, EscapeUnseenEndsShowsWhatTheWholeEscapedTextCutAtBothEndsShows) {
    const auto marker = [](std::size_t n) { return "[" + std::to_string(n) + "]"; };
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<std::size_t> length(0, 40), bound(0, 24);
    for (int i = 0; i < 20000; ++i) {
        const std::string s = generated_text(rng, length(rng));
        const std::size_t head = bound(rng), tail = bound(rng);
        ASSERT_EQ(t::escape_unseen_ends(s, head, tail, marker), ends_by_reference(s, head, tail, marker))
            << "case " << i << " head " << head << " tail " << tail << ": " << t::escape_unseen(s, t::Unseen::all);
    }
    // Texts far longer than what is shown, as the approval of a long command cuts them, with
    // runs of plain characters shorter and longer than either end.
    std::uniform_int_distribution<std::size_t> stretch(0, 3000), run(0, 6000);
    for (int i = 0; i < 8; ++i) {
        std::string s;
        while (s.size() < 100000) s += generated_text(rng, stretch(rng)) + std::string(run(rng), 'a');
        ASSERT_EQ(t::escape_unseen_ends(s, 2000, 2000, marker), ends_by_reference(s, 2000, 2000, marker))
            << "long case " << i;
    }
}
