/*
 * Puts the long-connection rules into code: reading the service id, clamping the ping period and
 * doubling the back-off. It joins split payloads in a bounded table, runs one connection, and
 * supervises reconnection and stopping. run calls connect_once repeatedly; each call fetches an
 * endpoint, rewrites its ws URL as an http one and hands it to detail::serve. spawn_run starts run
 * on a fresh strand, with its cancellation slot bound to a signal kept in a shared State.
 * RunHandle::stop emits that signal on the same strand and waits on a timer, which the completion
 * handler cancels when run ends.
 */
#include "kavo_channel/ws.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_channel/ws_internal.hpp"
#include "kavo_core/http_client.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/strand.hpp"
#include "kavo_core/text.hpp"
#include "kavo_core/within.hpp"

namespace kavo_channel::ws {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using kavo_core::Error;
using detail::cancelled;
using detail::kTarget;

namespace {

// Lower clamp for the ping period, applied when the platform's interval is below it or negative.
constexpr std::uint64_t kMinPingSecs = 20;
// Upper clamp: one day in seconds.
constexpr std::uint64_t kMaxPingSecs = 24 * 60 * 60;

}  // namespace

// ---- pure rules ---------------------------------------------------------------------------

std::int32_t service_id_of(std::string_view url) {
    static constexpr std::string_view kKey = "service_id=";
    const auto at = url.find(kKey);
    if (at == std::string_view::npos) return 0;
    std::string_view rest = url.substr(at + kKey.size());
    rest = rest.substr(0, rest.find('&'));
    return kavo_core::text::parse_i32(rest).value_or(0);
}

std::uint64_t ping_period_secs(std::int64_t ping_interval) {
    // The comparison is done signed, so a negative interval gives 20 instead of wrapping to a huge
    // unsigned value. 5 gives 20, 100 gives 100, and 200000 gives 86400.
    if (ping_interval < static_cast<std::int64_t>(kMinPingSecs)) return kMinPingSecs;
    return std::min(static_cast<std::uint64_t>(ping_interval), kMaxPingSecs);
}

std::chrono::seconds next_backoff(std::chrono::seconds current) {
    // Starting from 5 s: 10, 20, 40, then 80 capped to 60, and 60 from then on.
    return std::min(current * 2, std::chrono::seconds(60));
}

// ---- split payloads -----------------------------------------------------------------------

std::optional<std::size_t> SplitTable::slots(const std::string& message_id) const {
    const auto it = entries_.find(message_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.size();
}

std::optional<std::string> SplitTable::add(const std::string& message_id, std::uint64_t sum, std::uint64_t seq,
                                           std::string part) {
    if (sum > kMaxSum) {
        kavo_core::log::warn(kTarget, "分片数超过上限, 已丢弃",
                             {{"message_id", message_id}, {"sum", sum}, {"limit", kMaxSum}});
        return std::nullopt;
    }
    auto it = entries_.find(message_id);
    // A new id takes its slot count from this part's sum. An existing entry keeps the count set by
    // its first part, so a later part with a different sum never resizes it.
    const std::size_t slot_count = it == entries_.end() ? static_cast<std::size_t>(sum) : it->second.size();
    // A part whose seq is outside either its own sum or the entry's slots is not stored. The entry
    // is still created or checked for completeness.
    const bool stores = seq < sum && seq < slot_count;
    if (stores) {
        // The bytes of a part already in this slot are subtracted first, so a duplicate only
        // counts the difference. For example, bytes_ 10, an old part of 4 and a new part of 6 is
        // checked as 12.
        const std::size_t old = it == entries_.end() || !it->second[seq] ? 0 : it->second[seq]->size();
        if (bytes_ - old + part.size() > kMaxBytes) {
            kavo_core::log::warn(kTarget, "分片缓存超过上限, 已丢弃",
                                 {{"message_id", message_id}, {"bytes", part.size()}, {"limit", kMaxBytes}});
            return std::nullopt;
        }
    }
    if (it == entries_.end()) {
        // The id count and id-byte limits apply only when a new entry would be made.
        if (entries_.size() >= kMaxIds) {
            kavo_core::log::warn(kTarget, "分片消息数超过上限, 已丢弃", {{"message_id", message_id}, {"limit", kMaxIds}});
            return std::nullopt;
        }
        if (id_bytes_ + message_id.size() > kMaxBytes) {
            kavo_core::log::warn(kTarget, "分片缓存超过上限, 已丢弃",
                                 {{"message_id", message_id}, {"bytes", message_id.size()}, {"limit", kMaxBytes}});
            return std::nullopt;
        }
        it = entries_.emplace(message_id, std::vector<std::optional<std::string>>(slot_count)).first;
        id_bytes_ += message_id.size();
    }
    auto& slots = it->second;
    if (stores) {
        // A repeated seq replaces the earlier part; the stored byte count drops by the old size
        // before adding the new one.
        if (slots[seq]) bytes_ -= slots[seq]->size();
        bytes_ += part.size();
        slots[seq] = std::move(part);
    }
    // Any empty slot means the message is still incomplete and nothing is returned.
    if (std::any_of(slots.begin(), slots.end(), [](const auto& s) { return !s.has_value(); })) return std::nullopt;
    std::string joined;
    // Joined in slot order, whatever order the parts arrived in. Parts seq 2 "de", seq 0 "ab", seq
    // 1 "c" give "abcde". Every part's bytes and the id's bytes are released before the entry is
    // erased.
    for (auto& s : slots) {
        bytes_ -= s->size();
        joined += *s;
    }
    id_bytes_ -= it->first.size();
    entries_.erase(it);
    return joined;
}

// ---- the data-frame step ------------------------------------------------------------------

asio::awaitable<Result<void>> handle_data_frame(Frame frame, SplitTable& table, FrameSink& sink, const Links& links) {
    // Frames of other types return success without reaching ack_and_process.
    const std::string_view type = frame.get_header("type");
    if (type != "event" && type != "card") co_return Result<void>{};
    // A missing or unreadable sum counts as 1, so an unsplit frame goes straight on.
    const std::uint64_t sum = kavo_core::text::parse_u64(frame.get_header("sum")).value_or(1);
    if (sum <= 1) co_return co_await ack_and_process(std::move(frame), sink, links);

    // The part is moved out of the frame so the table holds the only copy while it waits.
    std::string part = frame.payload ? std::move(*frame.payload) : std::string();
    frame.payload.reset();
    const std::string message_id(frame.get_header("message_id"));
    // A missing or unreadable seq files the part in slot 0.
    const std::uint64_t seq = kavo_core::text::parse_u64(frame.get_header("seq")).value_or(0);
    auto joined = table.add(message_id, sum, seq, std::move(part));
    // Frames that do not complete a message, including parts the table dropped, end here without
    // reaching ack_and_process.
    if (!joined) co_return Result<void>{};
    // The completing frame carries the joined payload, keeping its own headers for the
    // acknowledgement.
    frame.payload = std::move(*joined);
    co_return co_await ack_and_process(std::move(frame), sink, links);
}

// ---- one connection -----------------------------------------------------------------------

namespace {

// "ws://" and "wss://" addresses read as their "http://" and "https://" twins.
Result<kavo_core::http::Url> parse_ws_url(std::string_view url) {
    const auto sep = url.find("://");
    const std::string scheme = kavo_core::text::ascii_lower(url.substr(0, sep == std::string_view::npos ? 0 : sep));
    if (sep == std::string_view::npos || (scheme != "ws" && scheme != "wss"))
        return kavo_core::fail(Error("不支持的协议: " + kavo_core::text::debug_quote(url.substr(0, 16)))
                                   .with_context("WS 地址无效"));
    auto u = kavo_core::http::parse_url((scheme == "wss" ? "https" : "http") + std::string(url.substr(sep)));
    if (!u) return kavo_core::fail(std::move(u.error()).with_context("WS 地址无效"));
    return u;
}

// The endpoint handshake as a task of its own. A stop ends the wait at once and cancels the
// request, which closes its connection; the task holds a share of the client, whose members
// the request reads, maybe after the stopped supervisor has let go of its own share.
asio::awaitable<Result<feishu::WsEndpoint>> ask_endpoint(std::shared_ptr<FeishuClient> client) {
    try {
        // Any exception from the request becomes an ordinary failure, so the supervisor sees an
        // Error instead of a throw.
        co_return co_await client->fetch_ws_endpoint();
    } catch (const std::exception&) {
        co_return kavo_core::fail("长连接握手异常");
    }
}

asio::awaitable<Result<feishu::WsEndpoint>> fetch_endpoint(std::shared_ptr<FeishuClient> client) {
    // The deadline is the largest representable, so only a stop bounds this wait; an empty result
    // is reported as a stopped connection.
    auto r = co_await kavo_core::net::within(ask_endpoint(std::move(client)), std::chrono::milliseconds::max());
    if (!r) co_return kavo_core::fail("长连接已停止");
    co_return std::move(*r);
}

// One connection, on a strand.
asio::awaitable<Error> connection(const Links& links, const Seams& seams) {
    auto endpoint = co_await fetch_endpoint(links.client);
    if (!endpoint) co_return endpoint.error();
    // Read from the endpoint URL before it is parsed, so it is logged on the dialing line.
    const std::int32_t service_id = service_id_of(endpoint->url);
    kavo_core::log::info(kTarget, "飞书长连接: 拨号中", {{"service_id", service_id}});
    auto url = parse_ws_url(endpoint->url);
    if (!url) co_return url.error();
    co_return co_await detail::serve(*url, service_id, endpoint->ping_interval, links, seams);
}

}  // namespace

asio::awaitable<Error> connect_once(const Links& links, const Seams& seams) {
    auto ex = co_await asio::this_coro::executor;
    // On a strand already (as under spawn_run) the connection runs right here, so that a
    // cancellation reaches its waits directly.
    if (detail::on_strand(ex)) co_return co_await connection(links, seams);
    // Awaited, so the caller still receives the connection's Error when it ends.
    co_return co_await asio::co_spawn(kavo_core::net::new_strand(ex), connection(links, seams), asio::use_awaitable);
}

// ---- the supervisor -----------------------------------------------------------------------

asio::awaitable<void> run(FeishuCfg cfg, std::shared_ptr<FeishuClient> client, kavo_core::events::EventBus bus,
                          std::shared_ptr<kavo_core::traits::Brain> brain, std::shared_ptr<kavo_memory::Memory> memory,
                          std::shared_ptr<kavo_exec::Exec> exec, std::shared_ptr<kavo_soul::care::CareEngine> care,
                          std::shared_ptr<const kavo_memory::skills::SkillStore> skills, Seams seams) {
    // Built once and shared by every connection across reconnects.
    const Links links{std::move(cfg),  std::move(client), std::move(bus),  std::move(brain),
                      std::move(memory), std::move(exec), std::move(care), std::move(skills)};
    auto ex = co_await asio::this_coro::executor;
    // Never reset after a good connection, so waits keep the sequence 5, 10, 20, 40, 60, 60 over
    // the whole run.
    std::chrono::seconds backoff(5);
    for (;;) {
        Error why;
        try {
            // An exception escaping one connection is turned into an Error so the loop keeps
            // reconnecting.
            why = co_await connect_once(links, seams);
        } catch (const std::exception& e) {
            why = Error(e.what()).with_context("长连接内部错误");
        }
        // Checked before logging, so a stop ends the loop quietly instead of being reported as a
        // disconnect.
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        kavo_core::log::warn(kTarget, "飞书长连接断开, 稍后重连", {{"error", why.chain()}});
        if (seams.on_backoff) seams.on_backoff(backoff);
        asio::steady_timer sleep(ex);
        // For example, a back-off of 5 with the default second of 1000 ms sleeps 5000 ms; tests
        // shorten the second.
        sleep.expires_after(seams.second * backoff.count());
        boost::system::error_code ec;
        try {
            // The error code absorbs the cancellation of the wait; the check below decides whether
            // to leave.
            co_await sleep.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        } catch (const std::exception&) {
            // Thrown only when the task was cancelled before the wait began.
        }
        // Checked again so a stop during the sleep ends the loop instead of dialing again.
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        backoff = next_backoff(backoff);
    }
}

struct RunHandle::State {
    // A strand of its own, where the signal, done and waiters are touched.
    explicit State(const asio::any_io_executor& ex) : strand(kavo_core::net::new_strand(ex)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;   // on the strand
    bool done = false;                          // on the strand
    std::vector<asio::steady_timer*> waiters;  // stop() calls waiting for the end, on the strand
    // Atomic so finished() can be read from any thread; done is only for code on the strand.
    std::atomic<bool> finished{false};
};

asio::awaitable<RunHandle> spawn_run(FeishuCfg cfg, std::shared_ptr<FeishuClient> client,
                                     kavo_core::events::EventBus bus, std::shared_ptr<kavo_core::traits::Brain> brain,
                                     std::shared_ptr<kavo_memory::Memory> memory, std::shared_ptr<kavo_exec::Exec> exec,
                                     std::shared_ptr<kavo_soul::care::CareEngine> care,
                                     std::shared_ptr<const kavo_memory::skills::SkillStore> skills, Seams seams) {
    auto state = std::make_shared<RunHandle::State>(detail::base_executor(co_await asio::this_coro::executor));
    // Bound to the strand; runs when run ends for any reason, ignores the exception and wakes
    // every waiting stop.
    auto on_end = [state](std::exception_ptr) {
        state->done = true;
        state->finished = true;
        for (auto* w : state->waiters) w->cancel();
    };
    // Started from the strand, so that the cancellation slot is set up where it is emitted.
    asio::post(state->strand, [state, on_end, task = run(std::move(cfg), std::move(client), std::move(bus),
                                                         std::move(brain), std::move(memory), std::move(exec),
                                                         std::move(care), std::move(skills), std::move(seams))]() mutable {
        // Spawned from inside the strand, so the slot is attached on the same strand that stop
        // emits on.
        asio::co_spawn(state->strand, std::move(task),
                       asio::bind_cancellation_slot(state->signal.slot(), asio::bind_executor(state->strand, on_end)));
    });
    // Returned at once; the supervisor may not have started yet.
    co_return RunHandle(state);
}

namespace {

// Runs on the supervisor's strand, where its cancellation slot lives.
asio::awaitable<void> stop_on_strand(std::shared_ptr<RunHandle::State> s) {
    // Already ended: nothing to cancel or wait for.
    if (s->done) co_return;
    s->signal.emit(asio::cancellation_type::terminal);
    // The supervisor may have ended during the emit, in which case there is no waiter to register.
    if (s->done) co_return;
    // Never expires on its own; only on_end's cancel ends this wait. The timer lives in this
    // frame, so it is removed from waiters afterwards.
    asio::steady_timer t(s->strand, Clock::time_point::max());
    s->waiters.push_back(&t);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(s->waiters, &t);
}

}  // namespace

asio::awaitable<void> RunHandle::stop() {
    // A default-constructed handle has no state and stops nothing.
    if (!s_) co_return;
    // A named coroutine rather than a capturing lambda: g++ 12 destroys a lambda's captures
    // twice when co_spawn keeps the lambda in its entry frame.
    auto s = s_;
    // A local share of the state keeps it alive for the whole wait.
    co_await asio::co_spawn(s->strand, stop_on_strand(s), asio::use_awaitable);
}

// An empty handle counts as finished.
bool RunHandle::finished() const { return !s_ || s_->finished; }

}  // namespace kavo_channel::ws
