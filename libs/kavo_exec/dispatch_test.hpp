#pragma once
// The fixture of the dispatch tests: an execution layer over the test commands, its runtime
// on three threads, an owner who answers approval requests as told, and the audit log checked
// to be one unbroken chain after every test.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavo_core/traits.hpp"
#include "kavo_exec/exec.hpp"
#include "kavo_exec/mcp.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace kavo_exec::fixtures {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kavo_testing::TempDir;
using namespace std::chrono_literals;
using nlohmann::json;

// Commands of the tests. `{child}` is the test helper program, `{gone}` a program that is
// removed after the registry has been loaded.
inline constexpr std::string_view kCommands = R"(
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
name = "dump"
level = "write"
executable = "/usr/bin/touch"
argv = ["{a}"]
params = { a = "str:1..300" }
description = "留下一个文件"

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

inline std::string replace_all(std::string s, std::string_view what, std::string_view with) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
    return s;
}

// What the fake approval callback does with a new request.
enum class Owner { approve, refuse, ignore };

class Dispatch : public ::testing::Test {
protected:
    Dispatch() {
        // The daemon ignores broken pipes and the file-size limit's signal; its children must
        // not inherit that.
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGXFSZ, SIG_IGN);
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

    // Installs a pool read from `toml` as the mcp file, its servers' children ended after
    // `grace` once given up on (by default the daemon's own).
    void install(const std::string& toml, std::optional<EndGrace> grace = std::nullopt) {
        auto hub = Hub::load(dir.write("mcp.toml", toml));
        ASSERT_TRUE(hub) << hub.error().chain();
        if (grace)
            for (auto& [key, server] : hub->servers) server.set_end_grace(*grace);
        auto p = std::make_shared<std::promise<void>>();
        auto f = p->get_future();
        asio::co_spawn(io, exec->with_mcp(std::move(*hub)), [p](std::exception_ptr) { p->set_value(); });
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    }

    // A guard against a dispatch that hangs, not a limit: one that reads a document of a million
    // values takes seconds under a sanitizer on a loaded machine.
    static Result<std::string> finish(std::future<Result<std::string>>& f) {
        if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("dispatch never ended");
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

// {"x": …} with the whole document nested `depth` levels deep.
inline std::string nested_x(std::size_t depth) {
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// {"x":[0,0,…]} with `count` numbers: count + 2 values.
inline std::string many_x(std::size_t count) {
    std::string numbers;
    numbers.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) numbers += i ? ",0" : "0";
    return R"({"x":[)" + numbers + "]}";
}

inline std::string text_args(std::string_view text) { return json{{"text", text}}.dump(); }

}  // namespace kavo_exec::fixtures
