#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavo_core/log.hpp"
#include "kavo_core/traits.hpp"
#include "kavo_core/text.hpp"
#include "kavo_exec/exec.hpp"
#include "kavo_exec/mcp.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace kavo_exec {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kavo_testing::TempDir;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::UnorderedElementsAre;

// Commands of the tests. `{child}` is the test helper program, `{gone}` a program that is
// removed after the registry has been loaded.
constexpr std::string_view kCommands = R"(
[[command]]
name = "Echo"
level = "read"
executable = "/bin/echo"
argv = ["{text}"]
params = { text = "str:0..300" }
description = "回显一段文字"

[[command]]
name = "df"
level = "read"
executable = "/bin/echo"
argv = ["disk"]
description = "磁盘"

[[command]]
name = "printf"
level = "read"
executable = "/usr/bin/printf"
argv = ["%s", "{text}"]
params = { text = "str:0..300" }
description = "原样打印"

[[command]]
name = "binary"
level = "read"
executable = "/usr/bin/printf"
argv = ["\\377ok\\376\\n"]
description = "打印无效 UTF-8"

[[command]]
name = "streams"
level = "read"
executable = "{child}"
argv = ["streams", "{out}", "{err}", "{code}"]
params = { out = "str:0..100", err = "str:0..100", code = "u8:0..255" }
description = "两路输出"

[[command]]
name = "raise"
level = "read"
executable = "{child}"
argv = ["raise", "{err}", "{sig}"]
params = { err = "str:0..100", sig = "u8:1..64" }
description = "被信号结束"

[[command]]
name = "fds"
level = "read"
executable = "{child}"
argv = ["fds"]
description = "数描述符"

[[command]]
name = "meet"
level = "read"
executable = "{child}"
argv = ["meet", "{dir}", "{n}"]
params = { dir = "str:1..300", n = "u8:1..9" }
description = "会合"

[[command]]
name = "instant"
level = "read"
executable = "/bin/echo"
argv = ["never"]
timeout_ms = 0
description = "零时限"

[[command]]
name = "endless"
level = "read"
executable = "/bin/echo"
argv = ["patient"]
timeout_ms = 9223372036854775807
description = "无时限"

[[command]]
name = "nap"
level = "read"
executable = "/bin/sleep"
argv = ["{secs}"]
params = { secs = "str:1..10" }
timeout_ms = 1500
description = "小睡"

[[command]]
name = "cat"
level = "read"
executable = "/bin/cat"
argv = []
description = "读标准输入"

[[command]]
name = "gone"
level = "read"
executable = "{gone}"
argv = []
description = "程序已删"

[[command]]
name = "need"
level = "read"
executable = "/bin/echo"
argv = ["{n}"]
params = { n = "u8:1..5" }
description = "要参数"

[[command]]
name = "writer"
level = "write"
executable = "/bin/echo"
argv = ["wrote"]
description = "写类"

[[command]]
name = "act"
level = "action"
executable = "/bin/echo"
argv = ["acted"]
description = "动作类"

[[command]]
name = "weird"
level = "Read"
executable = "/bin/echo"
argv = ["x"]
description = "未知级别"

[[command]]
name = "forbidden"
level = "read"
executable = "/bin/echo"
argv = ["x"]
description = "黑名单"
)";

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
    return s;
}

// What the fake approval callback does with a new request.
enum class Owner { approve, refuse, ignore };

class Dispatch : public ::testing::Test {
protected:
    Dispatch() {
        // The daemon ignores broken pipes; its children must not inherit that.
        ::signal(SIGPIPE, SIG_IGN);
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Dispatch() override {
        work.reset();
        for (auto& t : threads) t.join();
    }

    void SetUp() override { exec = make(dir / "audit.log", rules); }

    void TearDown() override {
        // Every dispatch left one line, and the whole log is one unbroken chain.
        if (!fs::exists(dir / "audit.log")) return;
        auto n = Audit::verify((dir / "audit.log").string());
        ASSERT_TRUE(n) << n.error().chain();
        EXPECT_EQ(*n, lines_expected);
    }

    std::shared_ptr<Exec> make(const fs::path& audit_path, PermRules perms) {
        const auto gone = dir.write("bin/gone", "");
        const auto reg_file = dir.write(
            "commands.toml", replace_all(replace_all(std::string(kCommands), "{child}", EXEC_CHILD), "{gone}",
                                         gone.string()));
        auto reg = Registry::load(reg_file.string());
        if (!reg) throw std::runtime_error(reg.error().chain());
        fs::remove(gone);
        auto e = Exec::create(std::move(*reg), std::move(perms), audit_path.string(),
                              [this](Approval a) { on_notice(std::move(a)); });
        e->waits = {5s, 5s};
        return e;
    }

    void on_notice(Approval a) {
        Owner o;
        {
            std::lock_guard lk(mu);
            notices.push_back(a);
            o = owner;
        }
        if (a.kind != "new" || o == Owner::ignore) return;
        EXPECT_TRUE(exec->confirm_id(a.id, o == Owner::approve));
    }

    std::vector<Approval> seen() {
        std::lock_guard lk(mu);
        return notices;
    }

    // Starts one dispatch through the shared interface.
    std::future<Result<std::string>> start(const std::string& name, const std::string& args) {
        auto p = std::make_shared<std::promise<Result<std::string>>>();
        auto f = p->get_future();
        kavo_core::traits::Executor& ex = *exec;
        asio::co_spawn(io, ex.dispatch(name, args), [p](std::exception_ptr e, Result<std::string> r) {
                           if (e) p->set_exception(e);
                           else p->set_value(std::move(r));
                       });
        return f;
    }

    // Installs a pool read from `toml` as the mcp file.
    void install(const std::string& toml) {
        auto hub = Hub::load(dir.write("mcp.toml", toml));
        ASSERT_TRUE(hub) << hub.error().chain();
        auto p = std::make_shared<std::promise<void>>();
        auto f = p->get_future();
        asio::co_spawn(io, exec->with_mcp(std::move(*hub)), [p](std::exception_ptr) { p->set_value(); });
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    }

    static Result<std::string> finish(std::future<Result<std::string>>& f) {
        if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("dispatch never ended");
        return f.get();
    }

    // Runs one dispatch that must write one audit line; gives its result.
    Result<std::string> run(const std::string& name, const std::string& args = "{}") {
        const auto before = audit_lines().size();
        auto f = start(name, args);
        auto r = finish(f);
        ++lines_expected;
        EXPECT_EQ(audit_lines().size(), before + 1) << name << " " << args;
        return r;
    }

    // The outcome the last audit line records, checked against what the dispatch gave.
    std::string last_result() {
        const auto lines = audit_lines();
        return lines.empty() ? "" : lines.back()["result"].get<std::string>();
    }

    std::vector<json> audit_lines() {
        std::vector<json> out;
        std::ifstream f(dir / "audit.log");
        for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
        return out;
    }

    // The runtime outlives the layer: the pool's pipes belong to it.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;

    TempDir dir;
    PermRules rules;
    std::shared_ptr<Exec> exec;
    std::uint64_t lines_expected = 0;

    std::mutex mu;
    Owner owner = Owner::approve;  // under mu
    std::vector<Approval> notices;  // under mu
};

std::string text_args(std::string_view text) { return json{{"text", text}}.dump(); }

// ---------------------------------------------------------------------------------------
// Running registered programs

struct RunCase {
    std::string label, name, args;
    bool ok;
    std::string outcome;
};

TEST_F(Dispatch, RunnerOutcomes) {
    const std::vector<RunCase> cases = {
        {"plain output", "echo", text_args("hello"), true, "ok: hello"},
        {"shell syntax arrives literally", "echo", text_args("$(id) `id` 'a' \"b\" ; ls | wc && *"), true,
         "ok: $(id) `id` 'a' \"b\" ; ls | wc && *"},
        {"one argument stays one", "printf", text_args("a b   c"), true, "ok: a b   c"},
        {"white space trimmed, Unicode too", "printf", text_args(" \t\n\u3000你好 世界\u00a0\r\n\u2029"), true,
         "ok: 你好 世界"},
        {"only white space", "printf", text_args("\n \t"), true, "ok: "},
        {"invalid UTF-8 shown as U+FFFD", "binary", "{}", true, "ok: \uFFFDok\uFFFD"},
        {"exit 3 shows standard error only", "streams", R"({"out":"visible?","err":"  broke\n","code":"3"})", false,
         "fail(3): broke"},
        {"exit 0 shows standard output only", "streams", R"({"out":"fine\n","err":"noise","code":"0"})", true,
         "ok: fine"},
        {"ended by a signal", "raise", R"({"err":"dying\n","sig":"15"})", false, "fail(-1): dying"},
        {"broken pipe is not ignored in the child", "raise", R"({"err":"pipe","sig":"13"})", false,
         "fail(-1): pipe"},
        {"no descriptor of the daemon leaks", "fds", "{}", true, "ok: 0"},
        {"time limit 0 ends the child at once", "instant", "{}", false, "fail(-1): 超时已杀进程"},
        {"a limit too large is no limit", "endless", "{}", true, "ok: patient"},
        {"program removed after start", "gone", "{}", false,
         "fail(-1): 起进程失败: No such file or directory (os error 2)"},
    };
    // A descriptor the daemon holds without close-on-exec (as a library might leave one).
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = run(c.name, c.args);
        EXPECT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(r ? *r : r.error().chain(), c.outcome);
        EXPECT_EQ(last_result(), c.outcome);
        EXPECT_EQ(audit_lines().back()["cmd"], c.name);
        EXPECT_EQ(audit_lines().back()["params"], c.args);
    }
    ::close(plain);
    EXPECT_TRUE(seen().empty());
}

TEST_F(Dispatch, ABareProgramNameRunsTheFileThatTheLoadFound) {
    // The load finds the bare name in its working directory; the run must start that very
    // file, not whatever the name means in another directory or along the search path.
    fs::create_directories(dir / "load");
    fs::create_directories(dir / "later");
    fs::create_symlink(EXEC_CHILD, dir / "load" / "kavo-tool");
    fs::create_symlink("/bin/echo", dir / "later" / "kavo-tool");
    const auto file = dir.write("bare.toml",
                                "[[command]]\nname = \"bare\"\nlevel = \"read\"\nexecutable = \"kavo-tool\"\n"
                                "argv = [\"streams\", \"the checked file\", \"\", \"0\"]\ndescription = \"d\"\n");
    Result<Registry> reg;
    {
        kavo_testing::ChangeDir cd(dir / "load");
        reg = Registry::load(file.string());
    }
    ASSERT_TRUE(reg) << reg.error().chain();
    exec = Exec::create(std::move(*reg), rules, (dir / "audit.log").string(), [](Approval) {});
    kavo_testing::ChangeDir cd(dir / "later");
    auto r = run("bare");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: the checked file");
}

// The pid of a child of this process whose command line is exactly `argv`, if one runs.
std::optional<int> find_child(const std::vector<std::string>& argv) {
    std::string want;
    for (const auto& a : argv) want += a + '\0';
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
        std::stringstream s;
        s << cmd.rdbuf();
        if (s.str() != want) continue;
        std::ifstream st(e.path() / "stat");
        std::string line;
        std::getline(st, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid == ::getpid()) return std::stoi(name);
    }
    return std::nullopt;
}

TEST_F(Dispatch, TimeLimitKillsAndReapsTheChild) {
    auto f = start("nap", R"({"secs":"31.4159"})");
    std::optional<int> pid;
    for (int i = 0; i < 200 && !pid; ++i) {
        pid = find_child({"/bin/sleep", "31.4159"});
        if (!pid) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(pid) << "the child never showed up";
    auto r = finish(f);
    ++lines_expected;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "fail(-1): 超时已杀进程");
    EXPECT_EQ(last_result(), "fail(-1): 超时已杀进程");
    // Killed and reaped: not even a zombie remains.
    const auto proc_dir = "/proc/" + std::to_string(*pid);
    for (int i = 0; i < 300 && fs::exists(proc_dir); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(proc_dir));
}

TEST_F(Dispatch, TheChildReadsTheDaemonsStandardInput) {
    const int saved = ::dup(STDIN_FILENO);  // -1 when the tests run without standard input
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "from the owner\n", 15), 15);
    ::close(p[1]);
    if (p[0] != STDIN_FILENO) {
        ::dup2(p[0], STDIN_FILENO);
        ::close(p[0]);
    }
    auto r = run("cat", "");
    if (saved >= 0) {
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
    } else {
        ::close(STDIN_FILENO);
    }
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: from the owner");
}

TEST_F(Dispatch, RegisteredCommandsRunInParallel) {
    // Each child waits until all three have started; run one after another, none would.
    const auto meet_dir = dir / "meet";
    fs::create_directories(meet_dir);
    const std::string args = json{{"dir", meet_dir.string()}, {"n", "3"}}.dump();
    std::vector<std::future<Result<std::string>>> fs_;
    for (int i = 0; i < 3; ++i) fs_.push_back(start("meet", args));
    for (auto& f : fs_) {
        auto r = finish(f);
        ++lines_expected;
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(*r, "ok: met");
    }
    EXPECT_EQ(audit_lines().size(), 3u);
}

// ---------------------------------------------------------------------------------------
// Lookup, arguments and judgement

// {"x": …} with the whole document nested `depth` levels deep.
std::string nested_x(std::size_t depth) {
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST_F(Dispatch, LookupArgumentsAndRefusals) {
    struct Case {
        std::string name, args, error, audit_cmd, audit_result;
    };
    const std::vector<Case> cases = {
        // Valid JSON too deep to take in is refused, never taken for "no arguments".
        {"df", nested_x(129), "参数嵌套过深", "df", "invalid:参数嵌套过深"},
        {"df", nested_x(100000), "参数嵌套过深", "df", "invalid:参数嵌套过深"},
        {"df", nested_x(128), "未注册参数: x", "df", "invalid:未注册参数: x"},
        {"need", std::string(500, '[') + std::string(500, ']'), "参数嵌套过深", "need", "invalid:参数嵌套过深"},
        {"need", std::string(500, '[') + std::string(499, ']'), "缺参数: n", "need", "invalid:缺参数: n"},
        {"nosuch", "{}", "未注册指令: nosuch", "nosuch", "unregistered"},
        {"ECHO ", "{}", "未注册指令: ECHO ", "ECHO ", "unregistered"},
        {"Need", "not json", "缺参数: n", "need", "invalid:缺参数: n"},
        {"need", "", "缺参数: n", "need", "invalid:缺参数: n"},
        {"need", R"({"n":"9"})", "值 9 越界 1..5", "need", "invalid:值 9 越界 1..5"},
        {"need", R"({"n":2,"x":1})", "未注册参数: x", "need", "invalid:未注册参数: x"},
        {"weird", "{}", "拒绝: 未知级别 Read, 安全默认拒绝", "weird", "deny:未知级别 Read, 安全默认拒绝"},
        {"forbidden", "{}", "拒绝: 命中黑名单: forbidden", "forbidden", "deny:命中黑名单: forbidden"},
    };
    rules.deny = {"exec(forbidden:*)"};
    exec = make(dir / "audit.log", rules);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        auto r = run(c.name, c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), c.error);
        const auto line = audit_lines().back();
        EXPECT_EQ(line["cmd"], c.audit_cmd);
        EXPECT_EQ(line["result"], c.audit_result);
        // The log keeps the first 80 characters of the arguments.
        EXPECT_EQ(line["params"], c.args.substr(0, 80));
    }
    // The registered name is what the log records, whatever the case of the proposal.
    auto r = run("DF", "whatever");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: disk");
    EXPECT_EQ(audit_lines().back()["cmd"], "df");
    EXPECT_TRUE(seen().empty());
}

TEST_F(Dispatch, ListGivesEveryRegisteredCommand) {
    const auto listed = exec->list();
    EXPECT_EQ(listed.size(), exec->registry.size());
    EXPECT_THAT(listed, ::testing::Contains(ListedCommand{"echo", "read", "回显一段文字"}));
    EXPECT_THAT(listed, ::testing::Contains(ListedCommand{"writer", "write", "写类"}));
    EXPECT_THAT(listed, ::testing::Contains(ListedCommand{"weird", "Read", "未知级别"}));
}

// ---------------------------------------------------------------------------------------
// Owner approval

TEST_F(Dispatch, ApprovedRefusedAndExpired) {
    owner = Owner::approve;
    auto r = run("writer");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: wrote");
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].reason, "写类需确认: writer");
    EXPECT_EQ(seen()[0].kind, "new");
    EXPECT_TRUE(exec->approved.contains("writer"));

    {
        std::lock_guard lk(mu);
        owner = Owner::refuse;
    }
    r = run("writer");  // a write command asks every time
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "审批未通过: 写类需确认: writer");
    EXPECT_EQ(last_result(), "approval_denied");
    EXPECT_EQ(seen().size(), 2u);
    EXPECT_EQ(exec->breaker.consecutive_denials, 1u);

    // Left unanswered, an action waits the action time (the other would outlast the test).
    {
        std::lock_guard lk(mu);
        owner = Owner::ignore;
    }
    exec->waits = {80ms, 1h};
    r = run("act");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "审批未通过: 动作类需二次确认(60秒超时): act");
    EXPECT_EQ(last_result(), "approval_denied");
    EXPECT_GE(audit_lines().back()["ms"].get<std::uint64_t>(), 80u);  // the wait is counted
    auto all = seen();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].kind, "timeout");
    EXPECT_EQ(all[3].id, all[2].id);
    // And every other level waits the other time.
    exec->waits = {1h, 80ms};
    r = run("writer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "审批未通过: 写类需确认: writer");
    EXPECT_EQ(exec->breaker.consecutive_denials, 3u);
}

TEST_F(Dispatch, ThreeRefusalsTripTheBreakerUntilAnApproval) {
    owner = Owner::refuse;
    for (int i = 0; i < 3; ++i) {
        auto r = run("writer");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), "审批未通过: 写类需确认: writer");
    }
    // Now even a read command asks.
    auto r = run("echo", text_args("hi"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "审批未通过: 熔断回退人工: echo");
    EXPECT_EQ(seen().back().reason, "熔断回退人工: echo");
    {
        std::lock_guard lk(mu);
        owner = Owner::approve;
    }
    r = run("echo", text_args("hi"));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: hi");
    EXPECT_EQ(exec->breaker.consecutive_denials, 0u);
    EXPECT_EQ(exec->breaker.total_denials, 4u);
    // Back to the normal rules: a read command runs without asking.
    const auto asked = seen().size();
    r = run("df");
    ASSERT_TRUE(r);
    EXPECT_EQ(seen().size(), asked);
}

TEST_F(Dispatch, AReadCommandApprovedOnceRunsWithoutAsking) {
    rules.ask = {"exec(echo:*)"};
    exec = make(dir / "audit.log", rules);
    auto r = run("echo", text_args("first"));
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].reason, "命中强制审批: echo");
    r = run("Echo", text_args("second"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "ok: second");
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(Dispatch, AClockBefore1970EndsTheDispatchWithoutAuditOrBreaker) {
    exec->wall_clock = [] { return std::chrono::system_clock::time_point(-5ms); };
    auto f = start("writer", "{}");
    auto r = finish(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "系统时钟早于 1970-01-01");
    EXPECT_TRUE(audit_lines().empty());
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(exec->breaker.total_denials, 0u);
}

// ---------------------------------------------------------------------------------------
// Audit

TEST_F(Dispatch, AFailedAuditWriteChangesNoOutcome) {
    exec = make(dir / "no-such-folder" / "audit.log", {});
    kavo_core::log::Capture cap;
    auto f = start("echo", text_args("still runs"));
    auto r = finish(f);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: still runs");
    f = start("nosuch", "{}");
    r = finish(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "未注册指令: nosuch");
    EXPECT_EQ(cap.find("审计写入失败(红线③)").size(), 2u);
}

// ---------------------------------------------------------------------------------------
// MCP servers

// One [[server]] table of the fake MCP server, with `extra` lines (args, level, …).
std::string fake_server(const std::string& name, const std::string& extra = "") {
    return "[[server]]\nname = \"" + name + "\"\ncommand = \"" + std::string(FAKE_MCP) + "\"\n" + extra + "\n";
}

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(Dispatch, McpRouting) {
    const auto notes_log = dir / "notes.log", echo_log = dir / "echo-server.log";
    install(fake_server("Notes", "args = [\"--log\", \"" + notes_log.string() + "\"]") +
            fake_server("echo", "args = [\"--log\", \"" + echo_log.string() + "\"]"));
    struct Case {
        std::string name, args;
        bool ok;
        std::string text, audit_result;
    };
    const std::vector<Case> cases = {
        {"notes", R"({"tool":"search"})", true, "ok: {}", "ok: {}"},
        {"notes", R"({"tool":"search","args":null})", true, "ok: null", "ok: null"},
        {"notes", R"({"args":{"q":"猫"},"tool":"search"})", true, R"(ok: {"q":"猫"})", R"(ok: {"q":"猫"})"},
        {"notes", R"({"tool":"multi"})", true, "ok: first\nsecond", "ok: first\nsecond"},
        {"notes", R"({"tool":""})", false, "MCP 调用缺 tool 字段", "invalid:缺 tool 字段"},
        {"notes", R"({"tool":7})", false, "MCP 调用缺 tool 字段", "invalid:缺 tool 字段"},
        {"notes", R"({"args":{}})", false, "MCP 调用缺 tool 字段", "invalid:缺 tool 字段"},
        {"notes", "search please", false, "MCP 调用缺 tool 字段", "invalid:缺 tool 字段"},
        {"notes", R"({"tool":"search","args":)" + nested_x(200) + "}", false, "参数嵌套过深", "invalid:参数嵌套过深"},
        {"notes", R"({"tool":"fail"})", false, "fail: MCP notes 工具 fail 执行失败", "fail: MCP notes 工具 fail 执行失败"},
        // Servers are found by their exact lower-case name only.
        {"Notes", R"({"tool":"search"})", false, "未注册指令: Notes", "unregistered"},
        {"nothing", R"({"tool":"search"})", false, "未注册指令: nothing", "unregistered"},
        // A registered command wins over a server of the same name.
        {"echo", R"({"text":"from the registry"})", true, "ok: from the registry", "ok: from the registry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        auto r = run(c.name, c.args);
        EXPECT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(r ? *r : r.error().chain(), c.text);
        const auto line = audit_lines().back();
        EXPECT_EQ(line["cmd"], c.name);
        EXPECT_EQ(line["result"], c.audit_result);
    }
    // What reached the server: the tool and its arguments (an empty object when none given).
    const std::string sent = read_all(notes_log);
    EXPECT_NE(sent.find(R"("params":{"arguments":{},"name":"search"})"), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("params":{"arguments":null,"name":"search"})"), std::string::npos) << sent;
    EXPECT_EQ(read_all(echo_log).find("tools/call"), std::string::npos);
    EXPECT_TRUE(seen().empty());
}

TEST_F(Dispatch, McpToolTextIsCutTo2000Characters) {
    install(fake_server("notes"));
    std::string han;
    for (int i = 0; i < 3000; ++i) han += "汉";
    const std::string args = json{{"tool", "echo"}, {"args", {{"s", han}}}}.dump();
    auto r = run("notes", args);
    ASSERT_TRUE(r) << r.error().chain();
    const std::string full = json{{"s", han}}.dump();
    EXPECT_EQ(*r, "ok: " + std::string(kavo_core::text::cut_chars(full, 2000)));
    EXPECT_EQ(kavo_core::text::char_count(*r), 2004u);
    const auto line = audit_lines().back();
    EXPECT_EQ(line["result"], *r);
    EXPECT_EQ(line["params"], std::string(kavo_core::text::cut_chars(args, 80)));
}

TEST_F(Dispatch, McpCallsAreJudgedAndApprovedLikeCommands) {
    rules.deny = {"exec(blocked:*)"};
    exec = make(dir / "audit.log", rules);
    install(fake_server("vault", "level = \"write\"") + fake_server("odd", "level = \"Read\"") +
            fake_server("blocked") + fake_server("walled", "tools = [\"pid\"]"));
    {
        std::lock_guard lk(mu);
        owner = Owner::refuse;
    }
    auto r = run("vault", R"({"tool":"echo"})");
    EXPECT_EQ(r.error().chain(), "审批未通过: 写类需确认: vault");
    EXPECT_EQ(last_result(), "approval_denied");
    EXPECT_EQ(exec->breaker.consecutive_denials, 1u);
    {
        std::lock_guard lk(mu);
        owner = Owner::approve;
    }
    r = run("vault", R"({"tool":"echo","args":{"k":"v"}})");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, R"(ok: {"k":"v"})");
    EXPECT_TRUE(exec->approved.contains("vault"));
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[1].reason, "写类需确认: vault");

    r = run("odd", R"({"tool":"echo"})");
    EXPECT_EQ(r.error().chain(), "拒绝: 未知级别 Read, 安全默认拒绝");
    EXPECT_EQ(last_result(), "deny:未知级别 Read, 安全默认拒绝");
    r = run("blocked", R"({"tool":"echo"})");
    EXPECT_EQ(r.error().chain(), "拒绝: 命中黑名单: blocked");
    r = run("walled", R"({"tool":"echo"})");
    EXPECT_EQ(r.error().chain(), "fail: MCP walled 工具 echo 不在白名单");
    EXPECT_EQ(seen().size(), 2u);
}

TEST_F(Dispatch, AnMcpCallPastItsLimitIsAbandonedAndFreesThePool) {
    install(fake_server("slow", "args = [\"--slow-ms\", \"3000\"]\ntimeout_ms = 300") + fake_server("quick"));
    auto r = run("slow", R"({"tool":"echo"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "fail: 超时已弃");
    EXPECT_EQ(last_result(), "fail: 超时已弃");
    EXPECT_LT(audit_lines().back()["ms"].get<std::uint64_t>(), 2500u);
    EXPECT_TRUE(exec->mcp_lock.try_lock().owns());
    r = run("quick", R"({"tool":"echo","args":{"after":"timeout"}})");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, R"(ok: {"after":"timeout"})");
}

TEST_F(Dispatch, TheAnswerToAnAbandonedCallIsReadPastByTheNextCall) {
    // Wide margins: the second call must outlast the rest of the first one's sleep even on a
    // loaded machine or under a sanitizer, where the child starts slowly.
    install(fake_server("slow", "timeout_ms = 2000"));
    auto r = run("slow", R"({"tool":"sleep","args":{"ms":2500}})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "fail: 超时已弃");
    // The same child, still busy: its late "slept" (an older id) comes first and is skipped.
    r = run("slow", R"({"tool":"echo","args":{"n":2}})");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, R"(ok: {"n":2})");
}

TEST_F(Dispatch, CallsWhoseLimitEndsDuringTheStartOrTheHandshakeEndCleanly) {
    // Limits so short that the call's own limit ends while the child starts, while it
    // handshakes or just as the handshake's limit ends too, on three threads.
    std::string toml;
    for (int ms = 0; ms < 8; ++ms) toml += fake_server("s" + std::to_string(ms), "timeout_ms = " + std::to_string(ms));
    install(toml);
    for (int round = 0; round < 6; ++round)
        for (int ms = 0; ms < 8; ++ms) {
            const std::string name = "s" + std::to_string(ms);
            auto r = run(name, R"({"tool":"echo"})");
            const std::string got = r ? *r : r.error().chain();
            EXPECT_TRUE(got == "fail: 超时已弃" || got == "fail: MCP " + name + " 握手超时(" + std::to_string(ms) + "ms)" ||
                        got == "ok: {}")
                << got;
        }
    EXPECT_TRUE(exec->mcp_lock.try_lock().owns());
}

TEST_F(Dispatch, AHandshakeCutOffByACallsLimitIsMadeAfreshWithANewChildAtTheNextCall) {
    const auto log = dir / "hung.log";
    install(fake_server("hung", "args = [\"--hang-init\", \"--log\", \"" + log.string() + "\"]\ntimeout_ms = 200"));
    for (int i = 0; i < 2; ++i) {
        auto r = run("hung", R"({"tool":"echo"})");
        ASSERT_FALSE(r);
        // The call's own limit, started first, nearly always ends the step before the
        // handshake's limit of the same length does.
        EXPECT_TRUE(r.error().chain() == "fail: 超时已弃" || r.error().chain() == "fail: MCP hung 握手超时(200ms)")
            << r.error().chain();
    }
    // The second call did not send its tool call to the child that never finished its
    // handshake: it started another child and handshook anew, with the next id. A child
    // that starts slowly (a loaded machine, a sanitizer) logs its line after being given up.
    const auto complete_lines = [&] {
        const std::string all = read_all(log);
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
    };
    for (int i = 0; i < 500 && complete_lines() < 2; ++i) std::this_thread::sleep_for(10ms);
    std::vector<std::string> got;
    std::istringstream lines(read_all(log));
    for (std::string line; std::getline(lines, line);) {
        const auto m = json::parse(line);
        got.push_back(m["method"].get<std::string>() + " " + m["id"].dump());
    }
    // Both children write to one log, each when it gets to it: the order of lines is theirs.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"initialize 1", "initialize 2"}));
}

TEST_F(Dispatch, AnMcpCallPastItsLimitIsDroppedWhileASecretFileIsStillBeingRead) {
    // A secret file whose reader blocks until someone writes to it: a FIFO without a writer.
    const auto fifo = dir / "secret.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Whatever the outcome, the read left in the background is let go before the runtime ends.
    struct Unblock {
        fs::path path;
        ~Unblock() {
            for (int i = 0; i < 500; ++i) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    return;
                }
                std::this_thread::sleep_for(10ms);
            }
        }
    } unblock{fifo};
    install(fake_server("vault", "timeout_ms = 300\nenv = { TOKEN = \"file:" + fifo.string() + "\" }") +
            fake_server("quick"));
    auto r = run("vault", R"({"tool":"echo"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "fail: 超时已弃");
    EXPECT_LT(audit_lines().back()["ms"].get<std::uint64_t>(), 2500u);
    EXPECT_TRUE(exec->mcp_lock.try_lock().owns());
    r = run("quick", R"({"tool":"echo"})");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: {}");
}

TEST_F(Dispatch, McpCallsAreSerialisedWhileRegisteredCommandsRun) {
    const auto a_log = dir / "a.log", b_log = dir / "b.log";
    install(fake_server("a", "args = [\"--slow-ms\", \"800\", \"--log\", \"" + a_log.string() + "\"]") +
            fake_server("b", "args = [\"--log\", \"" + b_log.string() + "\"]"));
    auto fa = start("a", R"({"tool":"echo"})");
    for (int i = 0; i < 500 && read_all(a_log).find("tools/call") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(read_all(a_log).find("tools/call"), std::string::npos);

    // While a's call runs: another server's call and a name that is no server wait for the
    // pool; a registered command does not.
    auto fb = start("b", R"({"tool":"echo"})");
    auto fn = start("nosuch", "{}");
    auto fe = start("echo", text_args("not held up"));
    auto e = finish(fe);
    ASSERT_TRUE(e) << e.error().chain();
    EXPECT_EQ(*e, "ok: not held up");
    EXPECT_NE(fa.wait_for(0s), std::future_status::ready);
    EXPECT_NE(fn.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(fs::exists(b_log));

    EXPECT_TRUE(finish(fa));
    EXPECT_TRUE(finish(fb));
    EXPECT_EQ(finish(fn).error().chain(), "未注册指令: nosuch");
    EXPECT_TRUE(fs::exists(b_log));
    lines_expected += 4;
    EXPECT_EQ(audit_lines().size(), 4u);
}

TEST_F(Dispatch, ARealMcpServerThroughDispatch) {
    const fs::path server = fs::path(KAVO_NPM_MODULES) / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
    ASSERT_TRUE(fs::path(KAVO_NODE).is_absolute()) << "node was not found when the build was configured";
    ASSERT_TRUE(fs::exists(server)) << server << " is missing: run scripts/prepare-tests.sh";
    install("[[server]]\nname = \"Everything\"\ncommand = \"" + std::string(KAVO_NODE) + "\"\nargs = [\"" +
            server.string() + "\", \"stdio\"]\n");
    // The tool that echoes its one required text, as the server lists it.
    auto p = std::make_shared<std::promise<std::vector<McpMenuEntry>>>();
    auto menu_f = p->get_future();
    asio::co_spawn(io, exec->mcp_menu(), [p](std::exception_ptr, std::vector<McpMenuEntry> m) { p->set_value(m); });
    ASSERT_EQ(menu_f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(menu_f.get().at(0).tools.empty());  // nothing started yet

    auto r = run("everything", R"({"tool":"echo","args":{"message":"你好, kavo"}})");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->starts_with("ok: ")) << *r;
    EXPECT_NE(r->find("你好, kavo"), std::string::npos) << *r;
    EXPECT_EQ(audit_lines().back()["cmd"], "everything");

    r = run("everything", R"({"tool":"no_such_tool"})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain().starts_with("fail: MCP everything ")) << r.error().chain();
}

}  // namespace
}  // namespace kavo_exec
