/*
 * Routes each chat to the manager endpoint and falls back to the fallback endpoint. A per-tier
 * breaker lives in state_: note_fail counts consecutive failures, note_ok clears the count, and
 * trip starts a five-minute cool-down that in_cooldown checks against the injected clock. try_tier
 * makes one provider call and tags the answer. chat uses each result to trip, count or degrade,
 * while chat_econ asks the fallback directly without the breaker. Each access to state_ holds mu_
 * for only that lookup or update.
 */
#include "kavo_brain/router.hpp"

#include <array>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "kavo_brain/provider.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"

namespace kavo_brain::router {

namespace log = kavo_core::log;
using kavo_core::fail;

namespace {

constexpr std::string_view kTarget = "kavo_brain::router";
// This is the start of every tag try_tier appends, whose "\n\n" prefix contains it.
constexpr std::string_view kTagMarker = "\n[本次由";

// The caller stopped waiting (its wait gave up and cancelled the call): the tier's failure is
// the caller's doing, so it is not counted against the tier, and no further tier is asked.
// (Read in place, not through a coroutine of its own: awaiting one would throw once cancelled.)
bool given_up(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

// Plain case-sensitive substring search with no word boundaries, so "port 34017" matches "401".
bool is_unpayable(std::string_view text) {
    static constexpr std::array<std::string_view, 6> markers{"1113", "1110",      "401",
                                                             "欠费", "arrearage", "insufficient"};
    for (auto m : markers)
        if (text.find(m) != std::string_view::npos) return true;
    return false;
}

// Each pass takes the last marker. It is cut, along with the blanks before it, only when what
// follows ends in "]" after trimming and the marker begins past half the current length. Example:
// 80 x's plus a 36-byte tag puts the marker at 80 of 116, and 160 > 116, so it goes. After "短" it
// sits at 3 of 39 and stays.
std::string strip_echoed_tags(std::string answer) {
    for (;;) {
        const auto p = answer.rfind(kTagMarker);
        if (p == std::string::npos) break;
        const auto tail = kavo_core::text::trim_end(std::string_view(answer).substr(p));
        if (tail.empty() || tail.back() != ']') break;
        if (!(2 * p > answer.size())) break;
        answer.resize(kavo_core::text::trim_end(std::string_view(answer).substr(0, p)).size());
    }
    return answer;
}

Router::Router(RouterCfg cfg, Seams seams) : cfg_(std::move(cfg)), seams_(std::move(seams)) {}

// A provider error is returned without touching the counts. chat does the counting, so chat_econ
// leaves them alone.
Task<std::string> Router::try_tier(std::string tier, EndpointCfg ep, std::string prompt) {
    auto r = co_await provider::chat(ep, std::move(prompt), kMaxAnswerTokens, seams_.http);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // The exchange succeeded, so the run resets before the empty check. An empty answer therefore
    // leaves the count at 1, however many failures came before.
    note_ok(tier);
    log::info(kTarget, "路由决策: 本档成功", {{"tier", tier}, {"model", ep.model}, {"tokens", r->tokens}});
    if (r->text.empty()) {
        note_fail(tier);
        co_return fail("模型返回空正文(finish=" + r->finish_reason + ")");
    }
    co_return strip_echoed_tags(std::move(r->text)) + "\n\n[本次由 " + tier + " 档 " + ep.model + " 作答]";
}

Task<std::string> Router::chat(std::string prompt) {
    if (!in_cooldown(kManager)) {
        auto r = co_await try_tier(kManager, cfg_.manager, prompt);
        if (r) co_return r;
        // A cancelled call returns its error at once, counting nothing and asking no further tier.
        if (given_up(co_await boost::asio::this_coro::cancellation_state)) co_return r;
        // Only the outermost message counts: causes (addresses, ports) would match codes by chance.
        if (is_unpayable(r.error().top())) {
            trip(kManager);
        } else {
            // note_fail runs before the warning, so on a third failure the trip is logged ahead of
            // its degrade line.
            note_fail(kManager);
            log::warn(kTarget, "主力失败, 本次降级", {{"error", r.error().chain()}});
        }
    }
    // Reached both when the manager was skipped and when it failed. A cooling fallback ends the
    // call without a request.
    if (in_cooldown(kFallback)) co_return fail(kAllTiersOpen);
    auto r = co_await try_tier(kFallback, cfg_.fallback, prompt);
    if (r) co_return r;
    if (given_up(co_await boost::asio::this_coro::cancellation_state)) co_return r;
    if (is_unpayable(r.error().top())) {
        trip(kFallback);
        // The tier's error is replaced by the all-open message, which carries no causes.
        co_return fail(kAllTiersOpen);
    }
    note_fail(kFallback);
    co_return r;
}

Task<std::string> Router::chat_econ(std::string prompt) {
    // There is no cool-down check and no marker test. Only try_tier's own updates touch the
    // fallback's count: a reset on any reply, and one count for an empty answer.
    co_return co_await try_tier(kFallback, cfg_.fallback, prompt);
}

Task<std::string> Router::distill(std::string text) {
    // Named first: g++ 12 mishandles some temporaries inside co_await expressions.
    std::string prompt = "提炼以下记录的要旨(情境/核心/教训), 输出精简中文:\n" + text;
    co_return co_await chat(std::move(prompt));
}

Task<std::string> Router::review(std::string text) {
    std::string prompt = "请复核以下安全判断, 给出 同意/拒绝/存疑 与一句理由:\n" + text;
    co_return co_await chat(std::move(prompt));
}

bool Router::in_cooldown(const std::string& tier) {
    std::lock_guard lock(mu_);
    const auto it = state_.cooldown_until.find(tier);
    // Strict comparison, so the tier is usable again exactly at the deadline. A tier never tripped
    // has no entry and is not cooling.
    return it != state_.cooldown_until.end() && seams_.now() < it->second;
}

void Router::trip(const std::string& tier) {
    std::lock_guard lock(mu_);
    state_.cooldown_until[tier] = seams_.now() + kCooldown;
    state_.fail_count[tier] = 0;
    log::warn(kTarget, "该档不可用, 熔断 5 分钟, 期间直接降级", {{"tier", tier}});
}

void Router::note_fail(const std::string& tier) {
    std::uint32_t n;
    {
        std::lock_guard lock(mu_);
        // The lock is released before trip, which takes mu_ itself, and std::mutex is not
        // recursive. With n > 2, the third consecutive failure opens the tier, and trip zeroes the
        // count.
        n = ++state_.fail_count[tier];
    }
    if (n > 2) trip(tier);
}

void Router::note_ok(const std::string& tier) {
    std::lock_guard lock(mu_);
    state_.fail_count[tier] = 0;
}

std::uint32_t Router::fail_count(const std::string& tier) const {
    std::lock_guard lock(mu_);
    const auto it = state_.fail_count.find(tier);
    // find rather than operator[], so asking about an unknown tier adds no entry and works on a
    // const Router.
    return it == state_.fail_count.end() ? 0 : it->second;
}

}  // namespace kavo_brain::router
