#include "tui/chat_view.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tui/palette.hpp"
#include "tui/test_util.hpp"

namespace kavo_tui {
namespace {

using Lines = std::vector<std::string>;

TEST(WrapDisp, Table) {
    struct Case {
        std::string text;
        std::size_t width;
        Lines lines;
    };
    const Case cases[] = {
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"abcdefghij", 2, {"abcd", "efgh", "ij"}},  // the limit is never below 4
        {"abcdefghij", 0, {"abcd", "efgh", "ij"}},
        {"一二三四五", 5, {"一二", "三四", "五"}},
        {"abcd", 4, {"abcd"}},
        {"abcde", 4, {"abcd", "e"}},
        {"a\n\nb", 10, {"a", "b"}},
        {"\n\n", 10, {""}},
        {"", 10, {""}},
        {"ab\n", 10, {"ab"}},
        {"abc中", 4, {"abc", "中"}},
        {"\u2E81\u2E81\u2E81", 4, {"\u2E81\u2E81", "\u2E81"}},
        {"😀😀😀", 4, {"😀😀", "😀"}},
        {"ab𠮷c", 4, {"ab𠮷", "c"}},
        {"ab✅ ok", 4, {"ab✅", " ok"}},
        // Each character counts the columns a terminal gives it, not "one below U+2E81, two
        // from there on": U+2E80 is wide, halfwidth forms are narrow, combining marks and
        // joiners take no column and never begin a line.
        {"\u2E80\u2E80\u2E80\u2E80", 4, {"\u2E80\u2E80", "\u2E80\u2E80"}},
        {"\uFF71\uFF72\uFF73\uFF74", 4, {"\uFF71\uFF72\uFF73\uFF74"}},
        {"abce\u0301f", 4, {"abce\u0301", "f"}},
        {"abc👩\u200D💻", 4, {"abc", "👩\u200D💻"}},
        // A grapheme cluster is never cut: a letter with its vowel signs, a ZWJ sequence (two
        // columns), an emoji with a skin-tone modifier (four), a flag, a keycap.
        {"हिंदी नमस्ते", 4, {"हिंदी", " नमस्", "ते"}},
        {"abcहिं", 4, {"abc", "हिं"}},
        {"a👨\u200D👩\u200D👧b", 4, {"a👨\u200D👩\u200D👧b"}},
        {"ab👍🏽c", 4, {"ab", "👍🏽", "c"}},
        {"abc🇨🇳1\uFE0F\u20E3", 4, {"abc", "🇨🇳1\uFE0F\u20E3"}},
        {"\u1112\u1161\u11AB\u1100\u116E\u11A8\u1112\u1161\u11AB", 4,
         {"\u1112\u1161\u11AB\u1100\u116E\u11A8", "\u1112\u1161\u11AB"}},
        {"a\n\u0301b", 4, {"a", "\u0301b"}},
        // A line that begins with a mark is measured with the dotted circle it is drawn on.
        {"\u0E48\u0E33abc", 4, {"\u0E48\u0E33ab", "c"}},
        {"abcd\n\u093Fxyz", 4, {"abcd", "\u093Fxy", "z"}},
        {"a\tb\rc", 4, {"a\tb\r", "c"}},  // carriage returns and tabs are kept and count one
        {"abcd\nefgh", 4, {"abcd", "efgh"}},
        {"a\xff", 10, {"a\xef\xbf\xbd"}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_disp(c.text, c.width), c.lines) << c.text << " @" << c.width;
}

std::string row(const Buffer& b, std::uint16_t y) {
    std::string t = testing::row_text(b, y);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

Buffer draw(std::uint16_t w, std::uint16_t h, const std::vector<Msg>& msgs, bool busy = false, unsigned spinner = 0,
            std::uint16_t scroll = 0, std::optional<std::string> typing = std::nullopt, ChatWraps* wraps = nullptr) {
    Buffer b(Rect{0, 0, w, h});
    Frame f(b);
    ChatWraps fresh;
    render_chat(f, b.area(), msgs, busy, spinner, scroll, typing, wraps ? *wraps : fresh);
    return b;
}

TEST(ChatView, OneUserLineSitsAtTheBottomWithItsPrefixAndColour) {
    const Buffer b = draw(30, 20, {{"user", "hi"}});
    for (std::uint16_t y = 0; y < 18; ++y) EXPECT_EQ(row(b, y), "") << y;
    EXPECT_EQ(row(b, 18), "> hi");
    EXPECT_EQ(row(b, 19), "");
    EXPECT_EQ(b.at(0, 18).style, fg(CREAM, true));
    EXPECT_EQ(b.at(1, 18).style, fg(CREAM, true));
    EXPECT_EQ(b.at(2, 18).style, fg(CREAM));
}

TEST(ChatView, RolesPrefixesAndWrappedLines) {
    // Width 12: the text wraps at 10 columns.
    const Buffer b = draw(12, 10, {{"bot", "0123456789abcdefghijKLM"}, {"sys", "s"}, {"tool", "t"}, {"Bot", "x"}});
    const Lines want = {"< 0123456789", "< abcdefghij", "< KLM", "", "* s", "", "  t", "", "* x", ""};
    for (std::uint16_t y = 0; y < 10; ++y) EXPECT_EQ(row(b, y), want[y]) << y;
    EXPECT_EQ(b.at(0, 0).style, fg(GOLD, true));
    EXPECT_EQ(b.at(3, 1).style, fg(GOLD));
    EXPECT_EQ(b.at(0, 4).style, fg(AMBER, true));
    EXPECT_EQ(b.at(2, 6).style, fg(GREY));
    EXPECT_EQ(b.at(0, 8).style, fg(AMBER, true));  // roles compare case and all
}

TEST(ChatView, ScrollMovesTheViewByLinesAndStopsAtTheFirst) {
    // 15 one-line messages give 30 lines (each followed by an empty one).
    std::vector<Msg> msgs;
    for (int i = 0; i < 15; ++i) msgs.push_back({"user", "m" + std::to_string(i)});
    struct Case {
        std::uint16_t scroll;
        std::size_t first;  // index of the view's top line among the 30
    };
    for (const Case c : {Case{0, 20}, Case{5, 15}, Case{9999, 0}, Case{20, 0}, Case{19, 1}}) {
        const Buffer b = draw(20, 10, msgs, false, 0, c.scroll);
        for (std::uint16_t y = 0; y < 10; ++y) {
            const std::size_t line = c.first + y;
            EXPECT_EQ(row(b, y), line % 2 ? "" : "> m" + std::to_string(line / 2)) << c.scroll << " row " << y;
        }
    }
}

TEST(ChatView, TypingTextAndSpinnerFollowTheMessages) {
    {
        const Buffer b = draw(20, 4, {{"user", "q"}}, true, 11, 0, std::string("ab"));
        EXPECT_EQ(row(b, 0), "> q");
        EXPECT_EQ(row(b, 1), "");
        EXPECT_EQ(row(b, 2), "< ab");
        EXPECT_EQ(row(b, 3), "  ⠸ 思考中...");
        EXPECT_EQ(b.at(0, 2).style, fg(GOLD, true));
        EXPECT_EQ(b.at(2, 2).style, fg(CREAM));
        EXPECT_EQ(b.at(2, 3).style, fg(AMBER));
    }
    {
        const Buffer b = draw(20, 3, {}, true, 10, 0, std::string(""));
        EXPECT_EQ(row(b, 0), "");
        EXPECT_EQ(row(b, 1), "<");  // an empty typing text still shows its prefix
        EXPECT_EQ(row(b, 2), "  ⠋ 思考中...");
    }
    const Lines frames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏", "⠋", "⠸"};
    for (unsigned i = 0; i < 24; ++i) EXPECT_EQ(row(draw(20, 1, {}, true, i), 0), "  " + frames[i % 12] + " 思考中...") << i;
}

// The view counts lines back from the newest message only as far as the screen needs; it
// must show exactly what wrapping every message and cutting by the rule would.
TEST(ChatView, ShowsTheSameAsWrappingEverything) {
    std::mt19937 rng(7);
    const std::vector<std::string> pieces = {"hello ", "你好世界", "\n", "x", "0123456789", "\n\n", "長い文章です"};
    for (int round = 0; round < 200; ++round) {
        std::vector<Msg> msgs(rng() % 12);
        for (auto& m : msgs) {
            m.role = rng() % 2 ? "user" : "bot";
            for (unsigned k = rng() % 6; k-- > 0;) m.text += pieces[rng() % pieces.size()];
        }
        const std::uint16_t w = static_cast<std::uint16_t>(6 + rng() % 20), h = static_cast<std::uint16_t>(1 + rng() % 12);
        const bool busy = rng() % 2;
        const std::uint16_t scroll = static_cast<std::uint16_t>(rng() % 3 == 0 ? rng() % 40 : 0);
        std::optional<std::string> typing;
        if (rng() % 3 == 0) typing = pieces[rng() % pieces.size()];
        Lines all;
        for (const auto& m : msgs) {
            for (const auto& l : wrap_disp(m.text, w - 2u)) all.push_back((m.role == "user" ? "> " : "< ") + l);
            all.emplace_back();
        }
        if (typing)
            for (const auto& l : wrap_disp(*typing, w - 2u)) all.push_back("< " + l);
        if (busy) all.push_back("  ⠋ 思考中...");
        std::size_t start = all.size() > h ? all.size() - h : 0;
        start = start >= scroll ? start - scroll : 0;
        const std::size_t blank = all.size() < h ? h - all.size() : 0;
        const Buffer b = draw(w, h, msgs, busy, 0, scroll, typing);
        for (std::uint16_t y = 0; y < h; ++y) {
            std::string want;
            if (y >= blank && start + (y - blank) < all.size()) want = all[start + (y - blank)];
            // Cut at the edge as the buffer does.
            Buffer one(Rect{0, 0, w, 1});
            one.set_line(0, 0, Line{Span{want, Style{}}}, w);
            ASSERT_EQ(row(b, y), row(one, 0)) << "round " << round << " row " << y;
        }
    }
}

// The lines of a message are kept until the width changes: an idle frame wraps nothing,
// a new message is wrapped alone, and what is shown is what wrapping afresh shows.
TEST(ChatView, WrapsEachMessageOnceUntilTheWidthChanges) {
    std::string big;
    while (big.size() < 200000) big += "长长的一行 with 😀 and e\u0301, ";
    std::vector<Msg> msgs = {{"user", "q"}, {"bot", big}};
    ChatWraps wraps;
    const auto same_as_fresh = [&](std::uint16_t w, std::uint16_t scroll) {
        const Buffer kept = draw(w, 12, msgs, false, 0, scroll, std::nullopt, &wraps);
        const Buffer fresh = draw(w, 12, msgs, false, 0, scroll);
        for (std::uint16_t y = 0; y < 12; ++y) ASSERT_EQ(row(kept, y), row(fresh, y)) << w << " row " << y;
    };
    same_as_fresh(40, 0);
    const std::size_t once = wraps.bytes_wrapped();
    EXPECT_GE(once, big.size());
    same_as_fresh(40, 0);
    same_as_fresh(40, 300);
    EXPECT_EQ(wraps.bytes_wrapped(), once);

    for (int i = 0; i < 40; ++i) msgs.push_back({"user", "m" + std::to_string(i)});  // the list reallocates
    same_as_fresh(40, 100);
    EXPECT_LT(wraps.bytes_wrapped(), once + 1000);

    same_as_fresh(50, 100);  // a new width wraps again what is looked at
    EXPECT_GE(wraps.bytes_wrapped(), 2 * once);
}

}  // namespace
}  // namespace kavo_tui
