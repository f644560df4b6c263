#include "tui/term.hpp"

#include <gtest/gtest.h>

#include "tui/palette.hpp"
#include "tui/test_util.hpp"

namespace kavo_tui {
namespace {

using testing::MemoryBackend;

// The bytes without the escape sequences the renderer itself writes (CSI ... final byte).
std::string without_csi(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
            i = j;
            continue;
        }
        out += s[i];
    }
    return out;
}

TEST(Diff, WritesOnlyChangedCellsWithTrueColourAndBold) {
    Buffer prev(Rect{0, 0, 10, 3}), next(Rect{0, 0, 10, 3});
    EXPECT_EQ(diff(prev, next), "");

    next.set_line(4, 2, Line{Span{"X", fg(AMBER)}}, 10);
    EXPECT_EQ(diff(prev, next), "\x1b[3;5H\x1b[38;2;255;191;0mX\x1b[0m");

    // Adjacent cells share one cursor move; each style change is one sequence.
    Buffer run(Rect{0, 0, 10, 3});
    run.set_line(1, 0, Line{Span{"ab", fg(GOLD, true)}, Span{"c", fg(GOLD)}, Span{"d", Style{}}}, 10);
    EXPECT_EQ(diff(prev, run),
              "\x1b[1;2H\x1b[1;38;2;255;215;0mab\x1b[22mc\x1b[39md");
    Buffer bg(Rect{0, 0, 10, 3});
    bg.set_line(0, 1, Line{Span{"z", Style{GOLD, NIGHT_BLUE, true}}}, 10);
    EXPECT_EQ(diff(prev, bg), "\x1b[2;1H\x1b[1;38;2;255;215;0;48;2;26;26;46mz\x1b[0m");

    // Back to blank: the old cell is overwritten with a plain blank.
    EXPECT_EQ(diff(next, prev), "\x1b[3;5H ");
}

TEST(Diff, WideCharactersAreWrittenOnceAndUntrustedWidthsForceAMove) {
    Buffer prev(Rect{0, 0, 8, 1});
    Buffer wide(Rect{0, 0, 8, 1});
    wide.set_line(0, 0, Line{Span{"中a", Style{}}}, 8);
    EXPECT_EQ(diff(prev, wide), "\x1b[1;1H中a");
    // An emoji may take two columns on the terminal although the grid gives it one: the
    // next cell is placed explicitly.
    Buffer emoji(Rect{0, 0, 8, 1});
    emoji.set_line(0, 0, Line{Span{"😀b─c", Style{}}}, 8);
    EXPECT_EQ(diff(prev, emoji), "\x1b[1;1H😀\x1b[1;2Hb─c");
    // A combining mark inside a wide range takes two cells here but none on a terminal, and
    // an unassigned code point there may take one: the next cell is placed explicitly too.
    Buffer marks(Rect{0, 0, 8, 1});
    marks.set_line(0, 0, Line{Span{"か\u3099x\u3130y", Style{}}}, 8);
    EXPECT_EQ(diff(prev, marks), "\x1b[1;1Hか\u3099\x1b[1;5Hx\u3130\x1b[1;8Hy");
}

TEST(Diff, NoControlCharacterFromTheTextReachesTheTerminal) {
    const std::string hostile = "a\x1b]0;title\x07\x1b[2J\r\n\t\x7f\xc2\x9b" "31m\xc2\x9d" "0;x\xc2\x9c" "end\x1b" "c";
    Buffer prev(Rect{0, 0, 60, 2}), next(Rect{0, 0, 60, 2});
    next.set_line(0, 0, Line{Span{hostile, fg(GOLD)}}, 60);
    const std::string out = without_csi(diff(prev, next));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        EXPECT_FALSE(c < 0x20 || c == 0x7F) << "byte " << int(c) << " at " << i;
        if (c == 0xC2 && i + 1 < out.size()) {
            const auto d = static_cast<unsigned char>(out[i + 1]);
            EXPECT_FALSE(d >= 0x80 && d <= 0x9F) << "C1 control at " << i;
        }
    }
    EXPECT_NE(out.find("␛]0;title␇␛[2J␍␊␉␡"), std::string::npos) << out;
}

TEST(Terminal, PlacesShowsAndHidesTheCursorAndWritesNothingForAnUnchangedFrame) {
    MemoryBackend be(Size{20, 4});
    auto t = Terminal::create(be);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->area(), (Rect{0, 0, 20, 4}));

    auto draw_with_cursor = [&](std::string_view s, std::optional<Pos> cur) {
        be.written.clear();
        return t->draw([&](Frame& f) {
            f.buffer().set_line(0, 0, Line{Span{std::string(s), Style{}}}, 20);
            if (cur) f.set_cursor(*cur);
        });
    };
    ASSERT_TRUE(draw_with_cursor("hi", Pos{3, 2}));
    EXPECT_EQ(be.written, "\x1b[1;1Hhi\x1b[3;4H");
    const int writes = be.writes;
    ASSERT_TRUE(draw_with_cursor("hi", Pos{3, 2}));
    EXPECT_EQ(be.written, "");
    EXPECT_EQ(be.writes, writes);  // an idle frame costs nothing
    ASSERT_TRUE(draw_with_cursor("hi", Pos{4, 2}));
    EXPECT_EQ(be.written, "\x1b[3;5H");
    ASSERT_TRUE(draw_with_cursor("ho", std::nullopt));
    EXPECT_EQ(be.written, "\x1b[1;2Ho\x1b[?25l");
    ASSERT_TRUE(draw_with_cursor("ho", std::nullopt));
    EXPECT_EQ(be.written, "");
    ASSERT_TRUE(draw_with_cursor("ho", Pos{0, 3}));
    EXPECT_EQ(be.written, "\x1b[4;1H\x1b[?25h");
}

TEST(Terminal, ClearAndResizeRedrawEveryCellThatIsNotBlank) {
    MemoryBackend be(Size{6, 2});
    auto t = Terminal::create(be);
    ASSERT_TRUE(t);
    const auto frame = [](Frame& f) { f.buffer().set_line(0, 1, Line{Span{"ab", Style{}}}, 6); };
    ASSERT_TRUE(t->draw(frame));
    EXPECT_EQ(be.written, "\x1b[2;1Hab\x1b[?25l");  // the frame placed no cursor: hidden once
    be.written.clear();
    ASSERT_TRUE(t->draw(frame));
    EXPECT_EQ(be.written, "");
    t->resize(Rect{0, 0, 8, 3});
    ASSERT_TRUE(t->clear());
    ASSERT_TRUE(t->draw(frame));
    EXPECT_EQ(be.written, "\x1b[2J\x1b[2;1Hab");
    EXPECT_EQ(t->area(), (Rect{0, 0, 8, 3}));
}

TEST(Terminal, WriteAndSizeFailuresAreReported) {
    MemoryBackend be(Size{6, 2});
    be.fail_size = true;
    EXPECT_FALSE(Terminal::create(be));
    be.fail_size = false;
    auto t = Terminal::create(be);
    ASSERT_TRUE(t);
    be.fail_write = true;
    const auto r = t->draw([](Frame& f) { f.set_cursor(Pos{1, 1}); f.buffer().set_line(0, 0, Line{Span{"x", Style{}}}, 6); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "write failed");
}

}  // namespace
}  // namespace kavo_tui
