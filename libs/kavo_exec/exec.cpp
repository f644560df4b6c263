#include "kavo_exec/exec.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kavo_core/bell.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"

namespace kavo_exec {

namespace asio = boost::asio;
namespace text = kavo_core::text;
using kavo_core::fail;
using std::chrono::duration_cast;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {
constexpr const char* kTarget = "kavo_exec";
}  // namespace

namespace detail {

// One approval request's answer channel. The state decides the outcome; the bell only
// wakes the waiting side (rung by an answer, a drop or the end of the time).
struct ApprovalSlot {
    explicit ApprovalSlot(const asio::any_io_executor& ex) : bell(ex) {}

    enum class State { waiting, answered, dropped, ended };
    std::mutex mu;
    State state = State::waiting;  // under mu
    bool answer = false;           // under mu, once answered
    kavo_core::Bell bell;
};

}  // namespace detail

using detail::ApprovalSlot;

// ---------------------------------------------------------------------------------------
// ApprovalSender

ApprovalSender& ApprovalSender::operator=(ApprovalSender&& o) noexcept {
    if (this != &o) {
        drop();
        slot_ = std::move(o.slot_);
    }
    return *this;
}

ApprovalSender::~ApprovalSender() { drop(); }

void ApprovalSender::drop() {
    if (!slot_) return;
    bool rang = false;
    {
        std::lock_guard lk(slot_->mu);
        if (slot_->state == ApprovalSlot::State::waiting) {
            slot_->state = ApprovalSlot::State::dropped;
            rang = true;
        }
    }
    if (rang) slot_->bell.ring();
    slot_.reset();
}

bool ApprovalSender::send(bool approved) {
    if (!slot_) return false;
    {
        std::lock_guard lk(slot_->mu);
        if (slot_->state != ApprovalSlot::State::waiting) return false;
        slot_->state = ApprovalSlot::State::answered;
        slot_->answer = approved;
    }
    slot_->bell.ring();
    return true;
}

// ---------------------------------------------------------------------------------------
// Construction

std::shared_ptr<Exec> Exec::create(Registry registry, PermRules perms, std::string_view audit_path,
                                   ApprovalCallback notify) {
    return std::make_shared<Exec>(std::move(registry), std::move(perms), Audit::open(audit_path), std::move(notify));
}

Exec::Exec(Registry registry_, PermRules perms_, Audit audit_, ApprovalCallback notify_)
    : registry(std::move(registry_)),
      perms(std::move(perms_)),
      audit_log(std::move(audit_)),
      notify(std::move(notify_)) {}

// ---------------------------------------------------------------------------------------
// Judgement

Verdict Exec::judge(std::string_view name, std::string_view level) {
    const std::string key = command_key(name);
    const std::string n(name);
    if (list_matches(perms.deny, key)) return {Verdict::Deny, "命中黑名单: " + n};
    {
        std::lock_guard lk(breaker_lock);
        if (breaker.consecutive_denials > 2 || breaker.total_denials >= 20) return {Verdict::Ask, "熔断回退人工: " + n};
    }
    if (level == "read") {
        std::lock_guard lk(approved_lock);
        if (approved.contains(name)) return {Verdict::Allow, {}};
    }
    if (list_matches(perms.ask, key)) return {Verdict::Ask, "命中强制审批: " + n};
    if (list_matches(perms.allow, key)) return {Verdict::Allow, {}};
    if (level == "action") return {Verdict::Ask, "动作类需二次确认(60秒超时): " + n};
    if (level == "write") return {Verdict::Ask, "写类需确认: " + n};
    if (level == "read") return {Verdict::Allow, {}};
    return {Verdict::Deny, "未知级别 " + std::string(level) + ", 安全默认拒绝"};
}

void Exec::after_approval(std::string_view name, bool was_approved) {
    if (was_approved) {
        {
            std::lock_guard lk(breaker_lock);
            breaker.consecutive_denials = 0;
        }
        std::lock_guard lk(approved_lock);
        approved.emplace(name);
        return;
    }
    std::lock_guard lk(breaker_lock);
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    if (breaker.consecutive_denials < top) ++breaker.consecutive_denials;
    if (breaker.total_denials < top) ++breaker.total_denials;
}

// ---------------------------------------------------------------------------------------
// Approvals

namespace {

// What the owner reads to approve a run. Characters that draw nothing or reorder the line
// (a right-to-left override turns "txt.exe" into what reads as "exe.txt"; a line separator
// pushes the rest out of sight; U+034F in "x\u034fy" reads as "xy"; a Hebrew or Arabic letter
// turns ["\u05d0","10"] into what a bidirectional display draws as ["10","\u05d0"]) are
// written as escapes, so the owner sees every character the program will get, in its order.
// Past the bound the text keeps its beginning and its end, saying how much is left out between
// them: the last arguments are where a long text would hide what it does ("notes/" + "./" many
// times + "EVIL").
std::string bounded(std::string raw) {
    return text::escape_unseen_ends(text::valid_utf8(std::move(raw)), kShownCommandMax / 2,
                                    kShownCommandMax - kShownCommandMax / 2,
                                    [](std::size_t left_out) { return "…(已略去 " + std::to_string(left_out) + " 字符)…"; });
}

}  // namespace

std::string shown_command(std::string_view executable, const std::vector<std::string>& argv) {
    // The list's JSON text is written straight after the words: an argument may be as long as
    // the model made it, and a copy of the list would only be dumped and dropped.
    std::string raw = "将执行: " + std::string(executable) + " [";
    std::size_t size = raw.size() + 1;
    for (const auto& a : argv) size += a.size() + 3;
    raw.reserve(size);
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) raw += ',';
        kavo_core::json::append_dumped(raw, argv[i]);
    }
    raw += ']';
    return bounded(std::move(raw));
}

std::string shown_mcp_call(std::string_view server, std::string_view tool, std::string_view args_json) {
    const std::string tool_json = kavo_core::json::dump(kavo_core::json::Json(std::string(tool)));
    return bounded("将调用 MCP " + std::string(server) + " 的工具 " + tool_json + ", 参数 " + std::string(args_json));
}

milliseconds Exec::approval_wait(std::string_view level) const { return level == "action" ? waits.action : waits.other; }

void Exec::call_notify(Approval a) {
    if (!notify) return;
    try {
        notify(std::move(a));
    } catch (const std::exception& e) {
        kavo_core::log::warn(kTarget, "审批回调异常", {{"error", e.what()}});
    }
}

asio::awaitable<Result<bool>> Exec::ask_approval(std::string reason, milliseconds wait, std::string command) {
    const auto since = wall_clock().time_since_epoch();
    if (since < decltype(since)::zero()) co_return fail("系统时钟早于 1970-01-01");
    auto ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());

    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto slot = std::make_shared<ApprovalSlot>(ex);
    std::string id;
    {
        std::lock_guard lk(pending_lock);
        // Requests opened in the same millisecond must not share an id, or one answer would
        // end both: take the next free millisecond value.
        for (;; ++ms) {
            id = "APPR-" + std::to_string(ms);
            if (!pending.contains(id)) break;
        }
        pending.emplace(id, ApprovalSender(slot));
    }
    call_notify(Approval{id, reason, "new", std::move(command)});

    // A wait too long for the clock is as good as endless.
    constexpr milliseconds longest = duration_cast<milliseconds>(hours(24 * 365 * 100));
    asio::steady_timer timer(ex);
    timer.expires_after(std::clamp(wait, milliseconds::zero(), longest));
    timer.async_wait([slot](const boost::system::error_code& ec) {
        if (!ec) slot->bell.ring();
    });
    const boost::system::error_code ec = co_await slot->bell.wait();
    timer.cancel();

    bool result = false;
    bool timed_out = false;
    {
        std::lock_guard lk(slot->mu);
        switch (slot->state) {
            case ApprovalSlot::State::answered:
                // An answer that came together with the end of the time still counts.
                result = slot->answer;
                break;
            case ApprovalSlot::State::waiting:
                // From here on a late answer is refused instead of silently dropped.
                slot->state = ApprovalSlot::State::ended;
                timed_out = !ec;  // a cancelled wait is not a lapse the owner must hear of
                break;
            default:
                break;
        }
    }
    ApprovalSender mine;
    {
        std::lock_guard lk(pending_lock);
        // Only this request's own entry goes: the id may have been answered and reused.
        auto it = pending.find(id);
        if (it != pending.end() && it->second.holds(slot)) {
            mine = std::move(it->second);
            pending.erase(it);
        }
    }
    if (timed_out) call_notify(Approval{id, "审批超时自动取消", "timeout", {}});
    co_return result;
}

Result<void> Exec::confirm_id(std::string_view id_text, bool answer) {
    const std::string cleaned = text::valid_utf8(std::string(id_text));
    std::string id(text::trim(cleaned));
    if (id.empty()) {
        std::vector<std::string> ids;
        {
            std::lock_guard lk(pending_lock);
            for (const auto& [k, v] : pending) ids.push_back(k);
        }
        if (ids.empty()) return fail("当前没有在途审批单");
        if (ids.size() > 1) return fail("有 " + std::to_string(ids.size()) + " 单在批, 请指明单号");
        id = ids.front();
    }
    ApprovalSender sender;
    {
        std::lock_guard lk(pending_lock);
        auto it = pending.find(id);
        if (it == pending.end()) return fail("审批单 " + id + " 不存在或已结束");
        sender = std::move(it->second);
        pending.erase(it);
    }
    if (!sender.send(answer)) return fail("审批单 " + id + " 不存在或已结束");
    return {};
}

// ---------------------------------------------------------------------------------------
// Audit

void Exec::audit(std::string_view cmd, std::string_view params, std::string_view result, steady_clock::time_point start) {
    std::lock_guard lk(audit_lock);
    const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start).count();
    const auto ms = static_cast<std::uint64_t>(std::max<decltype(elapsed)>(elapsed, 0));
    if (auto r = audit_log.record("executor", cmd, params, result, ms); !r)
        kavo_core::log::error(kTarget, "审计写入失败(红线③)", {{"error", r.error().chain()}});
}

}  // namespace kavo_exec
