#pragma once
// The pool of MCP tool servers: local programs that the daemon starts as child processes on
// first need and talks to in JSON-RPC, one compact JSON text per line, over their standard
// input and output. Every operation on a Server runs while its caller holds the pool's one
// asynchronous lock (Exec's MCP slot), so a Server is never used by two tasks at once.
// Each runs on its caller's executor, which must be a strand (or a context run by one
// thread): the handshake's time limit cancels waits on the child's pipes, and that must
// never meet an operation that another thread is starting.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/error.hpp"
#include "kavo_core/json.hpp"
#include "kavo_exec/mcp_file.hpp"
#include "kavo_exec/mcp_tools.hpp"
#include "kavo_exec/reaper.hpp"

namespace kavo_exec {

template <class T>
using Task = kavo_core::Awaitable<kavo_core::Result<T>>;
using kavo_core::json::Json;

// One pool member: its entry, its child process (if one was started) and its cached tools.
class Server {
public:
    explicit Server(ServerSpec spec);
    // Releases the child as `ensure` releases one that it gives up on (see `set_end_grace`).
    ~Server();
    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const ServerSpec& spec() const { return spec_; }
    // The tools reported at the last completed handshake; empty after the child was found ended.
    const std::vector<ToolEntry>& tool_cache() const { return tool_cache_; }
    // The last request id used; never reset, not even for a new child.
    std::uint64_t next_id() const { return next_id_; }
    // The process id of the recorded child, if one is recorded.
    std::optional<int> child_pid() const;
    // True when the recorded child completed its handshake.
    bool handshaken() const;
    // How a child given up on is ended: its input is closed at once, then it is sent SIGTERM
    // and later SIGKILL, unless it has ended by itself; it is reaped either way. Tests shorten it.
    void set_end_grace(EndGrace grace) { end_grace_ = grace; }

    // Makes sure a child runs and has completed its handshake: restarts an ended child
    // (with a warning), abandons one whose handshake did not complete, refuses shell
    // commands and missing programs, starts the child and handshakes under `timeout_ms`.
    Task<void> ensure();
    // Sends one request and gives the `result` of the answer that carries its id.
    Task<Json> rpc(std::string_view method, Json params);
    // Sends one notification; waits for nothing.
    Task<void> notify(std::string_view method, Json params);
    // Writes one message as one compact JSON line to the child's standard input.
    Task<void> write(const Json& message);
    // The variables added to the daemon's environment for a start, "file:" values read.
    Task<std::map<std::string, std::string>> resolved_env();
    // `ensure`, then the tool table filtered by the server's whitelist.
    Task<std::vector<ToolEntry>> tool_menu();
    // `ensure`, the whitelist test, then "tools/call"; gives the answer's texts joined by "\n".
    Task<std::string> call(std::string_view tool, Json args);

    // A "file:" read running on a thread of its own.
    struct EnvRead;

private:
    struct Child;
    Task<void> start();
    Task<Json> handshake();
    void release_child();

    ServerSpec spec_;
    std::unique_ptr<Child> child_;
    std::vector<ToolEntry> tool_cache_;
    std::uint64_t next_id_ = 0;
    EndGrace end_grace_;
    // Reads given up on that may still be running, by path: waited for again, not repeated.
    std::map<std::string, std::shared_ptr<EnvRead>> env_reads_;
};

// One line of the MCP menu: a server, its level and its whole cached tool table.
struct McpMenuEntry {
    std::string server;
    std::string level;
    std::vector<ToolEntry> tools;

    friend bool operator==(const McpMenuEntry&, const McpMenuEntry&) = default;
};

// The pool: lower-cased server name to Server. Its order is the hash map's own.
class Hub {
public:
    std::unordered_map<std::string, Server> servers;

    // Reads the mcp file into a pool of servers that are not started. A file that cannot be
    // read gives an empty pool; a malformed file or two names equal after lower-casing fail.
    static kavo_core::Result<Hub> load(const std::filesystem::path& path);

    // The server whose key equals `name` exactly (keys are lower-case), or nullptr.
    Server* find(std::string_view name);

    // Every server with its level and whole tool table (not whitelist-filtered); starts nothing.
    std::vector<McpMenuEntry> menu_cached() const;

    // Starts and handshakes every server in turn, logging each outcome; never fails. Runs on
    // a strand, as every Server operation does.
    kavo_core::Awaitable<void> warm();

    // The pool step of a dispatch: finds the server named exactly `name` in `pool` (null:
    // no pool installed) and runs its `call`. A time limit around it must run on one strand
    // together with it: a server's pipes must not see a cancellation from another thread.
    static Task<std::string> call(Hub* pool, std::string_view name, std::string_view tool, Json args);
};

}  // namespace kavo_exec
