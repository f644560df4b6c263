#pragma once
// The HTTP API server's insides: one accepted connection and the server's shared state.
// Included only by http.cpp (listening, accepting, stopping; no Beast) and http_conn.cpp (a
// connection's requests and answers, with Beast's HTTP parser), so that neither file holds
// the whole server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "kavo_channel/http.hpp"
#include "kavo_core/bell.hpp"
#include "kavo_core/strand.hpp"

namespace kavo_channel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using SteadyClock = std::chrono::steady_clock;

// One accepted connection; every member is used only on the connection's strand, except the
// two atomics that the accept loop reads to choose a connection to close.
//
// Its time limits share one watchdog timer: an operation only moves `deadline`, and the
// watchdog, waking at the deadline or at least once per limit, closes the socket once the
// deadline has passed. Arming a timer per read and write would take the runtime's one timer
// lock several times for every request; the timer is moved only when a deadline comes before
// its next wake-up (a short limit, or the stop's), so that every limit fires when it is due.
struct Conn {
    // What the connection is doing, for the choice of one to close when every slot is held:
    // the lower, the sooner it is closed.
    enum class Hold : std::uint8_t {
        between,  // waiting for a request of which nothing has come
        keyless,  // anything for a request that has not passed the key check
        owner,    // a request that passed the key check: its body, its handler, its answer
    };

    explicit Conn(tcp::socket s)
        : sock(std::move(s)), watchdog(sock.get_executor()), accepted(SteadyClock::now()),
          since(accepted.time_since_epoch().count()) {}
    tcp::socket sock;
    asio::steady_timer watchdog;
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    SteadyClock::time_point wakes = SteadyClock::time_point::max();  // the watchdog's next wake-up
    // Set at the stop: a request still arriving must have come whole by then.
    SteadyClock::time_point arrive_by = SteadyClock::time_point::max();
    // The stop cancels the connection's wait while it waits for a request head, or while it
    // reads past a body that its answer did not use.
    bool idle = true;
    bool passing = false;
    bool arriving = false;  // reading the body of a request that is to be carried out
    bool cut = false;       // closed by the server: a limit passed, or its slot was taken back
    bool reclaimed = false;  // its wait for a request was cancelled to take its slot back
    bool done = false;

    const SteadyClock::time_point accepted;
    std::atomic<Hold> hold{Hold::between};
    // Since when it has held its slot without the key: the accept, or the end of its last
    // request that passed the key check.
    std::atomic<SteadyClock::rep> since;
    // The head of its first request has come: it had the time a client needs to send one.
    std::atomic<bool> heard{false};
    // The accept loop chose it to be closed, but it stayed (bytes of a request had come): it is
    // not chosen again until it has moved on (read them, or changed what it holds).
    std::atomic<bool> passed_over{false};
    // Chosen to be closed for a newcomer, and not yet found to stay.
    std::atomic<bool> chosen{false};

    void limit(std::chrono::milliseconds d) { set_deadline(SteadyClock::now() + d); }
    // A limit on the arrival of a request's bytes, which the stop shortens.
    void limit_arrival(std::chrono::milliseconds d) { set_deadline(std::min(SteadyClock::now() + d, arrive_by)); }
    void unlimited() { deadline = SteadyClock::time_point::max(); }
    void set_deadline(SteadyClock::time_point t) {
        deadline = t;
        if (t < wakes) {
            wakes = t;
            watchdog.expires_at(t);  // the watchdog's wait ends at once and it looks again
        }
    }
    // The connection now waits for its next request (`h`: whether some of it has come already);
    // true when it served the owner till now, which it holds its slot without from now on.
    bool begin_wait(Hold h) {
        if (hold.exchange(h) != Hold::owner) return false;
        since.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
        return true;
    }
    void holding(Hold h) { hold.store(h, std::memory_order_relaxed); }
    // Not yet had the time a client needs to send its first request: closed for a newcomer only
    // after every connection that had it (http.hpp).
    bool fresh(SteadyClock::time_point now, std::chrono::milliseconds first) const {
        return !heard.load(std::memory_order_relaxed) && now - accepted < first;
    }
};

struct Server::Impl {
    Impl(asio::any_io_executor ex, AppState st, Responder r, Limits l, std::size_t slots)
        : state(std::move(st)), respond(std::move(r)), limits(l), slots(slots), strand(kavo_core::net::new_strand(ex)),
          acceptor(strand), bell(strand), slot_free(strand) {}

    AppState state;
    Responder respond;
    Limits limits;
    std::size_t slots;  // the most connections held at once
    std::optional<std::uint64_t> budget;  // what the descriptor limit leaves beside the slots
    asio::any_io_executor strand;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;

    std::mutex mu;
    std::unordered_set<std::shared_ptr<Conn>> conns;
    // Set under `mu`; read without it on every request, where a lock shared by all
    // connections would make the server's threads queue for it.
    std::atomic<bool> stopping{false};
    kavo_core::Bell bell;  // rung when the last connection leaves after the stop began
    // The accept loop waits for a free slot (under `mu`); `slot_free` is rung when one frees
    // or the stop begins.
    bool accept_waits = false;
    kavo_core::Bell slot_free;
    // Set while a connection waits with no holder to take from, every other slot serving the
    // owner: the next connection that ends serving the owner rings `slot_free`, so that the
    // choice is made again.
    std::atomic<bool> starved{false};

    bool is_stopping() const { return stopping.load(std::memory_order_acquire); }
    // The connection chosen to be closed for a newcomer stays after all.
    void declined(Conn& c) {
        c.chosen.store(false);
        slot_free.ring();
    }
    void owner_served() {
        if (starved.load() && starved.exchange(false)) slot_free.ring();
    }
    // A connection passed over has moved on: it may be chosen again.
    void moved_on(Conn& c) {
        if (c.passed_over.load(std::memory_order_relaxed) && c.passed_over.exchange(false)) slot_free.ring();
    }
    void forget(const std::shared_ptr<Conn>& c);
};

// Accept failures (no descriptor left, …) last as long as their cause, and the accept loop
// tries again every 100 ms; its WARN goes out at most once per kWarnEvery, with the number
// of tries that failed since the previous one (none lost when the failures stop in between).
class AcceptFailures {
public:
    static constexpr std::chrono::seconds kWarnEvery{10};

    // One more failed try at `now`: the number of failed tries to report when a WARN is due.
    std::optional<std::uint64_t> failed(SteadyClock::time_point now) {
        ++unreported_;
        if (warned_ && now - *warned_ < kWarnEvery) return std::nullopt;
        warned_ = now;
        return std::exchange(unreported_, 0);
    }

private:
    std::optional<SteadyClock::time_point> warned_;
    std::uint64_t unreported_ = 0;
};

// Serves one connection's requests until it closes; `self` keeps the server (and `srv`) alive
// for as long as the connection is served.
asio::awaitable<void> session(std::shared_ptr<Server> self, Server::Impl& srv, std::shared_ptr<Conn> c);

}  // namespace kavo_channel::http
