#include "kavo_exec/mcp.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <expected>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>

#include "kavo_core/bell.hpp"
#include "kavo_core/budget.hpp"
#include "kavo_core/fs.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/runtime.hpp"
#include "kavo_core/text.hpp"
#include "kavo_exec/exec.hpp"
#include "kavo_exec/mcp_wire.hpp"
#include "kavo_exec/reaper.hpp"
#include "kavo_exec/spawn.hpp"

extern char** environ;

namespace kavo_exec {

namespace asio = boost::asio;
namespace json = kavo_core::json;
namespace log = kavo_core::log;
using kavo_core::Error;
using kavo_core::fail;
using kavo_core::Result;

namespace {

constexpr const char* kMcpTarget = "kavo_exec::mcp";
constexpr std::size_t kReadChunk = 8192;

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return kavo_core::os_error_text(ec.value());
    return ec.message();
}

// Where the bells of "file:" reads live: a context that is never run and never destroyed,
// so a read that ends after its runtime has gone still has something to ring on. (A bell's
// home only counts waiting work; the waiter's own executor resumes it.)
asio::io_context& bell_home() {
    static auto* home = new asio::io_context(1);
    return *home;
}

// Runs `op` under a limit of `ms` milliseconds; nullopt when the limit ends first, and `op`
// is then dropped where it stands. A limit whose end the clock cannot represent is none.
// Runs on the caller's executor, which must be a strand (or a context run by one thread):
// the limit's cancellation must never meet an operation that another thread is starting.
// Spawning onto a strand of its own here instead is no cure: with this Boost version, a
// caller's own limit that cancels such a spawned wait can fire into a freed handler.
template <class T>
asio::awaitable<std::optional<T>> within(std::uint64_t ms, asio::awaitable<T> op) {
    using clock = std::chrono::steady_clock;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - clock::now());
    if (room.count() < 0 || ms >= static_cast<std::uint64_t>(room.count())) co_return co_await std::move(op);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// Where a program without a slash is found, as execvp would: along the child's PATH.
std::optional<std::string> search_path(const std::string& program, const std::map<std::string, std::string>& env) {
    std::string path;
    if (auto it = env.find("PATH"); it != env.end()) path = it->second;
    else if (const char* p = ::getenv("PATH")) path = p;
    else path = "/bin:/usr/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// The recorded child: its process id, the two pipes and the reader of its output.
struct Server::Child {
    Child(const asio::any_io_executor& ex) : in(ex), out(ex) {}
    int pid = -1;
    asio::writable_pipe in;
    asio::readable_pipe out;
    LineReader lines;
    bool handshaken = false;

    // The next line without its line end: nullopt at the end of the stream.
    asio::awaitable<Result<std::optional<std::string>>> read_line() {
        char chunk[kReadChunk];
        for (;;) {
            if (auto line = lines.next()) co_return std::move(*line);
            boost::system::error_code ec;
            const std::size_t n =
                co_await out.async_read_some(asio::buffer(chunk, sizeof chunk), asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::eof) lines.end();
            else if (ec) co_return fail(error_text(ec));
            else lines.put(std::string_view(chunk, n));
        }
    }
};

Server::Server(ServerSpec spec) : spec_(std::move(spec)) {}
Server::~Server() { release_child(); }
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&& o) noexcept {
    if (this != &o) {
        release_child();
        spec_ = std::move(o.spec_);
        child_ = std::move(o.child_);
        tool_cache_ = std::move(o.tool_cache_);
        next_id_ = o.next_id_;
        end_grace_ = o.end_grace_;
        env_reads_ = std::move(o.env_reads_);
    }
    return *this;
}

std::optional<int> Server::child_pid() const {
    if (!child_) return std::nullopt;
    return child_->pid;
}

bool Server::handshaken() const { return child_ && child_->handshaken; }

void Server::release_child() {
    if (!child_) return;
    const int pid = child_->pid;
    child_.reset();  // closes both pipes; the child sees the end of its input
    end_released_child(pid, end_grace_);
}

Task<void> Server::ensure() {
    try {
        if (child_ && child_->handshaken) {
            int status = 0;
            const pid_t r = ::waitpid(child_->pid, &status, WNOHANG);
            // Still running, or the question itself failed: the server counts as running.
            if (r != child_->pid) co_return Result<void>{};
            child_.reset();  // already reaped by the question above
            tool_cache_.clear();
            log::warn(kMcpTarget, "MCP 进程已退出, 下次调用重开", {{"server", spec_.name}});
        } else if (child_) {
            // A handshake that failed or was cut off: start afresh. The old child is ended in
            // the background, so a server that hangs leaves one child, not one per call.
            release_child();
        }
        if (auto r = co_await start(); !r) co_return r;
        auto tools = co_await within(spec_.timeout_ms, handshake());
        if (!tools) co_return fail("MCP " + spec_.name + " 握手超时(" + std::to_string(spec_.timeout_ms) + "ms)");
        if (!*tools) co_return std::unexpected(tools->error());
        // Recorded only here, after the limit has been decided, so a handshake cut off by
        // the limit never counts as completed.
        tool_cache_ = tool_table(**tools);
        if (const std::size_t listed = tools_listed(**tools); listed > tool_cache_.size())
            log::warn(kMcpTarget, "MCP 服务器工具过多, 超出部分已舍弃",
                      {{"server", spec_.name}, {"n", listed - tool_cache_.size()}, {"kept", tool_cache_.size()}});
        child_->handshaken = true;
        // A tool list can be megabytes of JSON, read into many small blocks and dropped here.
        **tools = Json();
        kavo_core::runtime::release_free_memory();
        log::info(kMcpTarget, "MCP 服务器握手完成, 工具表已缓存", {{"server", spec_.name}, {"n", tool_cache_.size()}});
        co_return Result<void>{};
    } catch (const std::exception& e) {
        // Only a cancelled wait gets here; whoever cancelled has stopped listening.
        co_return fail("MCP " + spec_.name + " 读失败: " + e.what());
    }
}

// The three handshake messages; the limit around them is set by `ensure`.
Task<Json> Server::handshake() {
    Json init = Json::object();
    init["capabilities"] = Json::object();
    init["clientInfo"] = Json::object();
    init["clientInfo"]["name"] = "kavo";
    init["clientInfo"]["version"] = "0.1";
    init["protocolVersion"] = "2024-11-05";
    if (auto r = co_await rpc("initialize", std::move(init)); !r) co_return std::unexpected(r.error());
    if (auto r = co_await notify("notifications/initialized", Json::object()); !r) co_return std::unexpected(r.error());
    co_return co_await rpc("tools/list", Json::object());
}

Task<void> Server::start() {
    const std::string& name = spec_.name;
    if (spec_.command.size() >= 2 && spec_.command.compare(0, 2, "sh") == 0) co_return fail("禁止经 shell: " + name);
    struct stat st {};
    if (has_nul(spec_.command) || ::stat(spec_.command.c_str(), &st) != 0)
        co_return fail("MCP " + name + " 可执行文件不存在: " + spec_.command);
    auto env = co_await resolved_env();
    if (!env) co_return std::unexpected(env.error());

    auto start_failed = [&name](const std::string& why) { return fail("起 MCP " + name + " 失败: " + why); };
    // The system's own texts would truncate these at the NUL byte and run something else.
    bool nul = false;
    for (const auto& a : spec_.args) nul = nul || has_nul(a);
    for (const auto& [k, v] : *env) nul = nul || has_nul(k) || has_nul(v);
    if (nul) co_return start_failed("nul byte found in provided data");

    std::string program = spec_.command;
    if (program.find('/') == std::string::npos) {
        auto found = search_path(program, *env);
        if (!found) co_return start_failed(kavo_core::os_error_text(ENOENT));
        program = std::move(*found);
    }

    // The daemon's environment, with the server's variables replacing inherited ones.
    std::vector<std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (env->contains(std::string(kv.substr(0, eq)))) continue;
        vars.emplace_back(kv);
    }
    for (const auto& [k, v] : *env) vars.push_back(k + "=" + v);
    std::vector<const char*> envp;
    for (const auto& v : vars) envp.push_back(v.c_str());
    envp.push_back(nullptr);

    auto child = std::make_unique<Child>(co_await asio::this_coro::executor);
    // The server's own two ends are held for it for good; the two that close once it runs are
    // the descriptor budget's while it starts.
    // A start takes the units kept for starts, within the server's own time limit.
    kavo_core::Budget::Need need;
    need.what = "MCP " + name + " 启动";
    need.starts_child = true;
    need.deadline = kavo_core::deadline_after(std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(spec_.timeout_ms, INT64_MAX))));
    auto starting = co_await kavo_core::descriptor_budget().take_for(kMcpStartDescriptors, std::move(need));
    if (!starting) co_return start_failed(starting.error().top());
    int in_fds[2], out_fds[2];
    if (::pipe2(in_fds, O_CLOEXEC) != 0) co_return start_failed(kavo_core::os_error_text(errno));
    UniqueFd in_r(in_fds[0]), in_w(in_fds[1]);
    if (::pipe2(out_fds, O_CLOEXEC) != 0) co_return start_failed(kavo_core::os_error_text(errno));
    UniqueFd out_r(out_fds[0]), out_w(out_fds[1]);
    // Standard error goes to /dev/null; a failed exec is reported here, its child reaped.
    auto pid = spawn_program(program, spec_.args, const_cast<char* const*>(envp.data()), in_r.get(), out_w.get(), -1);
    if (!pid) co_return start_failed(kavo_core::os_error_text(pid.error()));
    child->pid = *pid;
    boost::system::error_code ec;
    child->in.assign(in_w.get(), ec);
    if (!ec) in_w.release();
    if (!ec) child->out.assign(out_r.get(), ec);
    if (!ec) out_r.release();
    if (ec) {
        // The child runs but cannot be talked to: close its input and end it like any other.
        child.reset();
        { UniqueFd closing_in(in_w.release()), closing_out(out_r.release()); }
        end_released_child(*pid, end_grace_);
        co_return start_failed(error_text(ec));
    }
    child_ = std::move(child);
    co_return Result<void>{};
}

// One "file:" read on a thread of its own, never on the runtime's workers: a read that
// blocks for good (a FIFO without a writer, a hung mount) holds only its own thread, never
// another read. The waiting side may stop waiting (a time limit around the start gave up):
// the read then goes on unseen, and the server keeps it so that its next start waits for that
// same read rather than leave one more thread stuck beside it.
struct Server::EnvRead {
    EnvRead() : bell(bell_home().get_executor()) {}
    std::mutex mu;
    std::optional<Result<std::string>> result;  // under mu
    kavo_core::Bell bell;

    bool finished() {
        std::lock_guard lk(mu);
        return result.has_value();
    }
};

namespace {

// Starts reading `path` on a thread of its own; null when no thread could be started.
std::shared_ptr<Server::EnvRead> start_env_read(std::string path) {
    auto pending = std::make_shared<Server::EnvRead>();
    // Made here, so that the thread has its failure in hand even when memory runs out there.
    Result<std::string> failed = fail("background task failed");
    auto thread = kavo_core::runtime::start_thread([pending, path = std::move(path), failed = std::move(failed)]() mutable {
        Result<std::string> content = std::move(failed);
        try {
            content = kavo_core::fs::read_text(path);
        } catch (const std::exception&) {
        }
        {
            std::lock_guard lk(pending->mu);
            pending->result = std::move(content);
        }
        pending->bell.ring();
    });
    if (!thread) return nullptr;
    thread->detach();
    return pending;
}

// Waits for a read and gives the file's trimmed text.
asio::awaitable<Result<std::string>> finish_env_read(std::shared_ptr<Server::EnvRead> pending) {
    // Throws when the caller's time limit cancels the wait; the read goes on without us. A
    // read that ended while nobody waited has its result already: no ring is waited for then.
    if (!pending->finished())
        if (const auto ec = co_await pending->bell.wait()) throw boost::system::system_error(ec);
    Result<std::string> content = fail("background task failed");
    {
        std::lock_guard lk(pending->mu);
        if (pending->result) content = std::move(*pending->result);
    }
    if (!content) co_return content;
    co_return std::string(kavo_core::text::trim(*content));
}

}  // namespace

Task<std::map<std::string, std::string>> Server::resolved_env() {
    std::map<std::string, std::string> out;
    std::optional<Error> failed;
    // The reads share the server's time limit: one that never ends (a FIFO nobody writes, a
    // hung mount) would otherwise hold the warm-up, and the pool's lock with it, for good.
    const auto begun = std::chrono::steady_clock::now();
    for (auto it = spec_.env.begin(); it != spec_.env.end() && !failed; ++it) {
        const std::string& value = it->second;
        if (value.size() < 5 || value.compare(0, 5, "file:") != 0) {
            out.emplace(it->first, value);
            continue;
        }
        const std::string path = value.substr(5);
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
        const auto spent_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, spent.count()));
        const std::uint64_t left = spec_.timeout_ms > spent_ms ? spec_.timeout_ms - spent_ms : 0;
        // A dispatch runs its own limit of the same length, started earlier, around this start;
        // the grace makes that limit the one that ends a call even on a busy machine, so the
        // owner sees the call's time-out and not a secret read's.
        constexpr std::uint64_t grace_ms = 1000;
        const std::uint64_t limit = left > UINT64_MAX - grace_ms ? UINT64_MAX : left + grace_ms;
        // A read that an earlier start gave up on and that still has not ended is waited for
        // again; one that has ended since is stale, and the file is read anew.
        auto& pending = env_reads_[path];
        if (pending && pending->finished()) pending.reset();
        if (!pending) pending = start_env_read(path);
        if (!pending) {
            env_reads_.erase(path);
            failed = Error("MCP " + spec_.name + " 读密钥失败 " + path + ": background task failed");
            break;
        }
        auto content = co_await within(limit, finish_env_read(pending));
        if (!content) {
            failed = Error("MCP " + spec_.name + " 读密钥失败 " + path + ": 读取超时(" + std::to_string(spec_.timeout_ms) + "ms)");
            break;
        }
        env_reads_.erase(path);
        // The file's content is a secret: it goes into the child's environment and nowhere else.
        if (*content) out.emplace(it->first, std::move(**content));
        else failed = Error("MCP " + spec_.name + " 读密钥失败 " + path + ": " + content->error().top());
    }
    if (failed) co_return fail(std::move(*failed));
    co_return out;
}

Task<void> Server::write(const Json& message) {
    if (!child_) co_return fail("MCP 未启动");
    const std::string line = json::dump(message) + "\n";
    boost::system::error_code ec;
    std::size_t n = 0;
    try {
        // Retries partial writes until every byte is in the pipe; nothing is kept back here.
        n = co_await asio::async_write(child_->in, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    }
    if (ec) co_return fail("MCP " + spec_.name + " 写失败: " + error_text(ec));
    if (n != line.size()) co_return fail("MCP " + spec_.name + " 写失败: " + kavo_core::os_error_text(EIO));
    co_return Result<void>{};
}

Task<void> Server::notify(std::string_view method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    message["params"] = std::move(params);
    co_return co_await write(message);
}

Task<Json> Server::rpc(std::string_view method, Json params) {
    // An id once taken is never used again, whatever becomes of its request.
    const std::uint64_t id = ++next_id_;
    Json request = Json::object();
    request["id"] = id;
    request["jsonrpc"] = "2.0";
    request["method"] = std::string(method);
    request["params"] = std::move(params);
    if (auto w = co_await write(request); !w) co_return std::unexpected(w.error());
    for (;;) {
        if (!child_) co_return fail("MCP 未启动");
        Result<std::optional<std::string>> line = fail("");
        try {
            line = co_await child_->read_line();
        } catch (const boost::system::system_error& e) {
            line = fail(error_text(e.code()));
        }
        if (!line) co_return fail("MCP " + spec_.name + " 读失败: " + line.error().top());
        if (!*line) co_return fail("MCP " + spec_.name + " 进程已退出");
        if (auto answer = answer_to(**line, id, spec_.name)) co_return std::move(*answer);
    }
}

Task<std::vector<ToolEntry>> Server::tool_menu() {
    if (auto r = co_await ensure(); !r) co_return std::unexpected(r.error());
    co_return filter_tools(tool_cache_, spec_.tools);
}

Task<std::string> Server::call(std::string_view tool, Json args) {
    if (auto r = co_await ensure(); !r) co_return std::unexpected(r.error());
    const std::string tool_name(tool);
    if (!spec_.tools.empty() && std::find(spec_.tools.begin(), spec_.tools.end(), tool_name) == spec_.tools.end())
        co_return fail("MCP " + spec_.name + " 工具 " + tool_name + " 不在白名单");
    Json params = Json::object();
    params["arguments"] = std::move(args);
    params["name"] = tool_name;
    auto result = co_await rpc("tools/call", std::move(params));
    if (!result) co_return std::unexpected(result.error());
    co_return call_text(*result, spec_.name, tool_name);
}

Result<Hub> Hub::load(const std::filesystem::path& path) {
    Hub hub;
    auto text = kavo_core::fs::read_text(path);
    if (!text) return hub;  // an unreadable file means no servers, without a word
    auto specs = parse_mcp_file(*text);
    if (!specs) return std::unexpected(specs.error());
    for (auto& spec : *specs) {
        std::string key = kavo_core::text::ascii_lower(spec.name);
        if (hub.servers.contains(key)) return fail("MCP 服务名重复: " + spec.name);
        spec.name = key;
        hub.servers.emplace(std::move(key), Server(std::move(spec)));
    }
    log::info(kMcpTarget, "MCP 池装载(懒启动)", {{"n", hub.servers.size()}});
    return hub;
}

Server* Hub::find(std::string_view name) {
    auto it = servers.find(std::string(name));
    return it == servers.end() ? nullptr : &it->second;
}

std::vector<McpMenuEntry> Hub::menu_cached() const {
    std::vector<McpMenuEntry> out;
    out.reserve(servers.size());
    for (const auto& [key, server] : servers) out.push_back({server.spec().name, server.spec().level, server.tool_cache()});
    return out;
}

asio::awaitable<void> Hub::warm() {
    std::vector<std::string> names;
    names.reserve(servers.size());
    for (const auto& [key, server] : servers) names.push_back(key);
    for (const auto& name : names) {
        Server* s = find(name);
        if (!s) continue;
        auto menu = co_await s->tool_menu();
        if (menu) log::info(kMcpTarget, "MCP 预热完成", {{"server", name}, {"n", menu->size()}});
        else log::warn(kMcpTarget, "MCP 预热失败(调用时会重试)", {{"server", name}, {"error", menu.error().chain()}});
    }
}

Task<std::string> Hub::call(Hub* pool, std::string_view name, std::string_view tool, Json args) {
    if (!pool) co_return fail("MCP 池已卸载");
    Server* s = pool->find(name);
    if (!s) co_return fail("未注册 MCP 服务: " + std::string(name));
    co_return co_await s->call(tool, std::move(args));
}

}  // namespace kavo_exec
