#include "tui/term.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <random>

#include <utf8proc.h>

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

TEST(Diff, CellsAreWrittenInOnePieceAndUntrustedWidthsAreErasedFirstAndForceAMove) {
    Buffer prev(Rect{0, 0, 8, 1});
    Buffer wide(Rect{0, 0, 8, 1});
    wide.set_line(0, 0, Line{Span{"中a", Style{}}}, 8);
    EXPECT_EQ(diff(prev, wide), "\x1b[1;1H中a");
    // An emoji takes two columns; as an older terminal may draw it in one, both columns are
    // erased before it and the next cell is placed explicitly, never into its right half.
    Buffer emoji(Rect{0, 0, 8, 1});
    emoji.set_line(0, 0, Line{Span{"😀b─c", Style{}}}, 8);
    EXPECT_EQ(diff(prev, emoji), "\x1b[1;1H\x1b[2X😀\x1b[1;3Hb─c");

    // A result marker, an Extension B ideograph and an emoji that would straddle the row's
    // edge: it is not drawn, and its one column stays blank.
    Buffer row(Rect{0, 0, 9, 1});
    row.set_line(0, 0, Line{Span{"✅ 𠮷ab中😀", Style{}}}, 9);
    EXPECT_EQ(diff(Buffer(Rect{0, 0, 9, 1}), row), "\x1b[1;1H\x1b[2X✅\x1b[1;4H\x1b[2X𠮷\x1b[1;6Hab中");
    Buffer old(Rect{0, 0, 9, 1});
    old.set_line(0, 0, Line{Span{"abcdefghi", Style{}}}, 9);
    EXPECT_EQ(diff(old, row), "\x1b[1;1H\x1b[2X✅\x1b[1;3H \x1b[2X𠮷\x1b[1;6Hab中");
}

// A cluster (a ZWJ sequence, an emoji with a skin-tone modifier, a letter with its vowel
// sign, a keycap) is one cell, written in one piece with no move inside. Once a row holding
// one changes, it is written again from that cell to its end, the border included, with
// automatic wrap off: a terminal that draws the cell wider cannot leave a broken border or
// a glyph of this frame in the next one.
TEST(Diff, RowsWithDisputedCellsAreWrittenAgainToTheirEndWithoutAutowrap) {
    const auto bordered = [](std::string_view text) {
        Buffer b(Rect{0, 0, 10, 2});
        b.set_line(0, 0, Line{Span{std::string(text), Style{}}}, 9);
        b.put(9, 0, U'│', 1, fg(BRONZE));
        b.set_line(0, 1, Line{Span{"row two", Style{}}}, 9);
        b.put(9, 1, U'│', 1, fg(BRONZE));
        return b;
    };
    const Buffer blank = bordered(""), plain = bordered("ab"), seq = bordered("a👨\u200D👩\u200D👧b");
    EXPECT_EQ(diff(blank, plain), "\x1b[1;1Hab");
    EXPECT_EQ(diff(blank, seq), "\x1b[?7l\x1b[1;1Ha\x1b[2X👨\u200D👩\u200D👧\x1b[1;4Hb     "
                                "\x1b[38;2;205;127;50m│\x1b[0m\x1b[?7h");
    // A change after the sequence writes the row again from the sequence on.
    const Buffer seq2 = bordered("a👨\u200D👩\u200D👧bc");
    EXPECT_EQ(diff(seq, seq2), "\x1b[?7l\x1b[1;2H\x1b[2X👨\u200D👩\u200D👧\x1b[1;4Hbc    "
                               "\x1b[38;2;205;127;50m│\x1b[0m\x1b[?7h");
    // A change before it too; the unchanged cells before the first change are left alone.
    const Buffer seq3 = bordered("x👨\u200D👩\u200D👧bc");
    EXPECT_EQ(diff(seq2, seq3), "\x1b[?7l\x1b[1;1Hx\x1b[2X👨\u200D👩\u200D👧\x1b[1;4Hbc    "
                                "\x1b[38;2;205;127;50m│\x1b[0m\x1b[?7h");
    // The sequence gone: the row is written from where it stood, to its end, after both
    // columns it took are erased, as y covers only the first.
    EXPECT_EQ(diff(seq3, bordered("xyz")), "\x1b[1;2H\x1b[2Xyz      \x1b[38;2;205;127;50m│\x1b[0m");
    // An unchanged row writes nothing, whatever it holds.
    EXPECT_EQ(diff(seq3, seq3), "");
    // Each kind of disputed cell, and a letter with a vowel sign: the border is written again.
    for (const char* t : {"👍🏽", "🇨🇳", "1\uFE0F\u20E3", "❤\uFE0F", "हि", "e\u0301", "\u093F", "🏽", "🇨"}) {
        const std::string out = diff(blank, bordered(t));
        EXPECT_TRUE(out.ends_with("\x1b[38;2;205;127;50m│\x1b[0m\x1b[?7h")) << t << ": " << out;
        EXPECT_TRUE(out.starts_with("\x1b[?7l\x1b[1;1H\x1b[")) << t << ": " << out;
    }
    // A single emoji or ideograph is not disputed: its row is written as any other.
    for (const char* t : {"😀", "中", "䷀"}) EXPECT_FALSE(diff(blank, bordered(t)).ends_with("│\x1b[0m\x1b[?7h")) << t;
}

// A terminal as far as the differ's output goes: cursor moves (CUP), erasing characters
// (ECH), automatic wrap on and off, style sequences (passed over), and characters placed
// one by one. Under tmux's rules (as tmux 3.3a draws on Linux) a character is as wide as
// the C library's wcwidth says and is drawn into the cell before the cursor when it has no
// width, or when it follows a joiner and is not ASCII. Erasing characters blanks exactly the
// columns asked for, so it may leave half of a wide character behind; writing over the
// right half of a wide character blanks the cell before it (the wide character's left
// half, or whatever was put there since), except for an ASCII character written with
// automatic wrap on, which blanks it only when it is still wide; writing over a wide
// character's left half blanks its right half, unless the cell written over is a narrow one
// (then a right half left there by an erase stays). Under the other rules a terminal
// disagrees on clusters both ways: a joiner joins nothing (a ZWJ sequence is drawn emoji by
// emoji), a skin-tone modifier and a spacing mark join the character before them, a
// regional indicator is two columns wide, and so are the pictographs of two blocks of the
// emoji planes that the C library counts one column wide, as terminals with Unicode 11
// tables draw them (U+1F300 to U+1F64F and U+1F900 to U+1F9FF); a write or an erase over
// part of a wide character blanks all of it.
class Screen {
public:
    enum class Rules { tmux, other };

    // wcwidth in a UTF-8 locale, on this thread only.
    static int wcwidth_utf8(char32_t c) {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        const locale_t old = uselocale(utf8);
        const int w = wcwidth(static_cast<wchar_t>(c));
        uselocale(old);
        return w;
    }
    // Whether a terminal under the other rules may draw the cell otherwise than the grid.
    static bool contested(const Cell& c) {
        if (!c.marks.empty() || c.ch == kContinuation) return !c.marks.empty();
        const int w = wcwidth_utf8(c.ch);
        return w != static_cast<int>(width_other(c.ch, w));
    }

    Screen(const Buffer& shown, Rules rules = Rules::tmux)
        : rules_(rules), w_(shown.area().width), h_(shown.area().height), cells_(std::size_t{w_} * h_) {
        for (std::uint16_t y = 0; y < h_; ++y)
            for (std::uint16_t x = 0; x < w_; ++x) {
                const Cell& c = shown.at(x, y);
                Shown& s = at(x, y);
                s = Shown{"", c.ch == kContinuation};
                if (!s.right) text::append_utf8(s.text, c.ch);
                s.text += c.marks;
                s.width = s.right ? 1 : shown.width_at(x, y);
            }
    }
    void apply(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size();) {
            if (bytes[i] == '\x1b') {
                std::size_t j = i + 2;
                while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7E)) ++j;
                const std::string params(bytes.substr(i + 2, j - i - 2));
                if (bytes[j] == 'H') {
                    const auto semi = params.find(';');
                    y_ = static_cast<std::uint16_t>(std::stoi(params.substr(0, semi)) - 1);
                    x_ = static_cast<std::uint16_t>(std::stoi(params.substr(semi + 1)) - 1);
                } else if (bytes[j] == 'X') {
                    erase(params.empty() ? 1 : std::stoi(params));
                } else if (params == "?7") {
                    autowrap_ = bytes[j] == 'h';
                }
                i = j + 1;
                continue;
            }
            put(text::next_char(bytes, i));
        }
    }
    std::string row(std::uint16_t y) {
        std::string t;
        for (std::uint16_t x = 0; x < w_; ++x) t += at(x, y).text;
        return t;
    }
    // What column x shows: the characters drawn there, none for a right part.
    const std::string& cell(std::uint16_t x, std::uint16_t y) { return at(x, y).text; }
    // Whether column x was drawn since the last call of next_frame.
    bool drawn(std::uint16_t x, std::uint16_t y) { return at(x, y).frame == frame_; }
    void next_frame() { ++frame_; }

private:
    struct Shown {
        std::string text = " ";
        bool right = false;
        int frame = 0;
        unsigned width = 1;  // of the character that starts here
    };
    Shown& at(std::uint32_t x, std::uint32_t y) { return cells_[y * w_ + x]; }
    static bool is_regional(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
    static bool is_modifier(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
    static unsigned width_other(char32_t c, int wc) {
        if (is_regional(c)) return 2;
        if (is_modifier(c) || utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_MC) return 0;
        if (wc == 1 && ((c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF))) return 2;
        return wc < 0 ? 1 : static_cast<unsigned>(wc);
    }

    unsigned width(char32_t c) const {
        const int w = wcwidth_utf8(c);
        EXPECT_GE(w, 0) << "not printable: U+" << std::hex << std::uint32_t(c);
        if (rules_ == Rules::other) return width_other(c, w);
        return w < 0 ? 1 : static_cast<unsigned>(w);
    }
    Shown blank() const { return Shown{" ", false, frame_}; }
    void put(char32_t c) {
        const unsigned w = width(c);
        std::optional<std::uint32_t> before;  // the cell before the cursor
        if (x_ > 0) before = at(x_ - 1, y_).right && x_ > 1 ? x_ - 2u : x_ - 1u;
        const bool after_joiner = before && at(*before, y_).text.ends_with("\u200D");
        if (w == 0 || (rules_ == Rules::tmux && c >= 0x80 && after_joiner)) {
            if (before) {
                text::append_utf8(at(*before, y_).text, c);
                at(*before, y_).frame = frame_;
            }
            return;
        }
        if (x_ + w > w_) {
            if (autowrap_) {  // what does not fit goes on at the start of the next row
                x_ = 0;
                if (++y_ == h_) {
                    ADD_FAILURE() << "wrapped past the last row";
                    y_ = h_ - 1;
                }
            } else {  // it is drawn over the last columns
                x_ = static_cast<std::uint16_t>(w_ - w);
            }
        }
        if (rules_ == Rules::other) {
            split(x_);
            split(x_ + w);
        } else if (autowrap_ && w == 1 && c >= 0x20 && c < 0x7F) {
            // tmux's path for plain ASCII: the right halves under the cursor go, and the
            // character they belonged to only if it is still wide.
            std::uint32_t h = x_;
            while (h > 0 && at(h, y_).right) at(h--, y_) = blank();
            if (h < x_ && at(h, y_).width > 1) at(h, y_) = blank();
            for (std::uint32_t k = x_ + 1; k < w_ && at(k, y_).right; ++k) at(k, y_) = blank();
        } else {
            // tmux's path for everything else.
            unsigned old_width = at(x_, y_).width;
            bool clear_after = false;
            if (at(x_, y_).right) {
                std::uint32_t h = x_;
                while (h > 0 && at(h, y_).right) at(h--, y_) = blank();
                old_width = at(h, y_).width;
                at(h, y_) = blank();
            }
            clear_after = w != 1 || old_width != 1;
            if (clear_after)
                for (std::uint32_t k = x_ + w; k < w_ && at(k, y_).right; ++k) at(k, y_) = blank();
        }
        at(x_, y_) = Shown{"", false, frame_, w};
        text::append_utf8(at(x_, y_).text, c);
        if (w == 2) at(x_ + 1, y_) = Shown{"", true, frame_};
        x_ = static_cast<std::uint16_t>(x_ + w);
    }
    void erase(int n) {
        const std::uint32_t end = std::min<std::uint32_t>(w_, x_ + static_cast<std::uint32_t>(n));
        if (rules_ == Rules::other) {
            split(x_);
            split(end);
        }
        for (std::uint32_t x = x_; x < end; ++x) at(x, y_) = blank();
    }
    void split(std::uint32_t x) {
        if (x == 0 || x >= w_ || !at(x, y_).right) return;
        at(x - 1, y_) = blank();
        at(x, y_) = blank();
    }

    Rules rules_;
    std::uint16_t w_, h_, x_ = 0, y_ = 0;
    bool autowrap_ = true;
    int frame_ = 0;
    std::vector<Shown> cells_;
};

// Frames of bordered rows where wide, narrow and marked characters, clusters of all kinds
// and pictographs that terminals count otherwise trade places. A terminal that draws as
// tmux does shows exactly each new frame, with no stale part of any character. A terminal
// that disagrees on clusters and pictographs keeps every border and every cell before a
// row's first such cell in place, shows in a row that changed nothing that this frame did
// not draw unless the frame holds it there, and after a frame without them it too shows
// exactly that frame: nothing of the earlier frames is left.
TEST(Diff, EveryFrameIsShownWholeWhateverTheTerminalMakesOfClusters) {
    const std::vector<std::string> plain = {"a", "b", " ", "─", "中", "😀", "𠮷", "✅", "䷀", "\u1100", "é", "ä", "\u00A0"};
    const std::vector<std::string> clusters = {
        "e\u0301", "\u0301", "か\u3099", "हिं", "दी", "மி", "ழ்", "\u1112\u1161\u11AB", "👩\u200D💻",
        "👨\u200D👩\u200D👧", "👍🏽", "✌🏽", "🇨🇳", "🇨🇳🇺🇸", "1\uFE0F\u20E3", "❤\uFE0F", "👩\u200D", "a\u200D中",
        "\u0E48\u0E33", "\u1161", "🤻", "🥆", "🌡",
    };
    const std::vector<Style> styles = {Style{}, fg(GOLD), fg(CREAM, true)};
    constexpr std::uint16_t W = 12, H = 3;
    std::mt19937 rng(33);
    const auto frame = [&](bool with_clusters) {
        Buffer b(Rect{0, 0, W, H});
        for (std::uint16_t y = 0; y < H; ++y) {
            Line line;
            for (unsigned k = rng() % 9; k-- > 0;) {
                const bool cluster = with_clusters && rng() % 2;
                const auto& pieces = cluster ? clusters : plain;
                line.push_back(Span{pieces[rng() % pieces.size()], styles[rng() % 3]});
            }
            b.set_line(rng() % 3, y, line, W - 1);
            b.put(W - 1, y, U'│', 1, fg(BRONZE));
        }
        return b;
    };
    for (const auto rules : {Screen::Rules::tmux, Screen::Rules::other}) {
        for (int round = 0; round < 300; ++round) {
            Buffer prev(Rect{0, 0, W, H});
            Screen screen(prev, rules);
            for (int f = 0; f < 7; ++f) {
                const bool last = f == 6;
                const Buffer next = frame(!last);
                screen.next_frame();
                screen.apply(diff(prev, next));
                for (std::uint16_t y = 0; y < H; ++y) {
                    const std::string where = "round " + std::to_string(round) + " frame " + std::to_string(f) +
                                              " row " + std::to_string(y) + ": " + screen.row(y);
                    if (rules == Screen::Rules::tmux || last) {
                        ASSERT_EQ(screen.row(y), testing::row_text(next, y)) << where;
                        continue;
                    }
                    ASSERT_EQ(screen.cell(W - 1, y), "│") << where;
                    bool before_cluster = true, changed = false;
                    for (std::uint16_t x = 0; x < W; ++x) changed = changed || !(prev.at(x, y) == next.at(x, y));
                    for (std::uint16_t x = 0; x < W - 1; ++x) {
                        const Cell& c = next.at(x, y);
                        before_cluster = before_cluster && !Screen::contested(c);
                        std::string want;
                        if (c.ch != kContinuation) text::append_utf8(want, c.ch);
                        want += c.marks;
                        if (before_cluster || (changed && !screen.drawn(x, y))) {
                            ASSERT_EQ(screen.cell(x, y), want) << where << " column " << x;
                        }
                    }
                }
                prev = next;
            }
        }
    }
}

// A chat scrolled by a line: each row now shows the line that was above it, so letters land
// on halves of the wide characters shown before, in a frame written without automatic wrap
// (a row holds a cluster). Every letter must be shown, under tmux's rules and the others'.
TEST(Diff, ACellOverPartOfAWideCharacterIsWrittenAfterAllOfThatCharacterIsErased) {
    const auto frame = [](const std::vector<std::string>& rows) {
        Buffer b(Rect{0, 0, 12, static_cast<std::uint16_t>(rows.size())});
        for (std::uint16_t y = 0; y < rows.size(); ++y) {
            b.put(0, y, U'│', 1, fg(BRONZE));
            b.set_line(1, y, Line{Span{"< ", fg(GOLD, true)}, Span{rows[y], fg(CREAM)}}, 11);
            b.put(11, y, U'│', 1, fg(BRONZE));
        }
        return b;
    };
    struct Case {
        std::vector<std::string> before, after;
    };
    const Case cases[] = {
        // The lines ⚠️, é and 你, and a screen one line further up.
        {{"⚠\uFE0F", "é", "你"}, {"", "⚠\uFE0F", "é"}},
        {{"⚠\uFE0F", "naïve", "résumé 你好"}, {"", "⚠\uFE0F", "naïve"}},
        {{"☀\uFE0F", "café", "表情和生僻字"}, {"x", "☀\uFE0F", "café"}},
        // Each letter over a left half, a right half, both halves of two wide characters.
        {{"⚠\uFE0F", "你好世界"}, {"⚠\uFE0F", "aé你ü好x"}},
        {{"⚠\uFE0F", "a你好世界"}, {"⚠\uFE0F", "你好世界"}},
        {{"⚠\uFE0F", "你好世界"}, {"⚠\uFE0F", "\u00A0你好世"}},
        {{"⚠\uFE0F", "你好"}, {"⚠\uFE0F", "é好"}},
        // The same without a cluster in the frame: automatic wrap stays on.
        {{"", "你好世界"}, {"", "aé你ü好x"}},
        {{"ab", "你"}, {"ab", "é"}},
    };
    for (const auto& c : cases) {
        const Buffer prev = frame(c.before), next = frame(c.after);
        const std::string bytes = diff(prev, next);
        for (const auto rules : {Screen::Rules::tmux, Screen::Rules::other}) {
            Screen screen(prev, rules);
            screen.apply(bytes);
            for (std::uint16_t y = 0; y < c.after.size(); ++y) {
                // A row with a cluster a terminal of the other rules draws as it sees fit.
                bool contested = false;
                for (std::uint16_t x = 0; x < 12; ++x) contested = contested || Screen::contested(next.at(x, y));
                if (rules == Screen::Rules::tmux || !contested) {
                    EXPECT_EQ(screen.row(y), testing::row_text(next, y)) << c.after[y];
                }
            }
        }
    }
    // 你 gives way to é: both its columns are erased first, then é and a blank are written.
    const std::string bytes = diff(frame({"ab", "你"}), frame({"ab", "é"}));
    EXPECT_EQ(bytes, "\x1b[2;4H\x1b[38;2;255;248;220m\x1b[2Xé\x1b[2;5H\x1b[39m ") << bytes;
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
