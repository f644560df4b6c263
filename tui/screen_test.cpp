#include "tui/screen.hpp"

#include <gtest/gtest.h>

#include "tui/palette.hpp"
#include "tui/test_util.hpp"
#include "tui/text.hpp"

namespace kavo_tui {
namespace {

using testing::row_text;

// The columns a terminal gives each code point: the C library's wcwidth in a UTF-8 locale,
// as tmux counts them. Where the comment says "utf8proc: n", the client's former width
// (utf8proc's) said otherwise and letters were lost or overwritten.
TEST(CharWidth, CountsWhatTheCLibraryCountsInAUtf8Locale) {
    struct Case {
        char32_t c;
        unsigned width;
    };
    const Case cases[] = {
        {U'a', 1}, {U'~', 1}, {0xE9, 1}, {0x3B1, 1}, {0x416, 1},
        // CJK, kana, Hangul syllables and fullwidth forms, with the ends of their ranges.
        {0x4E2D, 2}, {0x3000, 2}, {0x3041, 2}, {0x33FF, 2}, {0x3400, 2}, {0x9FFF, 2}, {0xAC00, 2}, {0xD7A3, 2},
        {0xD7A4, 1}, {0xF900, 2}, {0xFF01, 2}, {0xFF61, 1}, {0xFE50, 2}, {0x2E80, 2}, {0x303F, 1},
        // The CJK planes: Extension B, and code points no Unicode has assigned yet.
        {0x20BB7, 2}, {0x2A6DF, 2}, {0x2A6E0, 2}, {0x30000, 2}, {0x3FFFD, 2}, {0x40000, 1},
        // Emoji shown as emoji by default, the daemon's markers among them; text presentation.
        {0x1F600, 2}, {0x2705, 2}, {0x26D4, 2}, {0x1F527, 2}, {0x1F4DD, 2}, {0x231A, 2}, {0x26A0, 1}, {0x2764, 1},
        {0x1F3FD, 2},  // a skin-tone modifier
        {0x1F1E8, 1},  // a regional indicator
        // Newer than the C library's tables (wcwidth -1): utf8proc's width stands.
        {0x1FAE8, 2}, {0x1FA77, 2}, {0x1F774, 1}, {0x0ECE, 0},
        // Spacing marks: vowel signs of Devanagari, Bengali, Tamil, Malayalam; utf8proc: 0.
        {0x093F, 1}, {0x0940, 1}, {0x093E, 1}, {0x0903, 1}, {0x09BE, 1}, {0x0982, 1}, {0x0BBF, 1}, {0x0D3E, 1},
        // Combining marks, joiners, variation selectors, the keycap and tags take no column.
        {0x0301, 0}, {0x0902, 0}, {0x0BCD, 0}, {0x3099, 0}, {0x200B, 0}, {0x200D, 0}, {0xFE0F, 0}, {0xE0100, 0},
        {0x20E3, 0}, {0xE0067, 0}, {0xFEFF, 0},
        // Hangul leading consonants are wide; conjoining vowels and finals join them; utf8proc: 1.
        {0x1100, 2}, {0x115F, 2}, {0x1160, 0}, {0x1161, 0}, {0x11AB, 0}, {0x11FF, 0}, {0xD7B0, 0}, {0xD7FB, 0},
        // Yijing hexagrams and circled numbers on black squares; utf8proc: 1.
        {0x4DC0, 2}, {0x4DC1, 2}, {0x4DFF, 2}, {0x3248, 2}, {0x324F, 2},
        // Arabic number signs (format characters that stand before digits); utf8proc: 0.
        {0x0600, 1}, {0x0605, 1},
        // Controls and the separators count as their placeholders.
        {0x1B, 1}, {0x09, 1}, {0x7F, 1}, {0x85, 1}, {0x9B, 1}, {0x2028, 1}, {0x2029, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(char_width(c.c), c.width) << "U+" << std::hex << std::uint32_t(c.c);
}

// A text is cut into grapheme clusters, each one cell as wide as tmux draws it written in
// one piece: the cluster's characters summed, a character after a joiner drawn into the
// joiner's cell.
TEST(Cluster, TextsAreCutIntoClustersOfTheColumnsTmuxGivesThem) {
    struct Case {
        std::string text;
        std::vector<std::string> clusters;
        std::size_t width;
    };
    const Case cases[] = {
        {"", {}, 0}, {"abc", {"a", "b", "c"}, 3}, {"中文", {"中", "文"}, 4}, {"你好ab", {"你", "好", "a", "b"}, 6},
        {"𠮷", {"𠮷"}, 2}, {"😀", {"😀"}, 2}, {"✅ ok", {"✅", " ", "o", "k"}, 5},
        // A letter with its marks and vowel signs: a sign has a column of its own.
        {"cafe\u0301", {"c", "a", "f", "e\u0301"}, 4},
        {"हिंदी नमस्ते", {"हिं", "दी", " ", "न", "म", "स्", "ते"}, 9},
        {"தமிழ்", {"த", "மி", "ழ்"}, 4},
        {"বাংলা", {"বাং", "লা"}, 5},
        {"\u1112\u1161\u11AB\u1100\u116E\u11A8", {"\u1112\u1161\u11AB", "\u1100\u116E\u11A8"}, 4},  // decomposed 한국
        {"䷀䷁ ㉈", {"䷀", "䷁", " ", "㉈"}, 7},
        // Emoji sequences: one cell each.
        {"👩\u200D💻", {"👩\u200D💻"}, 2},
        {"👨\u200D👩\u200D👧", {"👨\u200D👩\u200D👧"}, 2},
        {"👨\u200D👩\u200D👧\u200D👦x", {"👨\u200D👩\u200D👧\u200D👦", "x"}, 3},
        {"👩\u200D❤\uFE0F\u200D👨", {"👩\u200D❤\uFE0F\u200D👨"}, 2},
        {"🏳\uFE0F\u200D🌈", {"🏳\uFE0F\u200D🌈"}, 1},
        {"👍🏽", {"👍🏽"}, 4}, {"✌🏽", {"✌🏽"}, 3}, {"👩🏽\u200D💻", {"👩🏽\u200D💻"}, 4},
        {"🇨🇳", {"🇨🇳"}, 2}, {"🇨🇳🇺🇸🇩", {"🇨🇳", "🇺🇸", "🇩"}, 5},
        {"1\uFE0F\u20E3", {"1\uFE0F\u20E3"}, 1}, {"❤\uFE0F", {"❤\uFE0F"}, 1},
        // A joiner that joins nothing is dropped, so no terminal draws the next cell into it.
        {"👩\u200Da", {"👩", "a"}, 3}, {"a\u200D中", {"a", "中"}, 3}, {"\u200D", {"\u200D"}, 0},
        // A cluster that begins with a mark (at the start, after a control character) stands on
        // a dotted circle and takes its column: no terminal can put the mark on the cell before.
        {"\u0301b", {"◌\u0301", "b"}, 2}, {"\t\u0301", {"␉", "◌\u0301"}, 2},
        {"\u0E48\u0E33abc", {"◌\u0E48\u0E33", "a", "b", "c"}, 5}, {"\u093Fx", {"◌\u093F", "x"}, 3},
        {"\u1161\u11AB", {"◌\u1161\u11AB"}, 1}, {"\uFE0F", {"◌\uFE0F"}, 1},
        // Zero-width format characters alone join the cell before them, as terminals do.
        {"\u200Bx", {"\u200B", "x"}, 1}, {"\u200E", {"\u200E"}, 0},
        // Control characters stand alone as their placeholders, a carriage return before a
        // line feed too; invalid bytes are U+FFFD.
        {"a\r\nb", {"a", "␍", "␊", "b"}, 4}, {"\x1b[1m", {"␛", "[", "1", "m"}, 4},
        {"x\u2028y\u2029", {"x", "␤", "y", "␤"}, 4}, {"\xc2\x85", {"\uFFFD"}, 1},
        {"a\xff\u0301", {"a", "\uFFFD\u0301"}, 2}, {"\xe4\xb8", {"\uFFFD"}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        std::size_t width = 0;
        for (std::size_t i = 0; i < c.text.size();) {
            Cluster cl;
            const std::size_t at = i;
            const unsigned w = next_cluster(c.text, i, &cl);
            ASSERT_GT(i, at) << c.text;
            std::string t;
            text::append_utf8(t, cl.first);
            got.push_back(t + cl.rest);
            width += w;
            std::size_t j = at;
            EXPECT_EQ(next_cluster(c.text, j), w) << c.text;  // the same without the cluster
            EXPECT_EQ(j, i) << c.text;
        }
        EXPECT_EQ(got, c.clusters) << c.text;
        EXPECT_EQ(width, c.width) << c.text;
        EXPECT_EQ(display_width(c.text), c.width) << c.text;
    }
    // A pile of marks on one letter is cut after kMaxMarks; the cluster is read to its end.
    std::string pile = "a";
    for (int i = 0; i < 40; ++i) pile += "\u093F";  // spacing marks: a column each
    pile += "b";
    std::size_t i = 0;
    Cluster cl;
    EXPECT_EQ(next_cluster(pile, i, &cl), 1 + kMaxMarks);
    EXPECT_EQ(cl.rest.size(), kMaxMarks * 3);
    EXPECT_EQ(pile.substr(i), "b");
    // On a dotted circle, the first mark counts among the kMaxMarks.
    const std::string marks = pile.substr(1);
    i = 0;
    EXPECT_EQ(next_cluster(marks, i, &cl), 1 + kMaxMarks);
    EXPECT_EQ(cl.first, kMarkBase);
    EXPECT_EQ(cl.rest.size(), kMaxMarks * 3);
    EXPECT_EQ(marks.substr(i), "b");
}

// The input line keeps its width as keys add and take away characters: always what
// display_width gives for its text, also where a character joins the cluster before it
// (marks, vowel signs, a joiner and the emoji after it, a second regional indicator, Hangul
// vowels and finals) and where taking one away splits a cluster or leaves a mark first.
TEST(MeasuredText, KeepsTheWidthOfItsTextAsCharactersComeAndGo) {
    const std::string texts[] = {
        "abc 你好", "cafe\u0301 naïve", "हिंदी नमस्ते", "\u0E48\u0E33abc ภาษาไทย น้ำ", "👨\u200D👩\u200D👧 👍🏽 🇨🇳🇺🇸🇩",
        "1\uFE0F\u20E3 ❤\uFE0F", "\u1112\u1161\u11AB\u1100\u116E\u11A8", "\u0301\u0301x\u200B\u200D中", "a\u093F\u093F\u093F",
    };
    for (const auto& t : texts) {
        MeasuredText m;
        const auto chars = text::to_chars(t);
        std::string so_far;
        for (const char32_t c : chars) {
            m.push_back(c);
            text::append_utf8(so_far, c);
            ASSERT_EQ(m.text(), so_far);
            EXPECT_EQ(m.width(), display_width(so_far)) << so_far;
        }
        for (std::size_t n = chars.size(); n-- > 0;) {
            m.pop_back();
            const std::string left = text::from_chars(chars.data(), n);
            ASSERT_EQ(m.text(), left);
            EXPECT_EQ(m.width(), display_width(left)) << left;
        }
        EXPECT_TRUE(m.empty());
        m.pop_back();
        EXPECT_EQ(m.width(), 0u);
        EXPECT_EQ(MeasuredText(t).width(), display_width(t));
    }
    // A pile of marks far past kMaxMarks costs nothing more per mark, and is measured as drawn.
    MeasuredText pile("a");
    for (int i = 0; i < 5000; ++i) pile.push_back(0x301);
    EXPECT_EQ(pile.width(), 1u);
    pile.push_back(U'b');
    EXPECT_EQ(pile.width(), 2u);
}

// What can be seen of a text in a number of columns: every cluster that starts within them,
// so that drawing the part draws what drawing the whole would.
TEST(MeasuredText, TheVisiblePartHoldsEveryClusterThatStartsWithinTheColumns) {
    struct Case {
        std::string text;
        std::size_t cols;
        std::string visible;
    };
    const Case cases[] = {
        {"", 5, ""}, {"abc", 5, "abc"}, {"abcdefgh", 5, "abcdef"}, {"你好世界", 4, "你好世"}, {"你好世界", 3, "你好"},
        {"abcde\u0301fg", 5, "abcde\u0301f"}, {"abcde\u200Bfg", 5, "abcde\u200Bf"}, {"ab👨\u200D👩\u200D👧cd", 4, "ab👨\u200D👩\u200D👧c"},
    };
    for (const auto& c : cases) {
        const MeasuredText m(c.text);
        EXPECT_EQ(m.visible(c.cols), c.visible) << c.text << " @" << c.cols;
        Buffer whole(Rect{0, 0, static_cast<std::uint16_t>(c.cols), 1}), part(whole.area());
        whole.set_line(0, 0, Line{Span{c.text, Style{}}}, c.cols);
        part.set_line(0, 0, Line{Span{std::string(m.visible(c.cols)), Style{}}}, c.cols);
        EXPECT_EQ(part.cells(), whole.cells()) << c.text;
    }
}

TEST(Buffer, WideCharactersTakeTwoCellsAndAreCutWholeAtTheEdge) {
    Buffer b(Rect{0, 0, 5, 1});
    EXPECT_EQ(b.set_line(0, 0, Line{Span{"a中文", fg(GOLD)}}, 5), 5u);
    EXPECT_EQ(row_text(b, 0), "a中文");
    EXPECT_EQ(b.at(2, 0).ch, kContinuation);
    EXPECT_EQ(b.at(2, 0).style, fg(GOLD));
    Buffer c(Rect{0, 0, 5, 1});
    EXPECT_EQ(c.set_line(0, 0, Line{Span{"a中文", fg(GOLD)}}, 4), 3u);  // 文 would need columns 3 and 4
    EXPECT_EQ(row_text(c, 0), "a中  ");
    EXPECT_EQ(c.at(3, 0), Cell{});
}

TEST(Buffer, ZeroWidthCharactersJoinTheCellBeforeThem) {
    Buffer b(Rect{0, 0, 8, 1});
    b.set_line(0, 0, Line{Span{"abcdefgh", Style{}}}, 8);
    EXPECT_EQ(b.set_line(0, 0, Line{Span{"xe\u0301yz", fg(GOLD)}}, 8), 4u);
    EXPECT_EQ(row_text(b, 0), "xe\u0301yzefgh");
    EXPECT_EQ(b.at(1, 0), (Cell{U'e', fg(GOLD), "\u0301"}));
    EXPECT_EQ(b.at(2, 0), (Cell{U'y', fg(GOLD), ""}));  // a cell written afresh drops old marks

    struct Case {
        Line line;
        std::string row;
    };
    const Case cases[] = {
        // A mark that begins a text stands on a dotted circle of its own, never on the cell
        // before it (the prefix's blank, a cell of another span).
        {Line{Span{"\u0301ab", Style{}}}, "◌\u0301ab     "},
        {Line{Span{"> ", Style{}}, Span{"\u0301a", Style{}}}, "> ◌\u0301a    "},
        {Line{Span{"e", Style{}}, Span{"\u0301\u0302", fg(GOLD)}}, "e◌\u0301\u0302      "},
        {Line{Span{"< ", Style{}}, Span{"\u0E48\u0E33abc", Style{}}}, "< ◌\u0E48\u0E33abc "},
        // A format character alone joins the cell before it; with none, it is dropped.
        {Line{Span{"\u200Bab", Style{}}}, "ab      "},
        {Line{Span{"> ", Style{}}, Span{"\u200Ba", Style{}}}, "> \u200Ba     "},
        {Line{Span{"中\uFE0Fa", Style{}}}, "中\uFE0Fa     "},  // joins a wide character, not its continuation
        {Line{Span{"👩\u200D💻", Style{}}}, "👩\u200D💻      "},  // one cell of two columns
        {Line{Span{"a", Style{}}, Span{"\u200D\u0301", fg(GOLD)}}, "a\u200D\u0301       "},
        {Line{Span{"a", Style{}}, Span{"\u200D", fg(GOLD)}, Span{"中", Style{}}}, "a中     "},  // no joiner ends a cell
        {Line{Span{"abcdefg中\u0301", Style{}}}, "abcdefg "},  // its character did not fit
        {Line{Span{"abcdefgh\u0301", Style{}}}, "abcdefgh\u0301"},  // the last column keeps its mark
    };
    for (const auto& c : cases) {
        Buffer r(Rect{0, 0, 8, 1});
        r.set_line(0, 0, c.line, 8);
        EXPECT_EQ(row_text(r, 0), c.row) << c.row;
    }
    // A pile of marks on one character is cut to kMaxMarks.
    std::string pile = "a";
    for (int i = 0; i < 20; ++i) pile += "\u0301";
    Buffer r(Rect{0, 0, 8, 1});
    r.set_line(0, 0, Line{Span{pile + "b", Style{}}}, 8);
    EXPECT_EQ(r.at(0, 0).marks.size(), kMaxMarks * 2);
    EXPECT_EQ(r.at(1, 0).ch, U'b');
}

TEST(Buffer, ControlCharactersBecomeVisiblePlaceholdersOfOneColumn) {
    struct Case {
        std::string in;
        std::string shown;
    };
    const Case cases[] = {
        {"a\x1b[31mb", "a␛[31mb"},
        {"\x07\x08\t\n\r", "␇␈␉␊␍"},
        {"x\x7fy", "x␡y"},
        {"\xc2\x9b" "2J", "\xef\xbf\xbd" "2J"},  // U+009B, the one-byte CSI of 8-bit terminals
        {"\xc2\x85z", "\xef\xbf\xbdz"},
        {"\x1b]0;owned\x07", "␛]0;owned␇"},
        {"a\u2028b\u2029", "a␤b␤"},  // the line and paragraph separators, which some terminals obey
    };
    for (const auto& c : cases) {
        Buffer b(Rect{0, 0, 20, 1});
        const auto end = b.set_line(0, 0, Line{Span{c.in, Style{}}}, 20);
        EXPECT_EQ(end, display_width(c.in)) << c.in;  // one column each, as the widths count them
        std::string shown = row_text(b, 0);
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
        EXPECT_EQ(shown, c.shown) << c.in;
        for (const auto& cell : b.cells()) EXPECT_FALSE(is_control(cell.ch)) << c.in;
    }
}

TEST(Buffer, InvalidUtf8IsDrawnAsReplacementCharacters) {
    Buffer b(Rect{0, 0, 6, 1});
    b.set_line(0, 0, Line{Span{"a\xff" "b", Style{}}}, 6);
    EXPECT_EQ(row_text(b, 0), "a\xef\xbf\xbd" "b   ");
}

TEST(Buffer, OverwritingHalfOfAWideCharacterBlanksTheOtherHalf) {
    Buffer b(Rect{0, 0, 6, 1});
    b.set_line(0, 0, Line{Span{"中文", Style{}}}, 6);
    b.set_line(1, 0, Line{Span{"x", Style{}}}, 6);  // right half of 中
    EXPECT_EQ(row_text(b, 0), " x文  ");
    b.set_line(2, 0, Line{Span{"y", Style{}}}, 6);  // left half of 文
    EXPECT_EQ(row_text(b, 0), " xy   ");
    for (std::uint16_t x = 0; x < 6; ++x) EXPECT_NE(b.at(x, 0).ch, kContinuation) << x;
}

TEST(Buffer, AClusterTakesAllItsColumnsAndLosesThemAllWhenOneIsOverwritten) {
    Buffer b(Rect{0, 0, 8, 1});
    EXPECT_EQ(b.set_line(1, 0, Line{Span{"👍🏽✌🏽", fg(GOLD)}}, 8), 8u);
    EXPECT_EQ(row_text(b, 0), " 👍🏽✌🏽");
    EXPECT_EQ(b.at(1, 0), (Cell{U'👍', fg(GOLD), "🏽"}));
    EXPECT_EQ(b.width_at(1, 0), 4u);
    EXPECT_EQ(b.width_at(5, 0), 3u);
    for (std::uint16_t x : {2, 3, 4, 6, 7}) EXPECT_EQ(b.at(x, 0).ch, kContinuation) << x;
    b.set_line(3, 0, Line{Span{"x", Style{}}}, 8);  // the third column of 👍🏽
    EXPECT_EQ(row_text(b, 0), "   x ✌🏽");
    b.set_line(4, 0, Line{Span{"中", Style{}}}, 8);  // into the first two columns of ✌🏽
    EXPECT_EQ(row_text(b, 0), "   x中  ");
    for (std::uint16_t x = 0; x < 8; ++x) EXPECT_EQ(b.at(x, 0).ch == kContinuation, x == 5) << x;
    // A cluster that does not fit whole ends the line.
    Buffer c(Rect{0, 0, 6, 1});
    EXPECT_EQ(c.set_line(0, 0, Line{Span{"ab👍🏽", Style{}}}, 5), 2u);
    EXPECT_EQ(row_text(c, 0), "ab    ");
}

TEST(Buffer, FillingPartOfAWideCharacterBlanksItsOtherHalf) {
    Buffer b(Rect{0, 0, 6, 2});
    b.set_line(0, 0, Line{Span{"中文字", Style{}}}, 6);
    b.set_line(0, 1, Line{Span{"中文字", Style{}}}, 6);
    b.fill(Rect{1, 0, 4, 2}, Cell{U'#', Style{}, {}});  // from the right half of 中 to the left half of 字
    for (std::uint16_t y = 0; y < 2; ++y) {
        EXPECT_EQ(row_text(b, y), " #### ") << y;
        for (std::uint16_t x = 0; x < 6; ++x) EXPECT_NE(b.at(x, y).ch, kContinuation) << x;
    }
}

TEST(Block, RoundedBordersWithTheTitleInTheTopBorder) {
    Buffer b(Rect{0, 0, 12, 4});
    Frame f(b);
    const Rect inner = render_block(f, b.area(), fg(BRONZE), Line{Span{" T ", fg(GOLD, true)}});
    EXPECT_EQ(inner, (Rect{1, 1, 10, 2}));
    EXPECT_EQ(row_text(b, 0), "╭ T ───────╮");
    EXPECT_EQ(row_text(b, 1), "│          │");
    EXPECT_EQ(row_text(b, 3), "╰──────────╯");
    EXPECT_EQ(b.at(0, 0).style, fg(BRONZE));
    EXPECT_EQ(b.at(2, 0).style, fg(GOLD, true));
    // A title longer than the border is cut before the right corner.
    Buffer n(Rect{0, 0, 6, 3});
    Frame g(n);
    render_block(g, n.area(), fg(BRONZE), Line{Span{"abcdefgh", Style{}}});
    EXPECT_EQ(row_text(n, 0), "╭abcd╮");
}

// A wide character that would straddle the inner edge is left out and its cell stays blank:
// the border is never written over, however the text ends.
TEST(Block, NoWideCharacterStraddlesTheInnerEdge) {
    for (const char* tail : {"😀", "𠮷", "中", "✅ ok"}) {
        Buffer b(Rect{0, 0, 10, 5});
        Frame f(b);
        const Rect inner = render_block(f, b.area(), fg(BRONZE), Line{Span{std::string("1234567") + tail, Style{}}});
        render_paragraph(f, inner, {Line{Span{std::string("abcdefg") + tail, Style{}}},
                                    Line{Span{std::string(" ") + tail + tail + tail + tail, Style{}}}});
        render_paragraph(f, Rect{1, 3, 8, 1}, {Line{Span{std::string("abcdefg") + tail, Style{}}}}, Align::centre);
        EXPECT_EQ(row_text(b, 0), "╭1234567─╮") << tail;
        EXPECT_EQ(row_text(b, 1), "│abcdefg │") << tail;
        EXPECT_EQ(row_text(b, 4), "╰────────╯") << tail;
        for (std::uint16_t y = 0; y < 5; ++y) {
            EXPECT_EQ(b.at(9, y).ch, y == 0 ? U'╮' : y == 4 ? U'╯' : U'│') << tail << " row " << y;
            EXPECT_EQ(b.at(9, y).marks, "") << tail;
        }
    }
}

TEST(Layout, RowsByConstraints) {
    using C = Constraint;
    const std::vector<C> outer = {C::min(1), C::length(1), C::length(1), C::length(1), C::length(1)};
    const std::vector<C> header = {C::length(11), C::min(0)};
    struct Case {
        std::uint16_t height;
        const std::vector<C>& cs;
        std::vector<std::uint16_t> rows;
    };
    const Case cases[] = {
        {12, outer, {8, 1, 1, 1, 1}},  {38, outer, {34, 1, 1, 1, 1}}, {5, outer, {1, 1, 1, 1, 1}},
        {3, outer, {1, 1, 1, 0, 0}},   {8, header, {8, 0}},            {11, header, {11, 0}},
        {12, header, {11, 1}},          {40, header, {11, 29}},
    };
    for (const auto& c : cases) {
        const auto rects = split_rows(Rect{2, 3, 10, c.height}, c.cs);
        ASSERT_EQ(rects.size(), c.rows.size());
        std::uint32_t y = 3;
        for (std::size_t i = 0; i < rects.size(); ++i) {
            EXPECT_EQ(rects[i].height, c.rows[i]) << c.height << " row " << i;
            EXPECT_EQ(rects[i].y, y);
            EXPECT_EQ(rects[i].x, 2);
            EXPECT_EQ(rects[i].width, 10);
            y += rects[i].height;
        }
    }
}

TEST(Paragraph, LeftAndCentredLinesAreCutAtTheEdgeAndOwnTheirArea) {
    Buffer b(Rect{0, 0, 10, 3});
    Frame f(b);
    b.fill(b.area(), Cell{U'#', Style{}, {}});
    render_paragraph(f, Rect{1, 0, 8, 2}, {Line{Span{"中文", Style{}}}, Line{Span{"0123456789", Style{}}}},
                     Align::centre);
    EXPECT_EQ(row_text(b, 0), "#  中文  #");  // (8 - 4) / 2 = 2 blanks before
    EXPECT_EQ(row_text(b, 1), "#01234567#");  // wider than the area: cut on the right
    EXPECT_EQ(row_text(b, 2), "##########");
    render_paragraph(f, Rect{0, 2, 5, 1}, {Line{Span{"ab", fg(GOLD)}, Span{"中文", fg(CREAM)}}});
    EXPECT_EQ(row_text(b, 2), "ab中 #####");  // 文 would straddle the edge: left out
    EXPECT_EQ(b.at(2, 2).style, fg(CREAM));
}

}  // namespace
}  // namespace kavo_tui
