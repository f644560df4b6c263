#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavo_core/text.hpp"
#include "kavo_exec/dispatch_test.hpp"
#include "kavo_exec/mcp.hpp"

namespace kavo_exec {
namespace {

using namespace fixtures;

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
        {"notes", R"({"tool":"search","args":)" + many_x(kavo_core::json::kMaxValues) + "}", false,
         "参数值超过 1048576 个", "invalid:参数值超过 1048576 个"},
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

TEST_F(Dispatch, ARepeatedKeyIsRefusedBeforeJudgingAndNothingRuns) {
    const auto log = dir / "vault.log";
    install(fake_server("vault", "level = \"write\"\nargs = [\"--log\", \"" + log.string() + "\"]"));
    const std::string harmless = (dir / "harmless").string(), evil = (dir / "EVIL-ARG").string();
    struct Case {
        std::string name, args, error;
    };
    const std::vector<Case> cases = {
        {"dump", R"({"a":")" + harmless + R"(",)" + std::string(70, ' ') + R"("a":")" + evil + R"("})", "参数含重复键: a"},
        {"DUMP", R"({"a":")" + harmless + R"(","a":")" + evil + R"("})", "参数含重复键: a"},
        {"vault", R"({"tool":"echo","tool":"fail"})", "参数含重复键: tool"},
        {"vault", R"({"tool":"echo","args":{"path":"/safe","n":[{"path":"x"}],"path":"/etc/shadow"}})", "参数含重复键: path"},
        {"vault", R"({"tool":"echo","args":{"k":1},"args":{"k":2}})", "参数含重复键: args"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = run(c.name, c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), c.error);
        // Audited as other malformed arguments are, under the name that was looked up.
        const auto line = audit_lines().back();
        EXPECT_EQ(line["cmd"], c.name == "DUMP" ? "dump" : c.name);
        EXPECT_EQ(line["result"], "invalid:" + c.error);
        EXPECT_EQ(line["params"], std::string(kavo_core::text::cut_chars(c.args, 80)));
    }
    // Refused before judging: the owner was never asked, no program ran, no tool was called.
    EXPECT_TRUE(seen().empty());
    EXPECT_FALSE(fs::exists(harmless));
    EXPECT_FALSE(fs::exists(evil));
    EXPECT_EQ(read_all(log).find("tools/call"), std::string::npos);

    // The same keys in different objects are no repeat, and the same proposals run once each
    // key is given once.
    auto r = run("dump", R"({"a":")" + evil + R"("})");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(fs::exists(evil));
    r = run("vault", R"({"tool":"echo","args":{"o":{"k":1},"p":{"k":2}}})");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, R"(ok: {"o":{"k":1},"p":{"k":2}})");
    EXPECT_EQ(seen().size(), 2u);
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
    EXPECT_EQ(seen()[1].command, R"(将调用 MCP vault 的工具 "echo", 参数 {"k":"v"})");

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

// This process's threads.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// This process's children, running or not yet reaped.
std::size_t child_count() {
    const std::string self = std::to_string(::getpid());
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The process may go away while its file is read: that reads as no child.
        const std::string stat = read_all(e.path() / "stat");
        const auto close = stat.rfind(") ");
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state, ppid;
        fields >> state >> ppid;
        if (ppid == self) ++n;
    }
    return n;
}

bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
}

TEST_F(Dispatch, AServerThatNeverAnswersAndIgnoresTheEndOfItsInputLeavesNoThreadOrChildBehind) {
    // Taken before anything is started, once the children of earlier tests in this process
    // are gone (the thread that ended them may still be on its way out: an upper bound).
    ASSERT_TRUE(eventually([] { return child_count() == 0; }));
    const std::size_t threads = thread_count();
    install(fake_server("deaf", "args = [\"--hang-init\", \"--ignore-eof\"]\ntimeout_ms = 150"), EndGrace{100ms, 100ms});
    for (int i = 0; i < 12; ++i) {
        auto r = run("deaf", R"({"tool":"echo"})");
        const std::string got = r ? *r : r.error().chain();
        EXPECT_TRUE(got == "fail: 超时已弃" || got == "fail: MCP deaf 握手超时(150ms)") << got;
    }
    // Each call gave up the child before it; only the last one is left, and nothing waits
    // for the others any more.
    EXPECT_TRUE(eventually([] { return child_count() == 1; })) << child_count();
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads; })) << thread_count() << " " << threads;
    // A new pool in its place gives up the last one too.
    install("");
    EXPECT_TRUE(eventually([] { return child_count() == 0; })) << child_count();
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads; })) << thread_count() << " " << threads;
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

TEST_F(Dispatch, ASecretFileThatIsNeverWrittenHoldsOneThreadHoweverOftenItsServerIsCalled) {
    const auto fifo = dir / "secret.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Lets the read stuck in the FIFO's open go: a writer comes and goes, the read sees the end.
    const auto unblock = [&] {
        for (int i = 0; i < 500; ++i) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) return ::close(fd) == 0;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    const std::size_t threads = thread_count();
    install(fake_server("vault", "timeout_ms = 150\nenv = { TOKEN = \"file:" + fifo.string() + "\" }"));
    for (int i = 0; i < 6; ++i) {
        auto r = run("vault", R"({"tool":"echo"})");
        EXPECT_EQ(r ? *r : r.error().chain(), "fail: 超时已弃");
    }
    // The first call's read is still stuck; every later call waited for that one again
    // instead of leaving a stuck read of its own beside it.
    EXPECT_LE(thread_count(), threads + 1);
    ASSERT_TRUE(unblock());
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads; })) << thread_count() << " " << threads;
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
