#include "kavo_memory/memory.hpp"

#include <exception>
#include <limits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_core/fs.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/runtime.hpp"

namespace kavo_memory {

namespace asio = boost::asio;
using kavo_core::Result;

// Episode files are written on threads of their own, so a slow disk never stalls the
// workers that serve messages.
struct Memory::Blocking {
    kavo_core::fs::Appender episodes;
    // Last, so first to go: its threads finish every append before the log they append to.
    kavo_core::runtime::Threads pool{2};
};

namespace {

// Appends on one of the pool's threads and hands the result straight back to the caller's
// executor. A coroutine spawned on the pool would, after a body that never suspends, pass
// through the pool's queue once more before answering: one more thread woken per message.
// As with a spawned coroutine, an exception reaches the caller, never the pool's thread.
template <class Token>
auto append_on(asio::io_context& pool, kavo_core::fs::Appender& log, std::filesystem::path path, std::string line,
               Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, Result<void>)>(
        [&pool, &log](auto handler, std::filesystem::path path, std::string line) {
            // The caller's executor keeps work in hand until the answer is back, as a pending
            // I/O operation would.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [handler = std::move(handler), work = std::move(work), path = std::move(path),
                              line = std::move(line), &log]() mutable {
                std::exception_ptr failure;
                Result<void> written;
                try {
                    written = log.append(path, line);
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::dispatch(work.get_executor(), [handler = std::move(handler), failure,
                                                     written = std::move(written)]() mutable {
                    std::move(handler)(failure, std::move(written));
                });
                // The guard stays on this thread until dispatch has returned: the caller may
                // run the answer and finish before Asio here has signalled the caller's
                // context, which must not run out of work and be destroyed meanwhile.
                work.reset();
            });
        },
        token, std::move(path), std::move(line));
}

}  // namespace

Memory::Memory(store::Store s) : store_(std::move(s)), blocking_(std::make_unique<Blocking>()) {}

Memory::~Memory() = default;

std::string episode_line(std::string_view id, std::uint64_t ts, std::string_view channel, std::string_view actor,
                         std::string_view text, std::string_view reply) {
    kavo_core::json::Json o = kavo_core::json::Json::object();
    o["id"] = id;
    o["ts"] = ts;
    o["channel"] = channel;
    o["actor"] = actor;
    o["text"] = text;
    o["reply"] = reply;
    return kavo_core::json::dump(o) + "\n";
}

asio::awaitable<Result<std::string>> Memory::append_episode(std::string channel, std::string actor, std::string text,
                                                            std::string reply) {
    std::filesystem::path root;
    store::Clock clock;
    {
        std::lock_guard lock(mu_);
        root = store_.root_path();
        clock = store_.clock();
    }
    const std::string date = store::chrono_lite_date(clock());
    const std::string id = "evt-" + std::to_string(store::ms_at(clock()));
    const std::string line = episode_line(id, store::ms_at(clock()), channel, actor, text, reply);
    const std::filesystem::path path = root / "episodes" / (date + ".jsonl");

    // No file thread to be had (the system refused every one): this episode is not written.
    auto pool = blocking_->pool.ready();
    if (!pool) co_return std::unexpected(std::move(pool.error()));
    Result<void> written = co_await append_on(**pool, blocking_->episodes, path, line, asio::use_awaitable);
    if (!written) co_return std::unexpected(written.error());
    std::string ref = "episodes/" + date + ".jsonl#" + id;
    co_return ref;
}

kavo_core::traits::Task<std::vector<std::string>> Memory::recall(std::string query) {
    std::vector<store::Card> cards;
    {
        std::lock_guard lock(mu_);
        cards = store_.recall(query, kRecallLimit);
    }
    std::vector<std::string> out;
    out.reserve(cards.size());
    for (const auto& c : cards) out.push_back("[" + c.meta.id + "] " + c.body);
    co_return out;
}

std::vector<store::CardEntry> Memory::list_cards() {
    std::lock_guard lock(mu_);
    return store_.list_cards();
}

std::vector<std::string> Memory::read_recent(std::size_t n) {
    std::lock_guard lock(mu_);
    return store_.read_recent(n);
}

Result<std::string> Memory::add_card(std::string_view domain, std::string_view salience,
                                     const std::vector<std::string>& triggers, std::string_view body,
                                     std::string_view source) {
    std::lock_guard lock(mu_);
    return store_.add_card(domain, salience, triggers, body, source);
}

std::filesystem::path Memory::root_path() {
    std::lock_guard lock(mu_);
    return store_.root_path();
}

std::uint64_t Memory::count_turn() {
    std::uint64_t cur = turn_count.load(std::memory_order_seq_cst);
    do {
        if (cur == std::numeric_limits<std::uint64_t>::max()) return cur;
    } while (!turn_count.compare_exchange_weak(cur, cur + 1, std::memory_order_seq_cst));
    return cur + 1;
}

}  // namespace kavo_memory
