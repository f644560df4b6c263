// Dispatch of one proposal: registry lookup, argument check, judgement, owner approval, the
// run of a registered program as a child process, and the one audit line per dispatch.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
// Boost.Process 1.81 with std::filesystem forgets to include what it uses.
#include <type_traits>
#include <boost/optional.hpp>
#include <boost/type_traits/remove_pointer.hpp>
#include <boost/process/v2/process.hpp>

#include "kavo_core/budget.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/strand.hpp"
#include "kavo_core/text.hpp"
#include "kavo_exec/exec.hpp"
#include "kavo_exec/mcp.hpp"
#include "kavo_exec/spawn.hpp"

extern char** environ;

namespace kavo_exec {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
namespace text = kavo_core::text;
using kavo_core::Error;
using kavo_core::fail;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

using Fd = UniqueFd;
using Process = bp::basic_process<asio::any_io_executor>;
using Pipe = asio::posix::stream_descriptor;

struct Spawned {
    pid_t pid;
    Fd out;  // read end of the child's standard output
    Fd err;  // read end of the child's standard error
};

// Starts `program` with `args`: standard input inherited, standard output and error on pipes
// whose write ends close here, so the reads end when the child (and whatever inherited its
// outputs) is done.
std::expected<Spawned, int> spawn_child(const std::string& program, const std::vector<std::string>& args) {
    int o[2];
    if (::pipe2(o, O_CLOEXEC) != 0) return std::unexpected(errno);
    Fd out_r(o[0]), out_w(o[1]);
    int e[2];
    if (::pipe2(e, O_CLOEXEC) != 0) return std::unexpected(errno);
    Fd err_r(e[0]), err_w(e[1]);
    auto pid = spawn_program(program, args, environ, -1, out_w.get(), err_w.get());
    if (!pid) return std::unexpected(pid.error());
    return Spawned{*pid, std::move(out_r), std::move(err_r)};
}

// Kills a child that no process handle holds yet and waits for it (SIGKILL is not ignored).
void kill_and_reap_now(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// What the waits learn about one run. The three waits may run on different threads at once,
// so each writes only its own members; they are read once all have ended.
struct Watch {
    std::string out, err;
    boost::system::error_code out_error, err_error;  // failures reading the outputs
    boost::system::error_code wait_error;            // failure waiting for the exit
    bool reaped = false;                   // the exit status has been collected
    int status = 0;                        // the raw wait status, once reaped
    bool timed_out = false;
};

asio::awaitable<void> read_all(Pipe& pipe, std::string& into, boost::system::error_code& error) {
    std::array<char, 16384> buf;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        into.append(buf.data(), n);
        if (ec) {
            if (ec != asio::error::eof) error = ec;
            co_return;
        }
    }
}

asio::awaitable<void> wait_exit(Process& proc, Watch& w) {
    auto [ec, code] = co_await proc.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)code;  // the portable code hides a signal death; the raw status tells it apart
    if (ec) {
        w.wait_error = ec;
    } else {
        w.reaped = true;
        w.status = proc.native_exit_code();
    }
}

asio::awaitable<void> watch_all(Pipe& out, Pipe& err, Process& proc, Watch& w) {
    using namespace asio::experimental::awaitable_operators;
    co_await (read_all(out, w.out, w.out_error) && read_all(err, w.err, w.err_error) && wait_exit(proc, w));
}

asio::awaitable<void> time_limit(asio::steady_timer& timer, Watch& w) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) w.timed_out = true;
}

// Waits for a killed child in the background, so that it leaves no zombie behind; its process
// handle keeps its unit of the budget until then.
asio::awaitable<void> reap(Process proc, kavo_core::Budget::Permit handle) {
    co_await proc.async_wait(asio::as_tuple(asio::use_awaitable));
    proc.detach();
    handle.reset();
}

// The time limit as a timer duration; nullopt when it is too large for the clock to
// represent, which means no limit.
std::optional<milliseconds> representable_limit(std::uint64_t timeout_ms) {
    const auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - steady_clock::now()).count();
    if (room <= 0 || timeout_ms >= static_cast<std::uint64_t>(room)) return std::nullopt;
    return milliseconds(static_cast<milliseconds::rep>(timeout_ms));
}

std::string fail_outcome(int code, std::string_view what) {
    return "fail(" + std::to_string(code) + "): " + std::string(what);
}

std::string start_failure(int err) { return fail_outcome(-1, "起进程失败: " + kavo_core::os_error_text(err)); }

std::string start_failure(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return start_failure(ec.value());
    return fail_outcome(-1, "起进程失败: " + ec.message());
}

// Output as the owner reads it: invalid UTF-8 shown as U+FFFD, white space off both ends.
std::string shown(std::string_view bytes) {
    const std::string decoded = text::lossy_utf8(bytes);
    return std::string(text::trim(decoded));
}

struct RunResult {
    bool ok = false;      // the child exited with code 0
    std::string outcome;  // "ok: …" or "fail(…): …"
};

asio::awaitable<RunResult> run_child(const CommandSpec& spec, const std::vector<std::string>& args) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // A run's descriptors are the budget's, and it waits its turn for them: both ends of its
    // two pipes while it starts, then the read ends and its process handle while it runs. It
    // takes the units kept for starts, never waits behind calls, and waits no longer than its
    // own time limit.
    kavo_core::Budget::Need need;
    need.what = "命令 " + spec.name + " 启动";
    need.starts_child = true;
    if (const auto limit = representable_limit(spec.timeout_ms)) need.deadline = kavo_core::deadline_after(*limit);
    auto taken = co_await kavo_core::descriptor_budget().take_for(kRunStartDescriptors, std::move(need));
    if (!taken) co_return RunResult{false, fail_outcome(-1, "起进程失败: " + taken.error().top())};
    auto descriptors = std::move(*taken);
    auto spawned = spawn_child(spec.program.empty() ? spec.executable : spec.program, args);
    if (!spawned) co_return RunResult{false, start_failure(spawned.error())};
    descriptors.give_back(kRunStartDescriptors - kRunDescriptors);  // the write ends are closed
    const pid_t pid = spawned->pid;

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int err = errno;
        kill_and_reap_now(pid);
        co_return RunResult{false, start_failure(err)};
    }
    Fd pidfd_guard(pidfd);
    std::optional<Process> proc;
    std::optional<Pipe> out, err;
    try {
        // From here on the process handle owns the child: dropping it unreaped kills it.
        proc.emplace(ex, pid, pidfd);
        pidfd_guard.release();
        out.emplace(ex, spawned->out.get());
        spawned->out.release();
        err.emplace(ex, spawned->err.get());
        spawned->err.release();
    } catch (const boost::system::system_error& e) {
        if (proc) proc->detach();
        kill_and_reap_now(pid);
        co_return RunResult{false, start_failure(e.code())};
    }

    Watch w;
    const auto limit = representable_limit(spec.timeout_ms);
    if (limit && *limit == milliseconds::zero()) {
        w.timed_out = true;
    } else if (limit) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(ex, *limit);
        co_await (watch_all(*out, *err, *proc, w) || time_limit(timer, w));
    } else {
        co_await watch_all(*out, *err, *proc, w);
    }

    const boost::system::error_code failure = w.wait_error ? w.wait_error : w.out_error ? w.out_error : w.err_error;
    if (w.timed_out || failure) {
        if (w.reaped) {
            proc->detach();
        } else {
            boost::system::error_code ignored;
            proc->terminate(ignored);
            asio::co_spawn(ex, reap(std::move(*proc), descriptors.split(1)), asio::detached);
        }
        if (w.timed_out) co_return RunResult{false, fail_outcome(-1, "超时已杀进程")};
        co_return RunResult{false, start_failure(failure)};
    }
    proc->detach();  // reaped: the id may already name another process
    if (WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) co_return RunResult{true, "ok: " + shown(w.out)};
    const int code = WIFEXITED(w.status) ? WEXITSTATUS(w.status) : -1;
    co_return RunResult{false, fail_outcome(code, shown(w.err))};
}

// Runs a registered program and words its outcome; never throws. The waits of one run and
// its time limit share a strand: the limit cancels the reads and the exit wait, and a
// cancellation must not meet an operation that another thread is starting.
asio::awaitable<RunResult> run_program(const CommandSpec& spec, const std::vector<std::string>& args) {
    try {
        auto strand = kavo_core::net::new_strand(co_await asio::this_coro::executor);
        co_return co_await asio::co_spawn(strand, run_child(spec, args), asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return RunResult{false, fail_outcome(-1, std::string("起进程失败: ") + e.what())};
    }
}

// ---------------------------------------------------------------------------------------
// The MCP pool step

struct PoolStep {
    bool timed_out = false;
    Result<std::string> text;
};

// The pool step as a value: an exception (the runtime failing) becomes an error.
Task<std::string> guarded_call(Hub* pool, std::string_view name, std::string_view tool, kavo_core::json::Json args) {
    try {
        co_return co_await Hub::call(pool, name, tool, std::move(args));
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}

asio::awaitable<void> expiry(asio::steady_timer& timer) {
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The pool step under its limit, started on a strand of its own (see run_program). When the
// limit ends first the step is dropped where it stands.
asio::awaitable<PoolStep> limited_call(Hub* pool, std::string_view name, std::string_view tool,
                                       kavo_core::json::Json args, std::uint64_t timeout_ms) {
    const auto limit = representable_limit(timeout_ms);
    if (!limit) co_return PoolStep{false, co_await guarded_call(pool, name, tool, std::move(args))};
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    auto raced = co_await (guarded_call(pool, name, tool, std::move(args)) || expiry(timer));
    if (raced.index() == 0) co_return PoolStep{false, std::move(std::get<0>(raced))};
    co_return PoolStep{true, fail("超时已弃")};
}

// A proposal's arguments: text that is not JSON counts as none (null), but JSON nested deeper
// or holding more values than the reader takes is refused; taken for none, it would let a
// command that allows no arguments run as if it had been given none. A key given twice is
// refused too: the reader keeps the last value, while the audit line's first 80 characters,
// and an owner reading the text, can show the first.
Result<kavo_core::json::Json> proposal_args(std::string_view args_json) {
    namespace json = kavo_core::json;
    std::optional<std::string> key;
    if (auto v = json::parse_noting_repeats(args_json, key)) {
        if (key) return fail("参数含重复键: " + std::string(text::cut_chars(*key, 64)));
        return std::move(*v);
    }
    if (const auto o = json::outline(args_json, {}); o.valid) {
        if (o.values > json::kMaxValues) return fail("参数值超过 " + std::to_string(json::kMaxValues) + " 个");
        return fail("参数嵌套过深");
    }
    return json::Json();
}

// "ok: " and the first 2000 characters of a tool's text.
std::string ok_outcome(std::string_view tool_text) {
    constexpr std::size_t kShown = 2000;
    if (text::is_valid_utf8(tool_text)) return "ok: " + std::string(text::cut_chars(tool_text, kShown));
    const std::string cleaned = text::lossy_utf8(tool_text);
    return "ok: " + std::string(text::cut_chars(cleaned, kShown));
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::vector<ListedCommand> Exec::list() const {
    std::vector<ListedCommand> out;
    out.reserve(registry.size());
    for (const auto& [key, spec] : registry.entries()) out.push_back({spec.name, spec.level, spec.description});
    return out;
}

Task<void> Exec::clear_to_run(const std::string& name, const std::string& level, const std::string& params,
                              const std::string& shown, steady_clock::time_point start) {
    const Verdict v = judge(name, level);
    if (v.kind == Verdict::Deny) {
        audit(name, params, "deny:" + v.reason, start);
        co_return fail("拒绝: " + v.reason);
    }
    if (v.kind == Verdict::Ask) {
        auto approved = co_await ask_approval(v.reason, approval_wait(level), shown);
        if (!approved) co_return fail(std::move(approved.error()));
        after_approval(name, *approved);
        if (!*approved) {
            audit(name, params, "approval_denied", start);
            co_return fail("审批未通过: " + v.reason);
        }
    }
    co_return Result<void>{};
}

Task<std::string> Exec::dispatch(std::string name, std::string args_json) {
    // Made first, so it ends last: after the arguments and the MCP answer are gone.
    const kavo_core::json::Settle settle;
    const auto start = steady_clock::now();
    const CommandSpec* spec = registry.get(name);
    if (!spec) {
        // A registered command wins over a server of the same name; a server is found only
        // by its exact (lower-case) name.
        if (co_await is_mcp(name)) co_return co_await dispatch_mcp(name, args_json, start);
        audit(name, args_json, "unregistered", start);
        co_return fail("未注册指令: " + name);
    }

    auto args = proposal_args(args_json);
    if (!args) {
        audit(spec->name, args_json, "invalid:" + args.error().top(), start);
        co_return fail(std::move(args.error()));
    }
    auto argv = validate_and_build(*spec, *args);
    // The arguments are in the list now: the tree need not wait for the owner with it.
    args = kavo_core::json::Json();
    if (!argv) {
        audit(spec->name, args_json, "invalid:" + argv.error().top(), start);
        co_return fail(std::move(argv.error()));
    }

    if (auto cleared = co_await clear_to_run(spec->name, spec->level, args_json, shown_command(spec->executable, *argv), start);
        !cleared)
        co_return fail(std::move(cleared.error()));

    RunResult run = co_await run_program(*spec, *argv);
    audit(spec->name, args_json, run.outcome, start);
    if (run.ok) co_return std::move(run.outcome);
    co_return fail(std::move(run.outcome));
}

asio::awaitable<bool> Exec::is_mcp(const std::string& name) {
    auto guard = co_await mcp_lock.lock();
    co_return mcp && mcp->find(name) != nullptr;
}

Task<std::string> Exec::dispatch_mcp(const std::string& name, const std::string& args_json,
                                     steady_clock::time_point start) {
    using kavo_core::json::Json;
    auto parsed = proposal_args(args_json);
    if (!parsed) {
        audit(name, args_json, "invalid:" + parsed.error().top(), start);
        co_return fail(std::move(parsed.error()));
    }
    const Json& v = *parsed;
    const Json* tool_member = kavo_core::json::member(v, "tool");
    if (!tool_member || !tool_member->is_string() || tool_member->get_ref<const std::string&>().empty()) {
        audit(name, args_json, "invalid:缺 tool 字段", start);
        co_return fail("MCP 调用缺 tool 字段");
    }
    const std::string tool = tool_member->get<std::string>();
    // Taken out of the tree rather than copied: it may be as long as the model made it.
    Json args = Json::object();
    if (parsed->is_object())
        if (auto it = parsed->find("args"); it != parsed->end()) args = std::move(*it);

    // The lock only for the lookup: judging and the owner's approval must not hold up the pool.
    std::optional<std::pair<std::string, std::uint64_t>> found;  // level, time limit
    {
        auto guard = co_await mcp_lock.lock();
        if (mcp)
            if (const Server* s = mcp->find(name)) found.emplace(s->spec().level, s->spec().timeout_ms);
    }
    if (!found) {
        audit(name, args_json, "unregistered", start);
        co_return fail("未注册 MCP 服务: " + name);
    }
    const auto& [level, timeout_ms] = *found;

    const std::string shown = shown_mcp_call(name, tool, kavo_core::json::dump(args));
    if (auto cleared = co_await clear_to_run(name, level, args_json, shown, start); !cleared)
        co_return fail(std::move(cleared.error()));

    PoolStep step;
    {
        // Held across the whole step and its limit: all MCP traffic is serialised.
        auto guard = co_await mcp_lock.lock();
        auto strand = kavo_core::net::new_strand(co_await asio::this_coro::executor);
        step = co_await asio::co_spawn(strand, limited_call(mcp.get(), name, tool, std::move(args), timeout_ms),
                                       asio::use_awaitable);
    }
    std::string outcome;
    if (step.timed_out) outcome = "fail: 超时已弃";
    else if (!step.text) outcome = "fail: " + step.text.error().top();
    else outcome = ok_outcome(*step.text);

    audit(name, args_json, outcome, start);
    if (outcome.starts_with("ok:")) co_return std::move(outcome);
    co_return fail(std::move(outcome));
}

}  // namespace kavo_exec
