#include "tui/screen.hpp"

#include <gtest/gtest.h>

#include "tui/palette.hpp"
#include "tui/test_util.hpp"

namespace kavo_tui {
namespace {

std::string row_text(const Buffer& b, std::uint16_t y) {
    std::string t;
    for (std::uint16_t x = 0; x < b.area().width; ++x)
        if (b.at(x, y).ch != kContinuation) text::append_utf8(t, b.at(x, y).ch);
    return t;
}

TEST(DisplayWidth, CountsTheListedWideRangesAsTwoColumns) {
    struct Case {
        const char* text;
        std::size_t width;
    };
    const Case cases[] = {
        {"", 0}, {"abc", 3}, {"中文", 4}, {"ab中", 4},
        {"\u10FF", 1}, {"\u1100", 2}, {"\u115F", 2}, {"\u1160", 1},
        {"\u2E7F", 1}, {"\u2E80", 2}, {"\u303E", 2}, {"\u303F", 1}, {"\u3040", 1}, {"\u3041", 2},
        {"\u33FF", 2}, {"\u3400", 2}, {"\u4DBF", 2}, {"\u4DC0", 1}, {"\u9FFF", 2}, {"\uA000", 2},
        {"\uA4CF", 2}, {"\uA4D0", 1}, {"\uAC00", 2}, {"\uD7A3", 2}, {"\uD7A4", 1}, {"\uF8FF", 1},
        {"\uF900", 2}, {"\uFAFF", 2}, {"\uFE2F", 1}, {"\uFE30", 2}, {"\uFE4F", 2}, {"\uFE50", 1},
        {"\uFF00", 2}, {"\uFF60", 2}, {"\uFF61", 1}, {"\uFFE0", 2}, {"\uFFE6", 2}, {"\uFFE7", 1},
        {"😀", 1}, {"✅", 1}, {"é", 1},
        {"\x1b", 1}, {"\t\r\n", 3}, {"\x7f", 1}, {"\u0085", 1},
        {"你好ab", 6}, {"窗口太小", 8}, {"岚序工坊", 8},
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
    b.fill(b.area(), Cell{U'#', Style{}});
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
