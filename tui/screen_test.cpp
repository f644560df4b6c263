#include "tui/screen.hpp"

#include <gtest/gtest.h>

#include "tui/palette.hpp"
#include "tui/test_util.hpp"

namespace kavo_tui {
namespace {

using testing::row_text;

// The columns a terminal gives each character. Where the comment says "listed: n", the
// client's former table of wide ranges said otherwise; the terminal's count is the one that
// keeps the screen whole.
TEST(DisplayWidth, CountsTheColumnsATerminalGives) {
    struct Case {
        const char* text;
        std::size_t width;
    };
    const Case cases[] = {
        {"", 0}, {"abc", 3}, {"中文", 4}, {"ab中", 4}, {"你好ab", 6}, {"窗口太小", 8}, {"岚序工坊", 8},
        // Ends of the East Asian ranges.
        {"\u10FF", 1}, {"\u1100", 2}, {"\u115F", 2}, {"\u1160", 1}, {"\u2E7F", 1}, {"\u2E80", 2}, {"\u303E", 2},
        {"\u303F", 1}, {"\u3040", 1}, {"\u3041", 2}, {"\u33FF", 2}, {"\u3400", 2}, {"\u4DBF", 2}, {"\u4DC0", 1},
        {"\u9FFF", 2}, {"\uA000", 2}, {"\uA4D0", 1}, {"\uAC00", 2}, {"\uD7A3", 2}, {"\uD7A4", 1}, {"\uF8FF", 1},
        {"\uF900", 2}, {"\uFE30", 2}, {"\uFE4F", 2}, {"\uFF60", 2}, {"\uFF61", 1}, {"\uFFE0", 2}, {"\uFFE6", 2},
        {"\uFFE7", 1},
        {"\uA4CF", 1}, {"\uFAFF", 1}, {"\uFF00", 1},  // unassigned; listed: 2
        {"\uFE50", 2},                                // small form variants; listed: 1
        // Emoji shown as emoji by default, the daemon's markers among them; listed: 1.
        {"😀", 2}, {"✅", 2}, {"⛔", 2}, {"⚡", 2}, {"🔧", 2}, {"📝", 2}, {"🚨", 2}, {"📋", 2}, {"📊", 2}, {"⌚", 2},
        {"⚠", 1}, {"❤", 1},  // text presentation by default
        // Every code point of the CJK planes, assigned or not; listed: 1.
        {"𠮷", 2}, {"\U0002A6E0", 2}, {"\U00030000", 2}, {"\U0003FFFD", 2}, {"\U00040000", 1},
        // Zero-width characters join the one before; listed: 1 each.
        {"e\u0301", 1}, {"\u0301", 0}, {"\u200B", 0}, {"\u200D", 0}, {"\uFE0F", 0}, {"\uFE2F", 0}, {"\u3099", 0},
        {"👩\u200D💻", 4}, {"❤\uFE0F", 1},
        // Control characters count as their one-column placeholders; invalid bytes as U+FFFD.
        {"\x1b", 1}, {"\t\r\n", 3}, {"\x7f", 1}, {"\u0085", 1}, {"a\xff", 2}, {"\xe4\xb8", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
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
        {Line{Span{"\u0301ab", Style{}}}, "ab      "},  // nothing before it: dropped
        {Line{Span{"> ", Style{}}, Span{"\u0301a", Style{}}}, "> \u0301a     "},  // the prefix's blank
        {Line{Span{"e", Style{}}, Span{"\u0301\u0302", fg(GOLD)}}, "e\u0301\u0302       "},
        {Line{Span{"中\uFE0Fa", Style{}}}, "中\uFE0Fa     "},  // joins a wide character, not its continuation
        {Line{Span{"👩\u200D💻", Style{}}}, "👩\u200D💻    "},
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
