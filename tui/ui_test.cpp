/*
 * Checks one client frame and its status-row helpers: the running-time and context-gauge texts,
 * the host name file, the daemon's running time read from a proc-like tree, and whole frames drawn
 * into fixed buffers and compared with golden dumps. The Frames fixture builds a temporary
 * installation, points KAVO_DATA and a FrameHost with a fixed running time at it, and draws every
 * frame through one helper. Golden files therefore depend only on each test's own inputs.
 */
#include "tui/ui.hpp"

#include <filesystem>
#include <gtest/gtest.h>

#include "tui/test_util.hpp"

namespace kavo_tui {
namespace {

namespace fs = std::filesystem;
using kavo_testing::TempDir;
using testing::EnvVar;

// Units switch at each boundary and the lower units are dropped, not rounded. 59 s is still 0
// minutes and 3599 s is 59 minutes. From 86400 s on, only days and hours show, so 90000 s reads 1
// day 1 hour.
TEST(StatusRow, RunningTimeTexts) {
    struct Case {
        std::uint64_t s;
        const char* text;
    };
    for (const Case c : {Case{0, "0分钟"}, Case{59, "0分钟"}, Case{60, "1分钟"}, Case{3599, "59分钟"}, Case{3600, "1小时0分"},
                         Case{3661, "1小时1分"}, Case{86399, "23小时59分"}, Case{86400, "1天0小时"}, Case{90000, "1天1小时"},
                         Case{864000 + 7200, "10天2小时"}})
        EXPECT_EQ(running_time_text(c.s), c.text) << c.s;
}

TEST(StatusRow, ContextGaugeTextsAndColours) {
    // Builds the 22-cell bar: `filled` full blocks followed by light shade cells.
    const auto bar = [](int filled) {
        std::string b;
        for (int i = 0; i < 22; ++i) b += i < filled ? "█" : "░";
        return b;
    };
    struct Case {
        std::uint64_t used, window;
        std::string text;
        Rgb colour;
    };
    // Used bytes show as KB rounded to the nearest (511 gives 0KB, 512 gives 1KB), and from
    // 1048576 on as MB with one decimal. The window is cut down to whole K, or to whole M from
    // 1048576 on, so 1572864 shows 1M. Percentage and filled cells are truncated: 1048575 of
    // 2097152 is 49% with 10 cells. Red starts above 80%. Use beyond the window stays at 100%. A
    // zero window reads 0% when nothing is used and 100% otherwise.
    const Case cases[] = {
        {0, 262144, "  ctx 0KB/256K 0% " + bar(0) + " ", GREY},
        {511, 262144, "  ctx 0KB/256K 0% " + bar(0) + " ", GREY},
        {512, 262144, "  ctx 1KB/256K 0% " + bar(0) + " ", GREY},
        {1048575, 2097152, "  ctx 1024KB/2M 49% " + bar(10) + " ", GREY},
        {1048576, 2097152, "  ctx 1.0MB/2M 50% " + bar(11) + " ", GREY},
        {1572864, 4194304, "  ctx 1.5MB/4M 37% " + bar(8) + " ", GREY},
        {800, 1000, "  ctx 1KB/1K 80% " + bar(17) + " ", GREY},
        {810, 1000, "  ctx 1KB/1K 81% " + bar(17) + " ", ALERT_RED},
        {5000, 1000, "  ctx 5KB/1K 100% " + bar(22) + " ", ALERT_RED},
        {0, 1048575, "  ctx 0KB/1024K 0% " + bar(0) + " ", GREY},
        {0, 1048576, "  ctx 0KB/1M 0% " + bar(0) + " ", GREY},
        {0, 1572864, "  ctx 0KB/1M 0% " + bar(0) + " ", GREY},
        {0, 0, "  ctx 0KB/0K 0% " + bar(0) + " ", GREY},
        {10, 0, "  ctx 0KB/0K 100% " + bar(22) + " ", ALERT_RED},
        {1u << 20, UINT64_MAX, "  ctx 1.0MB/17592186044415M 0% " + bar(0) + " ", GREY},
    };
    for (const auto& c : cases) {
        const Span s = ctx_gauge(c.used, c.window);
        EXPECT_EQ(s.text, c.text) << c.used << "/" << c.window;
        EXPECT_EQ(s.style, fg(c.colour)) << c.used << "/" << c.window;
    }
    // Each message counts its role's bytes, its text's bytes and 4 more. The bot's two characters
    // are six UTF-8 bytes, hence 3 + 6 + 4.
    EXPECT_EQ(used_bytes({}), 0u);
    EXPECT_EQ(used_bytes({{"user", "hi"}, {"bot", "你好"}}), (4u + 2 + 4) + (3u + 6 + 4));
}

// The file's text is trimmed of surrounding spaces and the newline. A missing file gives the
// fallback "device", while an empty file gives an empty name.
TEST(StatusRow, HostNameFromItsFile) {
    TempDir d;
    Places pl = testing::places_in(d);
    EXPECT_EQ(host_name(pl), "device");
    d.write("hostname", "  box-1\n");
    EXPECT_EQ(host_name(pl), "box-1");
    d.write("hostname", "");
    EXPECT_EQ(host_name(pl), "");
    // A device of endless zero bytes also gives the fallback.
    pl.hostname_file = "/dev/zero";
    EXPECT_EQ(host_name(pl), "device");
}

// Each case writes a temporary proc tree: an uptime file and, per process folder, comm and
// optionally stat. The base is the uptime's seconds minus start ticks over `hz`, truncated:
// 1000.99 - 5000/100 = 950.99 gives 950, and at 250 per second 5000 ticks are 20 s, giving 980.
TEST(AgentUp, StartTicksDividedByTheClockRate) {
    // Nineteen fields follow the command name, so the number appended after them is field 22 of
    // the stat line, the start time in clock ticks.
    const std::string stat_tail = " S 1 42 42 0 -1 4194560 100 0 0 0 10 5 0 0 20 0 1 0 ";
    struct Proc {
        const char* pid;
        const char* comm;
        std::string stat;  // empty: no stat file
    };
    struct Case {
        const char* name;
        const char* uptime;  // nullptr: no uptime file
        std::vector<Proc> procs;
        long hz;
        std::uint64_t base;
    };
    // Parsing starts after the last ')', so a command name holding parentheses still works (30000
    // ticks give 700). The name comes from comm with its spaces trimmed. A start later than the
    // uptime gives 0. Short, missing or non-numeric stats are passed over until a good one (20000
    // ticks give 800). Only folders with an in-range numeric pid whose name is exactly kavo count.
    const Case cases[] = {
        {"no uptime", nullptr, {{"42", "kavo\n", "42 (kavo)" + stat_tail + "5000 1"}}, 100, 0},
        {"uptime not a number", "abc 1\n", {{"42", "kavo\n", "42 (kavo)" + stat_tail + "5000 1"}}, 100, 0},
        {"no kavo process", "1000.5 1.0\n", {{"1", "init\n", "1 (init)" + stat_tail + "0 1"}}, 100, 0},
        {"ticks at 100 per second", "1000.99 1.0\n", {{"42", "kavo\n", "42 (kavo)" + stat_tail + "5000 1"}}, 100, 950},
        {"ticks at 250 per second", "1000.99 1.0\n", {{"42", "kavo\n", "42 (kavo)" + stat_tail + "5000 1"}}, 250, 980},
        {"after the last parenthesis", "1000.0 1\n",
         {{"7", " kavo \n", "7 (a) b) c)" + stat_tail + "30000 1"}}, 100, 700},
        {"ticks beyond the uptime", "10.0 1\n", {{"42", "kavo\n", "42 (kavo)" + stat_tail + "5000 1"}}, 100, 0},
        {"a broken stat is passed over", "1000.0 1\n",
         {{"41", "kavo\n", "41 (kavo) S 1 2"}, {"43", "kavo\n", ""}, {"44", "kavo\n", "44 (kavo)" + stat_tail + "x 1"},
          {"45", "kavo\n", "45 (kavo)" + stat_tail + "20000 1"}},
         100, 800},
        {"other names and numbers out of range", "1000.0 1\n",
         {{"self", "kavo\n", "1 (kavo)" + stat_tail + "100 1"}, {"4294967296", "kavo\n", "1 (kavo)" + stat_tail + "100 1"},
          {"9", "kavod\n", "9 (kavod)" + stat_tail + "100 1"}},
         100, 0},
    };
    for (const auto& c : cases) {
        TempDir d;
        if (c.uptime) d.write("uptime", c.uptime);
        for (const auto& p : c.procs) {
            d.write(std::string(p.pid) + "/comm", p.comm);
            if (!p.stat.empty()) d.write(std::string(p.pid) + "/stat", p.stat);
        }
        EXPECT_EQ(agent_up_base(d.path().string(), c.hz), c.base) << c.name;
    }
    // A proc folder that does not exist also gives 0.
    EXPECT_EQ(agent_up_base("/nonexistent-proc", 100), 0u);
}

TEST(AgentUp, WorkedOutOnceThenAdvancesWithTheClientsClock) {
    using namespace std::chrono_literals;
    for (const std::uint64_t base : {std::uint64_t{1000}, std::uint64_t{0}}) {
        RunningTime::Clock::time_point now{5h};
        int reads = 0;
        // Working the base out takes 3 s of the clock: the count starts when it is known.
        RunningTime up([&] { return now; }, [&] {
            ++reads;
            now += 3s;
            return base;
        });
        EXPECT_EQ(up(), base);
        EXPECT_EQ(up(), base);
        // 999 ms past the start is still under one second, so the base stands; the next
        // millisecond adds 1.
        now += 999ms;
        EXPECT_EQ(up(), base);
        now += 1ms;
        EXPECT_EQ(up(), base + 1);
        // 25 hours are 90000 seconds.
        now += 25h;
        EXPECT_EQ(up(), base + 1 + 90000);
        // A base of 0 (no daemon ran) is a value like any other: it is not worked out again.
        EXPECT_EQ(reads, 1) << base;
    }
    // The process-wide one.
    const std::uint64_t a = agent_up();
    // Two calls in a row can straddle at most one second boundary.
    const std::uint64_t b = agent_up();
    EXPECT_GE(b, a);
    EXPECT_LE(b - a, 1u);
}

// A fixed installation for frames: configuration, host name, data directory with skills.
class Frames : public ::testing::Test {
protected:
    // Each test gets a fresh install: host name kavo-box, a manager model with a 128k window, and
    // two skill groups. ops has one member folder; writing has only a SKILL.md.
    void SetUp() override {
        places_ = testing::places_in(dir_);
        dir_.write("hostname", "kavo-box\n");
        dir_.write("etc/config.toml", "[brain.cloud.manager]\nmodel = \"glm-4.5\"\nctx_window = 128k\n");
        fs::create_directories(dir_ / "data/skills/ops/deploy");
        dir_.write("data/skills/writing/SKILL.md", "x");
        host_.places = &places_;
        // A fixed 3661 s keeps the status row stable; it is drawn as 1 hour 1 minute.
        host_.running_time = [] { return std::uint64_t{3661}; };
    }
    // Draws one w by h frame with scroll 0 and the fixture's tools and host. When `cursor` is
    // given, it receives the cursor the frame left, or none.
    Buffer frame(std::uint16_t w, std::uint16_t h, const std::vector<Msg>& msgs, const std::string& input, bool busy,
                 unsigned spinner, const Status& st, std::optional<std::string> typing = std::nullopt,
                 std::optional<Pos>* cursor = nullptr) {
        Buffer b(Rect{0, 0, w, h});
        Frame f(b);
        ui(f, msgs, input, busy, spinner, 0, st, tools_, std::move(typing), host_);
        if (cursor) *cursor = f.cursor();
        return b;
    }

    TempDir dir_;
    // Declared after dir_, so the directory already exists when the variable is set; members are
    // built in declaration order.
    EnvVar data_{"KAVO_DATA", (dir_ / "data").c_str()};
    Places places_;
    // SetUp points host_ at places_, so frames can only be drawn while the fixture lives.
    FrameHost host_;
    Status online_{"0.1.7", "1.2.0", "glm-4.5", 12, 2, true};
    // Two read tools, one write tool and one action tool.
    std::vector<Tool> tools_{{"disk", "read", "磁盘"}, {"uptime", "read", ""}, {"note", "write", ""},
                             {"restart", "action", ""}};
};

// A width of 69 or a height of 13 is one short of the smallest full frame, 70 by 14.
TEST_F(Frames, TooSmallWindowsShowOnlyTheMessage) {
    for (const auto& [w, h, name] : {std::tuple<int, int, const char*>{69, 40, "too_small_69x40.txt"},
                                    std::tuple<int, int, const char*>{120, 13, "too_small_120x13.txt"}}) {
        // Starts with a value so the test can see the frame clear it.
        std::optional<Pos> cursor{Pos{}};
        const Buffer b = frame(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), {}, "typed", false, 0,
                               online_, std::nullopt, &cursor);
        EXPECT_FALSE(cursor.has_value()) << name;
        testing::expect_golden(name, testing::dump(b));
    }
    // On row (h - 3) / 2, and on the top row when there are fewer than 3 rows.
    for (const auto& [h, row] : {std::pair<int, int>{3, 0}, {2, 0}, {1, 0}, {10, 3}}) {
        // The message is 28 columns: two spaces, eleven wide characters, colon and space, two
        // spaces. In 80 columns it starts at (80 - 28) / 2 = 26, and its first wide character sits
        // at 28.
        const Buffer b = frame(80, static_cast<std::uint16_t>(h), {}, "", false, 0, online_);
        EXPECT_EQ(b.at(26, static_cast<std::uint16_t>(row)).ch, U' ') << h;
        EXPECT_EQ(b.at(28, static_cast<std::uint16_t>(row)).ch, U'窗') << h;
    }
}

TEST_F(Frames, SmallestFullFrameHasAnEightRowHeaderAndNoBody) {
    std::optional<Pos> cursor;
    const Buffer b = frame(70, 14, {}, "", false, 0, online_, std::nullopt, &cursor);
    ASSERT_TRUE(cursor);
    // The input row is the second to last, 12. With no input, the cursor stands after the border
    // and the two columns before the input: 1 + 2.
    EXPECT_EQ(*cursor, (Pos{3, 12}));
    testing::expect_golden("full_70x14.txt", testing::dump(b));
}

// At 88 columns the inner width equals the banner's 86, so the banner starts at the header's left
// edge.
TEST_F(Frames, BannerStartsAtTheHeaderOrIsCentredByEightySixColumns) {
    testing::expect_golden("welcome_88x30.txt", testing::dump(frame(88, 30, {}, "", false, 0, online_)));
    const Buffer b = frame(100, 30, {}, "", false, 0, online_);
    testing::expect_golden("welcome_100x30.txt", testing::dump(b));
    // Inner width 98: the banner's first column is 1 + (98 - 86) / 2.
    EXPECT_EQ(b.at(7, 2).ch, U' ');
    EXPECT_EQ(b.at(8, 2).ch, U'█');
}

TEST_F(Frames, WelcomeRuleIsAsWideAsTheHeader) {
    for (std::uint16_t w : {71, 72, 90, 131}) {
        const Buffer b = frame(w, 20, {}, "", false, 0, online_);
        std::string rule;
        for (std::uint16_t x = 1; x + 1 < w; ++x) text::append_utf8(rule, b.at(x, 10).ch);
        // The title is 24 columns and the left run of dashes takes the smaller half: at 71
        // columns, the inner 69 splits into 22 dashes left and 23 right.
        const std::size_t inner = w - 2u, left = (inner - 24) / 2;
        EXPECT_EQ(rule, std::string(left, '-') + " Welcome to KAVO Agent! " + std::string(inner - 24 - left, '-')) << w;
    }
}

TEST_F(Frames, ChatWithWrappedBotLinesTypingAndTheSpinner) {
    const std::vector<Msg> msgs = {
        {"user", "帮我看看磁盘"},
        {"bot", "根目录还剩 12G。/var/log 占了 3.1G, 最大的是 journal 的旧日志, 可以清理; /home 正常。要我执行清理吗?\n"},
        {"tool", "本次由 manager 档 glm-4.5 作答"},
        {"sys", "/status 状态 / /tools 工具 / /quit 退出 / 上下键翻页 / Ctrl-C 退出"},
        {"user", "清理吧 \x1b[31m"},
    };
    std::optional<Pos> cursor;
    // Busy with spinner step 3 and a typing note. The last user message ends in an escape
    // sequence, so the golden dump also fixes how that is drawn.
    const Buffer b = frame(100, 30, msgs, "好的ab", true, 3, online_, std::string("正在清理 journal"), &cursor);
    ASSERT_TRUE(cursor);
    // "好的ab" takes 4 + 2 columns, so the cursor is at 1 + 2 + 6 on input row 28.
    EXPECT_EQ(*cursor, (Pos{1 + 2 + 4 + 2, 28}));
    testing::expect_golden("chat_100x30.txt", testing::dump(b));
}

// Emoji, an Extension B ideograph and a combining accent take the columns the terminal
// gives them; a wide character at the end of a wrapped line moves to the next one, and at
// the input's last column it is left out, so the border stays whole.
TEST_F(Frames, WideAndZeroWidthCharactersKeepTheBorderWhole) {
    const std::vector<Msg> msgs = {
        {"user", "执行 date"},
        {"bot", "✅ ok: 2026-12-14 16:09:59 UTC"},
        {"user", "表情和生僻字"},
        {"bot", "😀 𠮷 cafe\u0301 ⛔ 🔧 📝 🚨 📋 📊 ⚡ ⚠ ok\n" + std::string(115, 'b') + "😀c"},
    };
    // 115 letters and a two-column emoji make 117 columns. Starting at column 3, the emoji would
    // reach the border column 119.
    const std::string input = std::string(115, 'a') + "😀";
    std::optional<Pos> cursor;
    const Buffer b = frame(120, 30, msgs, input, false, 0, online_, std::nullopt, &cursor);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(*cursor, (Pos{1 + 2 + 117, 28}));  // past the row: the cursor column is not limited
    EXPECT_EQ(b.at(118, 28), (Cell{U' ', Style{}, {}}));  // where the emoji would have straddled the border
    for (std::uint16_t y = 1; y < 29; ++y) EXPECT_EQ(b.at(119, y), (Cell{U'│', fg(BRONZE), {}})) << y;
    testing::expect_golden("wide_120x30.txt", testing::dump(b));
}

// Scripts with vowel signs, decomposed Hangul and emoji sequences: each cluster is one cell
// of the columns tmux gives it, so a line that fills the row ends right before the border
// and the cursor stands right after the input.
TEST_F(Frames, ClustersFillTheRowUpToTheBorderAndPlaceTheCursor) {
    const std::vector<std::string> texts = {
        "हिंदी नमस्ते", "தமிழ்", "\u1112\u1161\u11AB\u1100\u116E\u11A8", "䷀䷁ ㉈", "👩\u200D💻",
        "👨\u200D👩\u200D👧", "👍🏽", "🇨🇳", "1\uFE0F\u20E3", "❤\uFE0F",
    };
    const std::size_t widths[] = {9, 4, 4, 7, 2, 2, 4, 2, 1, 1};
    std::string reply;
    // Each line is padded with dots to 116 columns: the 118 inner columns less the two-column "< "
    // prefix.
    for (std::size_t i = 0; i < texts.size(); ++i) reply += std::string(116 - widths[i], '.') + texts[i] + "\n";
    std::optional<Pos> cursor;
    const Buffer b = frame(120, 30, {{"bot", reply}}, texts[0] + texts[5], false, 0, online_, std::nullopt, &cursor);
    ASSERT_TRUE(cursor);
    // The input's two texts take 9 and 2 columns, giving 1 + 2 + 11.
    EXPECT_EQ(*cursor, (Pos{1 + 2 + 9 + 2, 28}));
    // The reply's ten lines, one row each, above the empty row after the message.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Counting back ten from row 24 puts the reply on rows 14 to 23.
        const auto y = static_cast<std::uint16_t>(24 - texts.size() + i);
        EXPECT_EQ(testing::row_text(b, y), "│< " + std::string(116 - widths[i], '.') + texts[i] + "│") << texts[i];
    }
    // The right border stays whole on every inner row.
    for (std::uint16_t y = 1; y < 29; ++y) EXPECT_EQ(b.at(119, y), (Cell{U'│', fg(BRONZE), {}})) << y;
}

TEST_F(Frames, OfflineAndAFullContextShowInRed) {
    // An unquoted model value with a comment-like tail, and a window of only 230 bytes. The twelve
    // short messages below then weigh heavily against it, and the golden file records both that
    // gauge and the offline status.
    dir_.write("etc/config.toml", "[brain.cloud.manager]\nmodel = qwen # local\nctx_window = 230\n");
    Status off = online_;
    off.online = false;
    off.manager = "qwen # local";
    std::vector<Msg> msgs;
    for (int i = 0; i < 12; ++i) msgs.push_back({i % 2 ? "bot" : "user", "消息 " + std::to_string(i)});
    testing::expect_golden("offline_80x24.txt", testing::dump(frame(80, 24, msgs, "", false, 0, off)));
}

}  // namespace
}  // namespace kavo_tui
