// The client against the real daemon: kavo_tui runs in a tmux pane, talks to a `kavo` that
// answers through a fake model endpoint, and is ended with "/quit"; and what it shows of
// scripts and emoji sequences, column for column against tmux's own drawing of the same text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavo_testing/daemon.hpp"
#include "kavo_testing/fake_http_server.hpp"
#include "kavo_testing/fake_open_platform.hpp"
#include "kavo_testing/temp_dir.hpp"
#include "tui/screen.hpp"
#include "tui/text.hpp"

namespace {

namespace fs = std::filesystem;

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A tmux server of the test's own (its socket in a temporary folder) with one pane running
// `command`; the server and everything in it end with the object.
class Tmux {
public:
    Tmux(const fs::path& dir, int cols, int rows, const std::string& command, const std::string& name = "tmux.sock")
        : socket_((dir / name).string()) {
        run("new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " + quote(command));
    }
    ~Tmux() { run("kill-server"); }
    std::string run(const std::string& args) const {
        return slurp("tmux -f /dev/null -S " + quote(socket_) + " " + args + " 2>&1");
    }
    std::string capture() const { return run("capture-pane -p"); }
    std::string display(const std::string& format) const { return run("display -p " + quote(format)); }
    void type(const std::string& text) const { run("send-keys -l " + quote(text)); }
    void key(const std::string& name) const { run("send-keys " + name); }
    // Captures until `done` holds for the pane's text; false after `limit`.
    template <class F>
    bool wait(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done(capture())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string socket_;
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const std::string& screen) {
    std::vector<std::string> out;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The frame's rounded border is whole on every row of a `cols` wide pane, as tmux shows it.
void expect_whole_border(const std::string& screen, std::size_t cols) {
    const auto rows = lines_of(screen);
    ASSERT_GE(rows.size(), 3u) << screen;
    for (std::size_t y = 0; y < rows.size(); ++y) {
        const std::string& r = rows[y];
        const std::string left = y == 0 ? "╭" : y + 1 == rows.size() ? "╰" : "│";
        const std::string right = y == 0 ? "╮" : y + 1 == rows.size() ? "╯" : "│";
        EXPECT_TRUE(r.starts_with(left) && r.ends_with(right)) << "row " << y << ": " << r;
        EXPECT_EQ(kavo_tui::display_width(r), cols) << "row " << y << ": " << r;
    }
}

std::string line_with(const std::string& screen, const std::string& part) {
    for (const auto& l : lines_of(screen))
        if (has(l, part)) return l;
    return {};
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The real daemon, whose every model call gets `answer` from a fake endpoint (the chat's is
// the one shown), and the command line that runs the client against it.
class DaemonForClient {
public:
    explicit DaemonForClient(const std::string& answer) : daemon_(KAVO_BIN, fs::path(KAVO_SOURCE_DIR) / "sample") {
        const nlohmann::json body = {{"choices", {{{"message", {{"role", "assistant"}, {"content", answer}}}}}}};
        for (int i = 0; i < 16; ++i) model_.push(kavo_testing::FakeReply(200, body.dump()));
        daemon_.use_model(model_.base_url() + "/v1");
        daemon_.use_feishu(feishu_.base_url());
    }
    kavo_testing::Daemon& daemon() { return daemon_; }
    fs::path home() const { return daemon_.dir().path(); }
    std::string client() const {
        return std::string("env KAVO_API=127.0.0.1:") + std::to_string(daemon_.port()) +
               " KAVO_HTTP_KEY=" + quote(*daemon_.key()) + " KAVO_DATA=" + quote((home() / "data").string()) +
               " KAVO_COMMANDS=" + quote((home() / "commands.toml").string()) +
               // Only a local address, should curl be run at all.
               " UPDATE_URL=http://127.0.0.1:1 " + quote(KAVO_TUI_BIN);
    }

private:
    kavo_testing::FakeHttpServer model_;
    kavo_testing::FakeOpenPlatform feishu_;
    kavo_testing::Daemon daemon_;
};

TEST(EndToEnd, ChatWithTheRealDaemonInATmuxPaneAndQuit) {
    // Emoji, an Extension B ideograph and a combining accent take the columns tmux gives them.
    DaemonForClient setup("START 😀 𠮷 cafe\u0301 " + std::string(400, 'x') + " END");
    kavo_testing::Daemon& daemon = setup.daemon();
    ASSERT_TRUE(daemon.start()) << daemon.out() << daemon.err();

    const fs::path home = setup.home();
    const std::string client = setup.client();
    const std::string script = "cd " + quote(home.string()) +
                               " && stty -g > stty.before && echo KAVO-E2E-BEFORE"
                               " && while [ ! -e go ]; do sleep 0.05; done; " +
                               client + "; echo \"exit=$?\"; stty -g > stty.after; exec sleep 600";
    kavo_testing::TempDir sock;
    Tmux tmux(sock.path(), 100, 30, "sh -c " + quote(script));

    ASSERT_TRUE(tmux.wait([](const std::string& s) { return has(s, "KAVO-E2E-BEFORE"); }));
    const std::string before = tmux.capture();
    EXPECT_EQ(tmux.display("#{alternate_on}"), "0\n");
    std::ofstream(home / "go").put('\n');

    ASSERT_TRUE(tmux.wait([](const std::string& s) { return has(s, "Welcome to KAVO Agent!") && has(s, "●在线"); }))
        << tmux.capture();
    EXPECT_EQ(tmux.display("#{alternate_on}"), "1\n");
    tmux.type("你好 kavo");
    tmux.key("Enter");

    // The reply is typed out: some frame shows its start but not yet its end.
    bool partial = false;
    ASSERT_TRUE(tmux.wait([&](const std::string& s) {
        if (has(s, "< START") && !has(s, "END")) partial = true;
        return has(s, " END") && has(s, "本次由 ");  // the tag follows once the reply is typed out
    })) << tmux.capture();
    EXPECT_TRUE(partial);
    const std::string chat = tmux.capture();
    EXPECT_TRUE(has(chat, "│> 你好 kavo ")) << chat;
    EXPECT_TRUE(has(chat, "│< START 😀 𠮷 cafe\u0301 xxxx")) << chat;
    expect_whole_border(chat, 100);
    // The answer tag on a line of its own, without its brackets, after the reply.
    std::istringstream lines(chat);
    std::string line, tag_line;
    while (std::getline(lines, line))
        if (has(line, "本次由 ")) tag_line = line;
    EXPECT_TRUE(tag_line.starts_with("│  本次由 manager 档 ")) << chat;
    EXPECT_TRUE(has(tag_line, " 作答 ")) << tag_line;
    EXPECT_FALSE(has(tag_line, "[")) << tag_line;
    EXPECT_LT(chat.find("END"), chat.find("本次由 "));

    // A command run through the daemon: its reply starts with the result marker.
    tmux.type("执行 date");
    tmux.key("Enter");
    ASSERT_TRUE(tmux.wait([](const std::string& s) { return has(s, "✅ ok: "); })) << tmux.capture();
    const std::string ran = tmux.capture();
    EXPECT_TRUE(line_with(ran, "✅ ok: ").starts_with("│< ✅ ok: 20")) << ran;
    expect_whole_border(ran, 100);

    // An emoji that would reach into the border at the input's last column is left out.
    tmux.type(std::string(95, 'a') + "😀");
    const auto at_the_end = [&](const std::string&) { return tmux.display("#{cursor_x}") == "99\n"; };
    ASSERT_TRUE(tmux.wait(at_the_end)) << tmux.capture();
    const std::string typed = tmux.capture();
    EXPECT_EQ(line_with(typed, "│> a"), "│> " + std::string(95, 'a') + " │") << typed;
    expect_whole_border(typed, 100);
    tmux.run("send-keys -N 96 BSpace");
    ASSERT_TRUE(tmux.wait([](const std::string& s) { return !has(s, "│> a"); })) << tmux.capture();

    tmux.type("/quit");
    tmux.key("Enter");
    ASSERT_TRUE(tmux.wait([](const std::string& s) { return has(s, "exit=0"); })) << tmux.capture();
    const std::string after = tmux.capture();
    // The main screen is back as it was, with only the exit line added; raw mode is off and
    // the cursor shown.
    EXPECT_EQ(tmux.display("#{alternate_on}"), "0\n");
    EXPECT_EQ(tmux.display("#{cursor_flag}"), "1\n");
    std::string expected = before;
    expected.replace(expected.find("KAVO-E2E-BEFORE\n"), 16, "KAVO-E2E-BEFORE\nexit=0\n");
    expected.pop_back();  // the pane has as many rows as before
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(tmux.wait([&](const std::string&) { return fs::exists(home / "stty.after"); }));
    EXPECT_EQ(read(home / "stty.after"), read(home / "stty.before"));

    daemon.interrupt();
    EXPECT_EQ(daemon.wait_exit(), 0);
}


// What tmux shows for rows printed as they stand in a plain pane as wide as the client's:
// each row's text from its first column, then a right border on the last column. A `probe`
// row gets a run of "#" after the text instead, with automatic wrap off, so the number of
// "#" tells where tmux left the cursor.
class PlainPane {
public:
    struct Row {
        std::string text;
        bool probe = false;
    };
    PlainPane(int cols, const std::vector<Row>& rows) {
        std::string bytes;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string at = "\x1b[" + std::to_string(i + 1) + ";";
            bytes += at + "1H" + rows[i].text;
            if (rows[i].probe) bytes += "\x1b[?7l" + std::string(std::size_t(cols), '#') + "\x1b[?7h";
            else bytes += at + std::to_string(cols) + "H│";
        }
        bytes += "\x1b[" + std::to_string(rows.size() + 1) + ";1HPLAIN-END";
        std::ofstream(dir_ / "rows.txt", std::ios::binary) << bytes;
        Tmux tmux(dir_.path(), cols, static_cast<int>(rows.size()) + 2,
                  "sh -c " + quote("cat " + quote((dir_ / "rows.txt").string()) + "; exec sleep 600"), "plain.sock");
        EXPECT_TRUE(tmux.wait([](const std::string& s) { return has(s, "PLAIN-END"); })) << tmux.capture();
        shown_ = lines_of(tmux.capture());
        shown_.resize(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].probe) {
                std::size_t hashes = 0;
                for (char c : shown_[i]) hashes += c == '#';
                cursors_.push_back(static_cast<std::size_t>(cols) - hashes);
            } else {
                cursors_.push_back(0);
            }
    }
    const std::string& row(std::size_t i) const { return shown_[i]; }
    // For a probe row: the column where tmux left the cursor after the text.
    std::size_t cursor(std::size_t i) const { return cursors_[i]; }

private:
    kavo_testing::TempDir dir_;
    std::vector<std::string> shown_;
    std::vector<std::size_t> cursors_;
};

std::size_t scalars(const std::string& s) { return kavo_tui::text::to_chars(s).size(); }

std::string row_of(const std::string& screen, std::size_t y) {
    const auto rows = lines_of(screen);
    return y < rows.size() ? rows[y] : std::string();
}

// Letters with vowel signs and marks, decomposed Hangul, wide symbols that a terminal's old
// tables count narrow, ZWJ sequences, skin tones, a flag, a keycap, pictographs that newer
// tables count wide, marks that begin a line, and the emoji and CJK rows that held before:
// each is shown as a reply and typed as input, once from the first column of the text and
// once ending on its last column, right before the border. Each row the client shows is,
// column for column, what tmux shows for the same text printed in a plain pane (a mark that
// begins a line on the dotted circle the client draws it on); the border is whole; as the
// chat is scrolled line by line and by pages, up to its first line and back, every row
// still shows its line whole, narrow letters that land on halves of wide characters
// included; deleting the input leaves its row empty.
TEST(EndToEnd, ScriptsAndEmojiSequencesShowAsTmuxShowsThemInAPlainPane) {
    struct Text {
        std::string text;
        bool on_base = false;  // begins with a mark: drawn on a dotted circle
        std::string drawn() const { return (on_base ? "\u25CC" : "") + text; }
    };
    const std::vector<Text> texts = {
        {"हिंदी नमस्ते"}, {"தமிழ்"}, {"বাংলা"}, {"\u1112\u1161\u11AB\u1100\u116E\u11A8"}, {"䷀䷁ ㉈"}, {"👩\u200D💻"},
        {"👨\u200D👩\u200D👧"}, {"👍🏽"}, {"🇨🇳"}, {"1\uFE0F\u20E3"}, {"❤\uFE0F"},
        {"😀 ✅ ⚠ 𠮷"}, {"cafe\u0301"}, {"你好 kavo"}, {"表情和生僻字"}, {"🤻 🥆 x"},
        {"\u0E48\u0E33abc", true}, {"\u0301x", true}, {"\u093Fक", true},
    };
    // Under the top border and the 11 rows of the header, the chat's body has the rows 12 to
    // 24; the input row is the last one inside the border.
    constexpr int cols = 100, rows = 30, body_top = 12, body_rows = 13, input_row = 28;
    constexpr std::size_t text_cols = cols - 4;  // between "│< " or "│> " and the border
    // After the fill a mark joins the fill's last character and needs no circle.
    const auto at_the_end = [&](const Text& t, char fill) {
        return Text{std::string(text_cols + 1 - kavo_tui::display_width(std::string(1, fill) + t.text), fill) + t.text};
    };
    std::vector<Text> lines;  // the reply's lines
    for (const auto& t : texts) {
        lines.push_back(t);
        lines.push_back(at_the_end(t, '.'));
    }
    // A reply in two scripts with emoji, whose letters land on wide characters one line up
    // or down: the lines ⚠️, é and 你 first.
    for (const char* l : {"⚠\uFE0F", "é", "你", "☀\uFE0F 今天: naïve résumé, café", "naïve résumé 你好世界", "⚠\uFE0F café 咖啡",
                          "表情 naïve", "résumé café ☀\uFE0F", "你好 é", "é 你好", "\u0E48\u0E33 ภาษาไทย"})
        lines.push_back(Text{l, std::string(l).starts_with("\u0E48")});
    std::string answer;
    for (const auto& l : lines) answer += l.text + "\n";
    DaemonForClient setup(answer);
    ASSERT_TRUE(setup.daemon().start()) << setup.daemon().out() << setup.daemon().err();
    kavo_testing::TempDir sock;
    Tmux tmux(sock.path(), cols, rows, "sh -c " + quote("cd " + quote(setup.home().string()) + " && exec " + setup.client()));
    ASSERT_TRUE(tmux.wait([](const std::string& s) { return has(s, "●在线"); })) << tmux.capture();

    tmux.type("show me");
    tmux.key("Enter");
    ASSERT_TRUE(tmux.wait([](const std::string& s) { return has(s, "本次由 "); })) << tmux.capture();
    const auto shown = lines_of(tmux.capture());
    ASSERT_EQ(shown.size(), std::size_t{rows});
    // The chat view's lines: the message, the reply's lines and its tag, each followed by an
    // empty line. The tag is the daemon's; its row is taken as the client shows it.
    std::string tag = shown[body_top + body_rows - 2];
    ASSERT_TRUE(tag.starts_with("│  本次由 ")) << tag;
    tag = std::string(kavo_tui::text::trim(tag.substr(0, tag.size() - std::string("│").size())));
    std::vector<PlainPane::Row> plain = {{"│> show me"}, {"│"}};
    for (const auto& l : lines) plain.push_back({"│< " + l.drawn()});
    plain.push_back({"│"});
    plain.push_back({tag});
    plain.push_back({"│"});
    const std::size_t chat_lines = plain.size();
    ASSERT_GE(chat_lines, std::size_t{2 * body_rows});
    // The input row with each text typed, where tmux leaves the cursor after it, and empty.
    std::vector<Text> typed;
    for (const auto& t : texts) {
        typed.push_back(t);
        typed.push_back(at_the_end(t, 'a'));
    }
    for (const auto& t : typed) {
        plain.push_back({"│> " + t.drawn()});
        plain.push_back({"│> " + t.drawn(), true});
    }
    plain.push_back({"│>"});
    const PlainPane expected(cols, plain);
    const std::size_t empty_input = plain.size() - 1;

    // The body's rows show the chat's lines from `first` on.
    const auto body_is = [&](const std::string& screen, std::size_t first) {
        for (int y = 0; y < body_rows; ++y)
            if (row_of(screen, body_top + y) != expected.row(first + y)) return false;
        return true;
    };
    const auto expect_body = [&](std::size_t first, const char* when) {
        const std::string screen = tmux.capture();
        const auto now = lines_of(screen);
        ASSERT_EQ(now.size(), std::size_t{rows});
        for (int y = 0; y < body_rows; ++y)
            EXPECT_EQ(now[body_top + y], expected.row(first + y)) << when << ", row " << body_top + y << "\n" << screen;
        expect_whole_border(screen, cols);
    };
    expect_body(chat_lines - body_rows, "the reply typed out");

    // A screen up: every row now shows another line; then back to the newest lines.
    tmux.run("send-keys -N " + std::to_string(body_rows) + " Up");
    tmux.wait([&](const std::string& s) { return body_is(s, chat_lines - 2 * body_rows); });
    expect_body(chat_lines - 2 * body_rows, "a screen up");
    tmux.key("End");
    tmux.wait([&](const std::string& s) { return body_is(s, chat_lines - body_rows); });
    expect_body(chat_lines - body_rows, "back at the end");

    // Line by line and by pages, up to the first line and back: each step moves every row's
    // line onto what another line drew there.
    struct Step {
        const char* key;
        int scroll;  // the client's scroll offset after it
    };
    const Step steps[] = {
        {"Up", 1},    {"Up", 2},          {"Down", 1},       {"PageUp", 11}, {"Down", 10}, {"Up", 11},
        {"PageUp", 21}, {"PageUp", 31},   {"Home", 9999},    {"Down", 9998}, {"End", 0},   {"Up", 1},
        {"PageUp", 11}, {"PageDown", 1},  {"PageDown", 0},   {"Up", 1},      {"End", 0},
    };
    for (const auto& step : steps) {
        tmux.key(step.key);
        const std::size_t bottom = chat_lines - body_rows;
        const std::size_t first = bottom > std::size_t(step.scroll) ? bottom - std::size_t(step.scroll) : 0;
        tmux.wait([&](const std::string& s) { return body_is(s, first); }, std::chrono::seconds(10));
        expect_body(first, (std::string(step.key) + " to scroll " + std::to_string(step.scroll)).c_str());
    }

    for (std::size_t i = 0; i < typed.size(); ++i) {
        const std::size_t row = chat_lines + 2 * i;
        tmux.type(typed[i].text);
        const bool shown_typed = tmux.wait([&](const std::string& s) { return row_of(s, input_row) == expected.row(row); },
                                           std::chrono::seconds(10));
        const std::string screen = tmux.capture();
        EXPECT_TRUE(shown_typed) << typed[i].text << "\nwant " << expected.row(row) << "\n" << screen;
        expect_whole_border(screen, cols);
        EXPECT_EQ(tmux.display("#{cursor_x}"), std::to_string(expected.cursor(row + 1)) + "\n") << typed[i].text;
        // Backspace takes one character at a time.
        tmux.run("send-keys -N " + std::to_string(scalars(typed[i].text)) + " BSpace");
        const bool emptied = tmux.wait([&](const std::string& s) { return row_of(s, input_row) == expected.row(empty_input); },
                                       std::chrono::seconds(10));
        EXPECT_TRUE(emptied) << typed[i].text << "\n" << tmux.capture();
        EXPECT_EQ(tmux.display("#{cursor_x}"), "3\n") << typed[i].text;
    }
    expect_body(chat_lines - body_rows, "after the input");

    tmux.type("/quit");
    tmux.key("Enter");
    setup.daemon().interrupt();
    EXPECT_EQ(setup.daemon().wait_exit(), 0);
}

}  // namespace
