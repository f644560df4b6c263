// The client against the real daemon: kavo_tui runs in a tmux pane, talks to a `kavo` that
// answers through a fake model endpoint, and is ended with "/quit".
#include <gtest/gtest.h>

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
    Tmux(const fs::path& dir, int cols, int rows, const std::string& command) : socket_((dir / "tmux.sock").string()) {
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

TEST(EndToEnd, ChatWithTheRealDaemonInATmuxPaneAndQuit) {
    kavo_testing::FakeHttpServer model;
    // Every model call the daemon makes gets this answer; the chat's is the one shown. Emoji,
    // an Extension B ideograph and a combining accent take the columns tmux gives them.
    const std::string answer = "START 😀 𠮷 cafe\u0301 " + std::string(400, 'x') + " END";
    for (int i = 0; i < 16; ++i)
        model.push(kavo_testing::FakeReply(
            200, R"({"choices":[{"message":{"role":"assistant","content":")" + answer + R"("}}]})"));
    kavo_testing::FakeOpenPlatform feishu;
    kavo_testing::Daemon daemon(KAVO_BIN, fs::path(KAVO_SOURCE_DIR) / "sample");
    daemon.use_model(model.base_url() + "/v1");
    daemon.use_feishu(feishu.base_url());
    ASSERT_TRUE(daemon.start()) << daemon.out() << daemon.err();

    const fs::path home = daemon.dir().path();
    const std::string client = std::string("env KAVO_API=127.0.0.1:") + std::to_string(daemon.port()) +
                               " KAVO_HTTP_KEY=" + quote(*daemon.key()) + " KAVO_DATA=" + quote((home / "data").string()) +
                               " KAVO_COMMANDS=" + quote((home / "commands.toml").string()) +
                               // Only a local address, should curl be run at all.
                               " UPDATE_URL=http://127.0.0.1:1 " + quote(KAVO_TUI_BIN);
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

}  // namespace
