// One MCP server's child process: started again after it ends, given up when it hangs, its
// descriptors, environment and program lookup.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_core/fs.hpp"
#include "kavo_exec/mcp_test.hpp"

using namespace kavo_exec::fixtures;

namespace {

// The state letter of a process in /proc ('Z' for a zombie), or 0 when there is none.
char proc_state(int pid) {
    // The process may go away while its file is read: that reads as "no process".
    auto stat = kavo_core::fs::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return 0;
    const std::string& s = *stat;
    const auto close = s.rfind(") ");
    return close == std::string::npos ? 0 : s[close + 2];
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// The complete lines a fake server has logged so far (one still being written is left out).
std::vector<Json> logged_lines(const std::filesystem::path& p) {
    std::vector<Json> out;
    auto all = kavo_core::fs::read_file(p);
    if (!all) return out;
    std::string_view rest = *all;
    for (auto lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
        out.push_back(Json::parse(rest.substr(0, lf)));
        rest.remove_prefix(lf + 1);
    }
    return out;
}

}  // namespace

TEST_F(McpServer, AChildThatEndedIsStartedAgainAndIdsContinue) {
    const auto log = dir / "received.log";
    Server s(fake("once", {"--exit-after-calls", "1", "--no-final-lf", "--log", log.string()}));
    auto first = call(s, "echo", Json{{"n", 1}});
    ASSERT_TRUE(first) << first.error().top();  // the last line, without line feed, counts
    EXPECT_EQ(*first, R"({"n":1})");
    const int pid = *s.child_pid();
    ASSERT_TRUE(eventually([&] { return proc_state(pid) == 'Z'; }));
    EXPECT_FALSE(cap.contains("MCP 进程已退出, 下次调用重开"));

    auto second = call(s, "echo", Json{{"n", 2}});
    ASSERT_TRUE(second) << second.error().top();
    auto warn = cap.find("MCP 进程已退出, 下次调用重开");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, kavo_core::log::Level::warn);
    EXPECT_EQ(*warn[0].field("server"), "once");
    EXPECT_NE(*s.child_pid(), pid);
    EXPECT_EQ(proc_state(pid), 0);  // the ended child was reaped by the check

    std::vector<std::pair<std::string, Json>> seen;
    for (const auto& m : logged_lines(log)) seen.emplace_back(m["method"], m.contains("id") ? m["id"] : Json());
    const std::vector<std::pair<std::string, Json>> want = {
        {"initialize", 1}, {"notifications/initialized", nullptr}, {"tools/list", 2}, {"tools/call", 3},
        {"initialize", 4}, {"notifications/initialized", nullptr}, {"tools/list", 5}, {"tools/call", 6}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(cap.find("MCP 服务器握手完成, 工具表已缓存").size(), 2u);
}

TEST_F(McpServer, AHungInitializeTimesOutAndTheNextUseStartsAFreshChild) {
    const auto log = dir / "received.log";
    Server s(fake("hung", {"--hang-init", "--log", log.string()}, 200));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ensure(s).error().top(), "MCP hung 握手超时(200ms)");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    ASSERT_TRUE(s.child_pid());
    EXPECT_FALSE(s.handshaken());
    const int old = *s.child_pid();

    EXPECT_EQ(top_or_ok(call(s, "echo")), "MCP hung 握手超时(200ms)");
    EXPECT_NE(*s.child_pid(), old);
    // Each child got its own initialize, with a fresh id. The second child may log it only
    // after its handshake was given up (it starts slowly on a loaded machine).
    ASSERT_TRUE(eventually([&] { return logged_lines(log).size() == 2; })) << logged_lines(log).size();
    // The two children log when each gets to it, so the order of the lines is theirs.
    std::vector<int> ids;
    for (const auto& m : logged_lines(log)) ids.push_back(m["id"].get<int>());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{1, 2}));
    EXPECT_TRUE(s.tool_cache().empty());

    // Answers whose id is a text never match: only the limit ends the wait.
    Server texts(fake("texts", {"--string-ids"}, 150));
    EXPECT_EQ(ensure(texts).error().top(), "MCP texts 握手超时(150ms)");

    // A limit of 0 ends every handshake; one too large to represent is no limit at all.
    Server zero(fake("zero", {}, 0));
    EXPECT_EQ(ensure(zero).error().top(), "MCP zero 握手超时(0ms)");
    Server huge(fake("huge", {}, UINT64_MAX));
    EXPECT_TRUE(ensure(huge));
}

TEST_F(McpServer, AnAbandonedChildHasItsInputClosedThenIsSentTermThenKillAndIsReaped) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        kavo_exec::EndGrace grace;
        bool ends_by_itself;  // else SIGTERM reaches it, after the end of its input
    };
    const Case cases[] = {
        {"ends by itself once its input ends", {"--linger-ms", "200"}, {60s, 60s}, true},
        // The graces leave a loaded machine time to let the child see the end of its input
        // before SIGTERM, and to run its handler before SIGKILL.
        {"ignores the end of its input: SIGTERM", {"--ignore-eof"}, {1s, 60s}, false},
        {"ignores the end of its input and SIGTERM: SIGKILL", {"--ignore-eof", "--ignore-term"}, {1s, 2s}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto exited = dir / ("exited" + std::to_string(n));
        const auto termed = dir / ("termed" + std::to_string(++n));
        const auto received = dir / ("received" + std::to_string(n) + ".log");
        std::vector<std::string> args = {"--hang-init",   "--exit-marker", exited.string(), "--term-marker",
                                         termed.string(), "--log",         received.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int pid = 0;
        {
            Server s(fake("hung", args, 100));
            s.set_end_grace(c.grace);
            ASSERT_FALSE(ensure(s)) << c.what;
            pid = *s.child_pid();
            // Released only once it reads its input, its signal handler set: a child that a
            // loaded machine starts late would otherwise meet SIGTERM before it could note it.
            ASSERT_TRUE(eventually([&] { return !logged_lines(received).empty(); }, 20s)) << c.what;
        }  // dropped: the child is released
        // Gone for good, neither running nor a zombie: it was reaped.
        ASSERT_TRUE(eventually([&] { return proc_state(pid) == 0; }, 20s)) << c.what << " " << proc_state(pid);
        EXPECT_EQ(std::filesystem::exists(exited), c.ends_by_itself) << c.what;
        if (c.ends_by_itself) {
            EXPECT_FALSE(std::filesystem::exists(termed)) << c.what;
        } else {
            auto got = kavo_core::fs::read_file(termed);
            EXPECT_EQ(got ? *got : "<none>", "eof\n") << c.what;
        }
    }

    // A child given up on for a new one is ended the same way, while the new one runs on.
    int second = 0;
    {
        Server s(fake("deaf", {"--hang-init", "--ignore-eof"}, 100));
        s.set_end_grace({50ms, 60s});
        ASSERT_FALSE(ensure(s));
        const int first = *s.child_pid();
        ASSERT_FALSE(ensure(s));
        second = *s.child_pid();
        ASSERT_NE(first, second);
        ASSERT_TRUE(eventually([&] { return proc_state(first) == 0; }, 20s)) << proc_state(first);
        const char state = proc_state(second);
        EXPECT_TRUE(state != 0 && state != 'Z') << state;
    }
    EXPECT_TRUE(eventually([&] { return proc_state(second) == 0; }, 20s)) << proc_state(second);
}

// This process's open descriptors.
int open_fds() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the iterator's own
}

TEST_F(McpServer, NoDescriptorLeaksIntoChildrenOrStaysBehindAndEveryChildIsReaped) {
    int first_pid = 0;
    {
        // Whatever the first start and release set up for the whole run is counted in.
        Server first(fake("first"));
        ASSERT_TRUE(ensure(first));
        first_pid = *first.child_pid();
    }
    ASSERT_TRUE(eventually([&] { return proc_state(first_pid) == 0; }));
    const int baseline = open_fds();
    std::vector<int> pids;
    {
        // A descriptor the daemon holds without close-on-exec, as a library might leave one,
        // and the pipes of a server that runs: none of them reaches another server.
        const int plain = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(plain, 0);
        Server a(fake("a"));
        ASSERT_TRUE(ensure(a));
        Server b(fake("b"));
        EXPECT_EQ(top_or_ok(call(b, "fds")), "ok: 0");
        ::close(plain);
        pids = {*a.child_pid(), *b.child_pid()};

        // Abandoned after a hung handshake, twice.
        Server hung(fake("hung", {"--hang-init"}, 50));
        EXPECT_FALSE(ensure(hung));
        pids.push_back(*hung.child_pid());
        EXPECT_FALSE(ensure(hung));
        pids.push_back(*hung.child_pid());

        // Ended by itself and started again.
        Server once(fake("once", {"--exit-after-calls", "1"}));
        ASSERT_TRUE(call(once, "echo"));
        const int ended = *once.child_pid();
        ASSERT_TRUE(eventually([&] { return proc_state(ended) == 'Z'; }));
        ASSERT_TRUE(call(once, "echo"));
        pids.push_back(ended);
        pids.push_back(*once.child_pid());
    }  // every server dropped: their children see the end of their input and leave
    for (int pid : pids) EXPECT_TRUE(eventually([&] { return proc_state(pid) == 0; })) << pid << " " << proc_state(pid);
    EXPECT_EQ(open_fds(), baseline);
}

TEST_F(McpServer, StartFailuresLeaveTheServerStopped) {
    std::filesystem::create_directories(dir / "folder");
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_symlink(FAKE_MCP, dir / "bin" / "sh");
    struct Case {
        const char* what;
        std::string command;
        std::map<std::string, std::string> env;
        std::string want;
    };
    const Case cases[] = {
        {"shell ban", "sh", {}, "禁止经 shell: x"},
        {"shell ban on the first two bytes only", "shred", {}, "禁止经 shell: x"},
        {"missing program", "/no/such/program", {}, "MCP x 可执行文件不存在: /no/such/program"},
        {"empty command", "", {}, "MCP x 可执行文件不存在: "},
        {"a directory passes the test but does not start", (dir / "folder").string(), {},
         "起 MCP x 失败: Permission denied (os error 13)"},
        {"missing env file", FAKE_MCP, {{"K", "file:" + (dir / "missing.txt").string()}},
         "MCP x 读密钥失败 " + (dir / "missing.txt").string() + ": No such file or directory (os error 2)"},
        {"an env file that is a folder", FAKE_MCP, {{"K", "file:" + (dir / "folder").string()}},
         "MCP x 读密钥失败 " + (dir / "folder").string() + ": Is a directory (os error 21)"},
        {"file: with an empty path", FAKE_MCP, {{"K", "file:"}}, "MCP x 读密钥失败 : No such file or directory (os error 2)"},
        {"a NUL byte would cut the value short", FAKE_MCP, {{"K", std::string("a\0b", 3)}},
         "起 MCP x 失败: nul byte found in provided data"},
        // The file before the NUL exists: cut short, the path would read it.
        {"a NUL byte in an env file's path", FAKE_MCP, {{"K", "file:" + (dir / "folder").string() + '\0' + "/x"}},
         "MCP x 读密钥失败 " + (dir / "folder").string() + '\0' + "/x: file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        ServerSpec spec = fake("x");
        spec.command = c.command;
        spec.env = c.env;
        Server s(std::move(spec));
        EXPECT_EQ(top_or_ok(call(s, "echo")), c.want) << c.what;
        EXPECT_FALSE(s.child_pid()) << c.what;
        EXPECT_EQ(s.next_id(), 0u) << c.what;
    }

    // A shell named by a longer path is not refused by the ban (here it is the fake server).
    ServerSpec longer = fake("x");
    longer.command = (dir / "bin" / "sh").string();
    Server s(std::move(longer));
    EXPECT_EQ(top_or_ok(call(s, "nocontent")), "ok: ");

    // After a failed start the next use tries again.
    ServerSpec later = fake("later");
    later.env = {{"K", "file:" + (dir / "later.txt").string()}};
    Server l(std::move(later));
    EXPECT_FALSE(ensure(l));
    dir.write("later.txt", "value");
    EXPECT_TRUE(ensure(l));
}

TEST_F(McpServer, TheChildGetsTheDaemonsEnvironmentPlusResolvedValues) {
    ::setenv("KAVO_TEST_KEEP", "kept", 1);
    ::setenv("KAVO_TEST_REPLACED", "old", 1);
    dir.write("token.txt", " \n\tsecret-token\u3000\n");
    dir.write("empty.txt", "");
    ServerSpec spec = fake("env");
    spec.env = {{"KAVO_TEST_REPLACED", "new"},
                {"TOKEN", "file:" + (dir / "token.txt").string()},
                {"EMPTY", "file:" + (dir / "empty.txt").string()},
                {"CAPS", "FILE:" + (dir / "token.txt").string()},
                {"SHORT", "file"}};
    Server s(std::move(spec));
    auto resolved = run(s.resolved_env());
    ASSERT_TRUE(resolved) << resolved.error().top();
    EXPECT_EQ(resolved->at("TOKEN"), "secret-token");  // trimmed of Unicode white space
    const std::pair<const char*, std::string> cases[] = {
        {"KAVO_TEST_KEEP", "kept"},
        {"KAVO_TEST_REPLACED", "new"},
        {"TOKEN", "secret-token"},
        {"EMPTY", ""},
        {"CAPS", "FILE:" + (dir / "token.txt").string()},
        {"SHORT", "file"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(top_or_ok(call(s, "env", Json{{"name", name}})), "ok: " + want) << name;
    ::unsetenv("KAVO_TEST_KEEP");
    ::unsetenv("KAVO_TEST_REPLACED");
    // The secret shows in no log line.
    for (const auto& r : cap.records()) {
        EXPECT_EQ(r.message.find("secret-token"), std::string::npos);
        for (const auto& f : r.fields) EXPECT_EQ(f.value.find("secret-token"), std::string::npos);
    }
}

TEST_F(McpServer, ABareProgramNameIsTestedInTheWorkingDirectoryAndFoundAlongPath) {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "cwd");
    std::filesystem::create_symlink(FAKE_MCP, dir / "bin" / "kavo-fake-mcp");
    kavo_testing::ChangeDir cd(dir / "cwd");
    ServerSpec spec = fake("bare");
    spec.command = "kavo-fake-mcp";
    spec.env = {{"PATH", (dir / "bin").string()}};
    {
        Server s(spec);
        EXPECT_EQ(top_or_ok(call(s, "echo")), "MCP bare 可执行文件不存在: kavo-fake-mcp");
    }
    dir.write("cwd/kavo-fake-mcp", "");  // not even executable: only its presence is tested
    Server s(spec);
    EXPECT_EQ(top_or_ok(call(s, "nocontent")), "ok: ");
    // A relative path with a slash is taken from the working directory.
    ServerSpec rel = fake("rel");
    rel.command = "../bin/kavo-fake-mcp";
    Server r(std::move(rel));
    EXPECT_EQ(top_or_ok(call(r, "nocontent")), "ok: ");
}
