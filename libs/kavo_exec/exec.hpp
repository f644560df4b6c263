#pragma once
// The execution layer: the one object through which the daemon runs commands (registered
// programs and MCP tools). It holds the command registry, the owner's permission rules,
// the audit chain head, the approvals in flight, the set of commands the owner approved,
// the denial breaker, the approval callback and the MCP pool slot. It is built once at
// start, held in a std::shared_ptr and shared with every task; coroutines of it must be
// run on an Exec kept alive by such a share.
//
// Locks: `audit_lock`, `pending_lock`, `approved_lock` and `breaker_lock` are plain locks,
// each held for one short step, never two at once and never across a wait. `mcp_lock` is
// the one asynchronous (FIFO) lock; it may be held across waits on MCP children.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/async_mutex.hpp"
#include "kavo_core/error.hpp"
#include "kavo_core/traits.hpp"
#include "kavo_exec/audit.hpp"
#include "kavo_exec/perm_rules.hpp"
#include "kavo_exec/registry.hpp"

namespace kavo_exec {

using audit::Audit;
using kavo_core::Result;
using registry::CommandSpec;
using registry::Registry;

// The MCP server pool and one line of its menu ("kavo_exec/mcp.hpp").
class Hub;
struct McpMenuEntry;

// The notice handed to the approval callback; not the bus event of the same name.
struct Approval {
    std::string id;      // "APPR-<Unix milliseconds>"
    std::string reason;  // the judging reason, or "审批超时自动取消"
    std::string kind;    // "new" or "timeout"
    // For "new", what the owner approves, as it will run (see `shown_command`,
    // `shown_mcp_call`); empty for "timeout".
    std::string command;
};

// The descriptors a registered command's run takes from the process's descriptor budget
// (`kavo_core::descriptor_budget`), waiting its turn for them: both ends of its two output
// pipes while it starts, then their read ends and its process handle until it is reaped.
inline constexpr std::uint64_t kRunStartDescriptors = 4;
inline constexpr std::uint64_t kRunDescriptors = 3;
// What an MCP server's start takes from the budget: the two pipe ends that close once it runs
// (its own two ends are held for it for good).
inline constexpr std::uint64_t kMcpStartDescriptors = 2;

// A text the owner reads to approve a run that is longer than this many characters shows
// its first and its last half of them, saying how many it leaves out between them.
// What would draw nothing or reorder what will run (controls, format and default-ignorable
// characters, line and paragraph separators, unassigned and private use characters, stray
// variation selectors and marks, and what a bidirectional display lays out right to left) is
// written as escapes
// (`kavo_core::text::escape_unseen` with `Unseen::all`).
inline constexpr std::size_t kShownCommandMax = 4000;

// "将执行: " with the program as configured and its arguments as built, as a JSON list.
std::string shown_command(std::string_view executable, const std::vector<std::string>& argv);
// "将调用 MCP " with the server, the tool name (as a JSON text) and the arguments as they will
// be sent (compact JSON).
std::string shown_mcp_call(std::string_view server, std::string_view tool, std::string_view args_json);

// The approval callback: takes a notice by value, returns nothing, must not block and may
// be called from any thread.
using ApprovalCallback = std::function<void(Approval)>;

// The permission decision on one command.
struct Verdict {
    enum Kind { Deny, Ask, Allow };
    Kind kind = Allow;
    std::string reason;  // empty for Allow

    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// Denials of approvals since start: consecutive ones (reset by an approval) and all of them.
struct Breaker {
    std::uint32_t consecutive_denials = 0;
    std::uint32_t total_denials = 0;
};

// How long an approval request waits for the owner. Tests shorten these.
struct ApprovalWaits {
    std::chrono::milliseconds action{std::chrono::seconds(60)};  // level "action"
    std::chrono::milliseconds other{std::chrono::seconds(120)};  // every other level
};

namespace detail {
struct ApprovalSlot;
}

// The sending end of one request's answer channel, kept in `Exec::pending`. Dropping it
// unsent ends the request as not approved.
class ApprovalSender {
public:
    ApprovalSender() = default;
    explicit ApprovalSender(std::shared_ptr<detail::ApprovalSlot> slot) : slot_(std::move(slot)) {}
    ApprovalSender(ApprovalSender&&) noexcept = default;
    ApprovalSender& operator=(ApprovalSender&& o) noexcept;
    ApprovalSender(const ApprovalSender&) = delete;
    ApprovalSender& operator=(const ApprovalSender&) = delete;
    ~ApprovalSender();

    // Delivers the answer. False when the request has already ended (its time ran out or
    // it was closed): the answer then has no effect.
    bool send(bool approved);
    bool holds(const std::shared_ptr<detail::ApprovalSlot>& slot) const { return slot_ == slot; }

private:
    void drop();
    std::shared_ptr<detail::ApprovalSlot> slot_;
};

// One registered command as listed for the model's prompt and the owner's command list.
struct ListedCommand {
    std::string name;
    std::string level;
    std::string description;

    friend bool operator==(const ListedCommand&, const ListedCommand&) = default;
};

class Exec : public kavo_core::traits::Executor {
public:
    // Opens the audit chain at `audit_path` and builds the layer with no approval in flight,
    // an empty approved set, the breaker at (0, 0) and no MCP pool. Cannot fail.
    static std::shared_ptr<Exec> create(Registry registry, PermRules perms, std::string_view audit_path,
                                        ApprovalCallback notify);
    Exec(Registry registry, PermRules perms, Audit audit, ApprovalCallback notify);
    Exec(const Exec&) = delete;
    Exec& operator=(const Exec&) = delete;

    const Registry registry;  // registered commands, read-only
    const PermRules perms;    // the owner's rules, read-only

    std::mutex audit_lock;
    Audit audit_log;  // the audit chain head; one whole append under `audit_lock`

    std::mutex pending_lock;
    std::map<std::string, ApprovalSender> pending;  // approvals in flight, by request id

    std::mutex approved_lock;
    std::set<std::string, std::less<>> approved;  // names the owner approved since start

    const ApprovalCallback notify;  // the approval callback (push_approval)

    std::mutex breaker_lock;
    Breaker breaker;

    // The MCP pool slot: empty until the pool is installed. Read or change `mcp` only while
    // holding `mcp_lock` (co_await mcp_lock.lock()); the guard may be held across the waits
    // of one whole MCP call, so all MCP traffic is serialised.
    kavo_core::AsyncMutex mcp_lock;
    std::shared_ptr<Hub> mcp;

    // Installs a loaded pool in `mcp` under `mcp_lock`; a pool installed before is released.
    kavo_core::Awaitable<void> with_mcp(Hub hub);
    // Under `mcp_lock`: every server with its level and whole cached tool table (the
    // whitelists do not filter it); nothing without a pool. Starts nothing.
    kavo_core::Awaitable<std::vector<McpMenuEntry>> mcp_menu();
    // The warm-up: holds `mcp_lock` while every server of the installed pool is started and
    // handshaken in turn, each outcome logged; does nothing without a pool. Never fails.
    kavo_core::Awaitable<void> warm_mcp();

    // Seams: approval waiting times and the wall clock that stamps request ids.
    ApprovalWaits waits;
    std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };

    // Decides Deny, Ask or Allow for a command name (a registered command's lower-cased name,
    // or an MCP server's name) and its level. Changes nothing.
    Verdict judge(std::string_view name, std::string_view level);

    // Feeds an ended approval back: an approval resets the consecutive denials and adds the
    // name to `approved`; anything else counts one more denial.
    void after_approval(std::string_view name, bool approved);

    // The waiting time for an approval of a command of this level.
    std::chrono::milliseconds approval_wait(std::string_view level) const;

    // Opens an approval request, announces it through `notify` (kind "new", with `command`,
    // what will run) and waits at most `wait` for the owner's answer: true when approved in
    // time. When the time runs out the owner is told once more (kind "timeout") and the result
    // is false. Fails only when the wall clock reads before 1970 (no notice is sent then).
    kavo_core::Awaitable<Result<bool>> ask_approval(std::string reason, std::chrono::milliseconds wait,
                                                    std::string command = {});

    // Delivers the owner's answer to the request `id` (white space around it ignored; empty
    // means the only request in flight). Errors: "当前没有在途审批单", "有 {} 单在批, 请指明单号",
    // "审批单 {} 不存在或已结束" (never issued, already answered, or already ended).
    Result<void> confirm_id(std::string_view id, bool approved);

    // Appends the audit line of one finished dispatch (actor "executor"), with the
    // milliseconds since `start`. A failed append is logged and otherwise ignored.
    void audit(std::string_view cmd, std::string_view params, std::string_view result,
               std::chrono::steady_clock::time_point start);

    // Runs one proposal: a registered command (looked up ASCII case-insensitively) or else a
    // tool of the MCP server of that exact name, after the argument check, the judgement and,
    // when asked for, the owner's approval. Writes exactly one audit line (none only when the
    // wall clock reads before 1970 as an approval opens). Gives "ok: …" as success; every
    // refusal and failure is an error whose message the owner is shown.
    kavo_core::traits::Task<std::string> dispatch(std::string name, std::string args_json) override;

    // The registered commands, in the registry's own order.
    std::vector<ListedCommand> list() const;

private:
    void call_notify(Approval a);
    // Judges `name` at `level` and asks the owner when the verdict says so. An error means
    // the dispatch ends with it: refusals are audited here; the clock error is not.
    // Under `mcp_lock`: is there a pool holding a server keyed exactly `name`.
    kavo_core::Awaitable<bool> is_mcp(const std::string& name);
    // The MCP branch of dispatch: one tool call of the server `name`.
    kavo_core::traits::Task<std::string> dispatch_mcp(const std::string& name, const std::string& args_json,
                                                      std::chrono::steady_clock::time_point start);
    // `shown` is what will run, as the owner is shown it when asked.
    kavo_core::traits::Task<void> clear_to_run(const std::string& name, const std::string& level,
                                               const std::string& params, const std::string& shown,
                                               std::chrono::steady_clock::time_point start);
};

// Starts the MCP warm-up as a detached task on `io`; the task holds its own share of the
// layer until it ends.
void spawn_mcp_warmup(std::shared_ptr<Exec> exec, boost::asio::io_context& io);

}  // namespace kavo_exec
