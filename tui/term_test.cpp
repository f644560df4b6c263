#include "tui/term.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <random>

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
    // An emoji takes two columns; as an older terminal may draw it in one, the next cell is
    // placed explicitly, after both columns, never into the emoji's right half.
    Buffer emoji(Rect{0, 0, 8, 1});
    emoji.set_line(0, 0, Line{Span{"😀b─c", Style{}}}, 8);
    EXPECT_EQ(diff(prev, emoji), "\x1b[1;1H😀\x1b[1;3Hb─c");
    // A combining mark is written with its character, in the same cell; after a cell with
    // marks, and after an unassigned code point, the next cell is placed explicitly too.
    Buffer marks(Rect{0, 0, 8, 1});
    marks.set_line(0, 0, Line{Span{"か\u3099x\u3130y", Style{}}}, 8);
    EXPECT_EQ(diff(prev, marks), "\x1b[1;1Hか\u3099\x1b[1;3Hx\u3130\x1b[1;5Hy");

    // A result marker, an Extension B ideograph, a combining accent, and an emoji that would
    // straddle the row's edge: it is not drawn, and its one column stays blank.
    Buffer row(Rect{0, 0, 9, 1});
    row.set_line(0, 0, Line{Span{"✅ 𠮷e\u0301中😀", Style{}}}, 9);
    EXPECT_EQ(diff(Buffer(Rect{0, 0, 9, 1}), row), "\x1b[1;1H✅\x1b[1;4H𠮷\x1b[1;6He\u0301\x1b[1;7H中");
    Buffer old(Rect{0, 0, 9, 1});
    old.set_line(0, 0, Line{Span{"abcdefghi", Style{}}}, 9);
    EXPECT_EQ(diff(old, row), "\x1b[1;1H✅\x1b[1;3H 𠮷\x1b[1;6He\u0301\x1b[1;7H中 ");
}

// A terminal as far as the differ's output goes: cursor moves, style sequences (passed
// over), and characters as wide as the C library's wcwidth says (as tmux counts them here),
// with what terminals do with wide ones: writing over either half of a wide character
// blanks its other half, and a zero-width character joins the character written just
// before it.
class Screen {
public:
    // wcwidth in a UTF-8 locale, on this thread only.
    static int terminal_width(char32_t c) {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        const locale_t old = uselocale(utf8);
        const int w = wcwidth(static_cast<wchar_t>(c));
        uselocale(old);
        return w;
    }

    explicit Screen(const Buffer& shown)
        : w_(shown.area().width), h_(shown.area().height), cells_(std::size_t{w_} * h_) {
        for (std::uint16_t y = 0; y < h_; ++y)
            for (std::uint16_t x = 0; x < w_; ++x) {
                const Cell& c = shown.at(x, y);
                Shown& s = at(x, y);
                s.right_half = c.ch == kContinuation;
                if (!s.right_half) text::append_utf8(s.text, c.ch);
                s.text += c.marks;
            }
    }
    void apply(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size();) {
            if (bytes[i] == '\x1b') {
                std::size_t j = i + 2;
                while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7E)) ++j;
                if (bytes[j] == 'H') {
                    const std::string params(bytes.substr(i + 2, j - i - 2));
                    const auto semi = params.find(';');
                    y_ = static_cast<std::uint16_t>(std::stoi(params.substr(0, semi)) - 1);
                    x_ = static_cast<std::uint16_t>(std::stoi(params.substr(semi + 1)) - 1);
                }
                i = j + 1;
                continue;
            }
            const char32_t c = text::next_char(bytes, i);
            const int tw = terminal_width(c);
            ASSERT_GE(tw, 0) << "not printable: U+" << std::hex << std::uint32_t(c);
            const auto w = static_cast<unsigned>(tw);
            if (w == 0) {
                ASSERT_TRUE(last_) << "a zero-width character with nothing before it";
                text::append_utf8(at(last_->x, last_->y).text, c);
                continue;
            }
            ASSERT_LE(x_ + w, w_) << "written past the row's end";
            split(x_);
            split(x_ + w);
            at(x_, y_) = Shown{};
            text::append_utf8(at(x_, y_).text, c);
            if (w == 2) at(x_ + 1, y_) = Shown{"", true};
            last_ = Pos{x_, y_};
            x_ = static_cast<std::uint16_t>(x_ + w);
        }
    }
    std::string row(std::uint16_t y) {
        std::string t;
        for (std::uint16_t x = 0; x < w_; ++x) t += at(x, y).text;
        return t;
    }

private:
    struct Shown {
        std::string text;
        bool right_half = false;
    };
    Shown& at(std::uint32_t x, std::uint32_t y) { return cells_[y * w_ + x]; }
    void split(std::uint32_t x) {
        if (x == 0 || x >= w_ || !at(x, y_).right_half) return;
        at(x - 1, y_) = Shown{" "};
        at(x, y_) = Shown{" "};
    }

    std::uint16_t w_, h_, x_ = 0, y_ = 0;
    std::vector<Shown> cells_;
    std::optional<Pos> last_;
};

// Frame after frame of rows where wide, narrow and marked characters trade places: the
// terminal always shows exactly the new frame, with no stale half of any character.
TEST(Diff, LeavesNoStaleHalfWhenWideAndNarrowCellsTradePlaces) {
    const std::vector<std::string> pieces = {"a", "b", " ", "─", "中", "😀", "𠮷", "✅", "e\u0301", "\u0301", "か\u3099"};
    const std::vector<Style> styles = {Style{}, fg(GOLD), fg(CREAM, true)};
    std::mt19937 rng(33);
    for (int round = 0; round < 300; ++round) {
        Buffer prev(Rect{0, 0, 9, 2});
        Screen screen(prev);
        for (int frame = 0; frame < 6; ++frame) {
            Buffer next(Rect{0, 0, 9, 2});
            for (std::uint16_t y = 0; y < 2; ++y) {
                Line line;
                for (unsigned k = rng() % 9; k-- > 0;)
                    line.push_back(Span{pieces[rng() % pieces.size()], styles[rng() % 3]});
                next.set_line(rng() % 3, y, line, 9);
            }
            screen.apply(diff(prev, next));
            for (std::uint16_t y = 0; y < 2; ++y)
                ASSERT_EQ(screen.row(y), testing::row_text(next, y)) << "round " << round << " frame " << frame;
            prev = next;
        }
    }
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
