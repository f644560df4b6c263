// The HTTP API server: listening, accepting connections and stopping. A connection's
// requests are served in http_conn.cpp.
#include "kavo_channel/http.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_channel/http_conn.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/strand.hpp"
#include "kavo_core/text.hpp"
#include "kavo_exec/exec.hpp"

namespace kavo_channel::http {

using kavo_core::fail;

namespace {

// The watchdog wakes at the deadline, and at least once per `period` (a deadline moved later
// is looked at then); a deadline moved earlier than its next wake-up ends its wait at once
// (Conn::set_deadline), so every limit fires when it is due.
asio::awaitable<void> watch(std::shared_ptr<Conn> c, std::chrono::milliseconds period) {
    while (!c->done) {
        const auto now = SteadyClock::now();
        if (c->deadline <= now) {
            c->cut = true;
            boost::system::error_code ec;
            c->sock.close(ec);
            co_return;
        }
        c->wakes = c->deadline - now < period ? c->deadline : now + period;
        c->watchdog.expires_at(c->wakes);
        boost::system::error_code ec;
        co_await c->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// "host:port": an IP socket address first ("1.2.3.4:80", "[::1]:80"), otherwise the part
// before the last colon is a host name to resolve.
struct BindText {
    std::string host;
    std::uint16_t port = 0;
};

Result<BindText> split_bind(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address");
    std::string_view host = text.substr(0, colon);
    const auto port = kavo_core::text::parse_u32(text.substr(colon + 1));
    if (!port || *port > 65535) return fail("invalid port value");
    // The resolver would read an empty host as the loopback address; the text names none.
    if (host.empty()) return fail("invalid socket address");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        boost::system::error_code ec;
        (void)asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return fail("invalid socket address");
    }
    return BindText{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::string system_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return kavo_core::os_error_text(ec.value());
    return ec.message();
}

bool accept_error_is_per_connection(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::interrupted || ec == asio::error::try_again;
}

std::uint64_t descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return r.rlim_cur;
}

// The descriptors the process holds right now. Under a limit too tight to open the folder that
// lists them, each number below the limit is asked for in turn.
std::uint64_t descriptors_open(std::uint64_t limit) {
    if (DIR* d = ::opendir("/proc/self/fd")) {
        std::uint64_t n = 0;
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        return n - 1;  // the listing's own
    }
    std::uint64_t n = 0;
    for (std::uint64_t fd = 0; fd < std::min<std::uint64_t>(limit, 1 << 16); ++fd)
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++n;
    return n;
}

// The kernel holds a connection back until its first bytes come, for kDeferAccept at most
// (http.hpp). It counts the time in resends of its handshake answer, the first one after a
// second; after the last one it hands the connection over with nothing sent. Refused, the
// server works as well, its closing order alone bounding the owner's wait.
void defer_accept(tcp::acceptor& a) {
    const int seconds = static_cast<int>(kDeferAccept.count());
    ::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

}  // namespace

static_assert(kStartReserve == kavo_exec::kRunStartDescriptors, "the start reserve must hold one command's start");
static_assert(kStartReserve >= kavo_exec::kMcpStartDescriptors, "the start reserve must hold an MCP server's start");

namespace {
// What the process holds, its own work and the least budget: the least reserve.
std::uint64_t least_reserve(std::uint64_t held) {
    constexpr std::uint64_t kOwn = kOwnWorkDescriptors + kLeastBudget + kStartReserve;
    return held > UINT64_MAX - kOwn ? UINT64_MAX : held + kOwn;
}
}  // namespace

std::size_t connection_slots(std::uint64_t descriptor_limit, std::uint64_t held) {
    const std::uint64_t reserved = std::max(std::min(kReservedDescriptors, descriptor_limit / 2), least_reserve(held));
    if (reserved >= descriptor_limit) return 0;
    const std::uint64_t slots = (descriptor_limit - reserved) / 2;
    return static_cast<std::size_t>(std::min<std::uint64_t>(slots, kMaxConnections));
}

std::uint64_t descriptor_budget_size(std::uint64_t descriptor_limit, std::uint64_t held) {
    const std::size_t slots = connection_slots(descriptor_limit, held);
    if (slots < kMinConnections) return 0;
    // The slots leave at least the least reserve, so nothing here wraps.
    return descriptor_limit - 2 * static_cast<std::uint64_t>(slots) - held - kOwnWorkDescriptors;
}

std::uint64_t least_descriptor_limit(std::uint64_t held) {
    // Two connections counted twice beside the least reserve; at that limit half of it is
    // never more than the least reserve, which is then the whole reserve.
    return least_reserve(held) + 2 * kMinConnections;
}

void Server::Impl::forget(const std::shared_ptr<Conn>& c) {
    bool ring = false;
    bool freed = false;
    {
        std::lock_guard lk(mu);
        conns.erase(c);
        ring = stopping && conns.empty();
        freed = std::exchange(accept_waits, false);
    }
    if (ring) bell.ring();
    if (freed) slot_free.ring();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
std::uint16_t Server::port() const { return impl_->port; }
const AppState& Server::state() const { return impl_->state; }
std::size_t Server::connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->conns.size();
}
std::size_t Server::slots() const { return impl_->slots; }
std::optional<std::uint64_t> Server::budget() const { return impl_->budget; }

asio::awaitable<Result<std::shared_ptr<Server>>> Server::open(std::string bind, AppState state, Responder respond,
                                                              Limits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto parts = split_bind(bind);
    if (!parts) co_return std::unexpected(parts.error());

    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(parts->host, std::to_string(parts->port),
                                                   tcp::resolver::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(system_error_text(ec));
    if (results.empty()) co_return fail("could not resolve to any address");

    std::size_t slots = 0;
    if (limits.connections) slots = std::max<std::size_t>(1, *limits.connections);
    auto impl = std::make_unique<Impl>(ex, std::move(state), std::move(respond), limits, slots);
    boost::system::error_code last;
    bool bound = false;
    for (const auto& entry : results) {
        const tcp::endpoint ep = entry.endpoint();
        tcp::acceptor& a = impl->acceptor;
        boost::system::error_code e;
        a.open(ep.protocol(), e);
        // SO_REUSEADDR lets a restarted daemon bind while old connections linger; it does not
        // let two listeners share a port (that would need SO_REUSEPORT, never set).
        if (!e) a.set_option(tcp::acceptor::reuse_address(true), e);
        if (!e) a.bind(ep, e);
        if (!e) defer_accept(a);
        if (!e) a.listen(asio::socket_base::max_listen_connections, e);
        if (!e) a.non_blocking(true, e);
        if (!e) {
            impl->port = a.local_endpoint(e).port();
            bound = !e;
        }
        if (bound) break;
        last = e;
        boost::system::error_code ignored;
        a.close(ignored);
    }
    if (!bound) co_return fail(system_error_text(last));
    if (!limits.connections) {
        // Counted with the listener open: what the process holds while it serves.
        const std::uint64_t dl = descriptor_limit();
        const std::uint64_t open = descriptors_open(dl);
        const std::uint64_t held = open > UINT64_MAX - limits.held_later ? UINT64_MAX : open + limits.held_later;
        impl->slots = connection_slots(dl, held);
        impl->budget = descriptor_budget_size(dl, held);
        if (impl->slots < kMinConnections)
            co_return fail("descriptor limit " + std::to_string(dl) + " is too low for the HTTP API: it needs at least " +
                           std::to_string(least_descriptor_limit(held)) +
                           ", to hold a request waiting for approval, the approval and the command's run");
    }
    co_return std::shared_ptr<Server>(new Server(std::move(impl)));
}

// Up to `want` connections to close for as many that wait while every slot is held (see
// http.hpp), in the order they are to go: fewer when the others serve the owner, were passed
// over or are being closed already. Called under `mu`.
static std::vector<std::shared_ptr<Conn>> pick_to_close(const Server::Impl& srv, SteadyClock::time_point now,
                                                        std::size_t want) {
    struct Candidate {
        bool fresh;
        SteadyClock::rep since;
        const std::shared_ptr<Conn>* conn;
    };
    std::vector<Candidate> found;
    for (const auto& c : srv.conns) {
        if (c->hold.load() == Conn::Hold::owner || c->passed_over.load() || c->chosen.load()) continue;
        // A young connection only after every other: its youth is as long as the newcomers
        // leave it. Young, it never had a request, so `since` is its accept.
        found.push_back({c->fresh(now, srv.limits.first), c->since.load(std::memory_order_relaxed), &c});
    }
    const auto before = [](const Candidate& x, const Candidate& y) {
        return x.fresh != y.fresh ? !x.fresh : x.since < y.since;
    };
    want = std::min(want, found.size());
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(want), found.end(), before);
    std::vector<std::shared_ptr<Conn>> pick;
    for (std::size_t i = 0; i < want; ++i) pick.push_back(*found[i].conn);
    return pick;
}

// Completes once a connection waits in the listen queue (or the listener closed). The
// runtime learns of a waiting connection only when one comes, so one that came before the wait
// began is looked for here once the wait is set, where none can come unnoticed.
static bool queued_now(Server::Impl& srv) {
    pollfd p{srv.acceptor.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// How many connections wait in the listen queue: the kernel tells it of a listener. Where it
// does not, one if any does.
static std::size_t queued_count(Server::Impl& srv) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(srv.acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_sacked))
        return info.tcpi_unacked;
    return queued_now(srv) ? 1 : 0;
}

static asio::awaitable<void> connection_queued(Server::Impl& srv) {
    // One may have come since they were counted: no trip through the runtime for it.
    if (queued_now(srv)) co_return;
    kavo_core::Bell came(srv.strand);
    // The handler runs on the server's strand, as this coroutine does, which waits for it.
    srv.acceptor.async_wait(tcp::acceptor::wait_read, [&came](const boost::system::error_code&) { came.ring(); });
    if (queued_now(srv)) {
        boost::system::error_code ec;
        srv.acceptor.cancel(ec);
    }
    co_await came.wait();
}

// Looks at the connection chosen to be closed on its own strand, where nothing it does can
// change meanwhile: it may have begun a request with the key since, or bytes of a request may
// have come that it has not read yet. A connection that stays is passed over until it moves
// on, and rings for the choice to be made afresh.
static void close_for_newcomer(const std::shared_ptr<Server>& self, Server::Impl& srv, std::shared_ptr<Conn> victim) {
    asio::post(victim->sock.get_executor(), [self, &srv, victim] {
        if (victim->done) return;  // gone already: its leaving rang
        boost::system::error_code ec;
        const auto hold = victim->hold.load(std::memory_order_relaxed);
        if (hold == Conn::Hold::owner) {
            srv.declined(*victim);
            return;
        }
        if (hold == Conn::Hold::between && victim->sock.available(ec) > 0) {
            victim->passed_over.store(true);
            srv.declined(*victim);
            return;
        }
        victim->cut = true;
        if (hold == Conn::Hold::between) {
            // Its read may have taken a request's bytes already, not yet looked at: the read
            // is cancelled, and the session ends if it was (http_conn.cpp).
            victim->reclaimed = true;
            victim->sock.cancel(ec);
        } else {
            // Whatever it does without the key (a head arriving, an answer its client does not
            // take, a body read past) ends here.
            victim->sock.close(ec);
        }
    });
}

static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self, Server::Impl& srv) {
    AcceptFailures failures;
    // The connections chosen to be closed, until each is gone or stays: never more at once than
    // connections wait in the listen queue, so that no second one goes for the same newcomer, and
    // as many, so that under a flood the slots turn over on all of the runtime's threads at once.
    std::vector<std::shared_ptr<Conn>> closing;
    for (;;) {
        bool full = false;
        {
            std::lock_guard lk(srv.mu);
            if (srv.stopping) co_return;
            full = srv.conns.size() >= srv.slots;
            std::erase_if(closing, [&srv](const std::shared_ptr<Conn>& c) {
                return !c->chosen.load() || !srv.conns.contains(c);
            });
        }
        if (full) {
            // With every slot held, the next connection stays in the listen queue; once one
            // is there, a held connection that serves nothing for the owner is closed for it.
            std::size_t queued = queued_count(srv);
            if (queued == 0 && closing.empty()) {
                co_await connection_queued(srv);
                if (!srv.acceptor.is_open()) co_return;
                // Counted afresh: the runtime may hand over the readiness of a connection taken
                // meanwhile (its event seen late on a busy machine), and closing a holder then
                // would take a slot for nobody.
                continue;
            }
            std::vector<std::shared_ptr<Conn>> victims;
            {
                std::lock_guard lk(srv.mu);
                if (srv.stopping) co_return;
                if (srv.conns.size() < srv.slots) continue;
                if (queued > closing.size()) {
                    const std::size_t want = queued - closing.size();
                    // Set before the choice, and kept when it leaves newcomers without a holder
                    // to take from: a connection that stops serving the owner after it sees it
                    // set makes the choice again (Impl::owner_served).
                    srv.starved.store(true);
                    victims = pick_to_close(srv, SteadyClock::now(), want);
                    if (victims.size() == want) srv.starved.store(false);
                    for (const auto& v : victims) {
                        v->chosen.store(true);
                        closing.push_back(v);
                    }
                }
                srv.accept_waits = true;
            }
            for (const auto& v : victims) close_for_newcomer(self, srv, v);
            // The loop waits for a slot to free, a connection chosen to stay, one passed over
            // to move on or one serving the owner to end; each wake-up is one of these, never a
            // turn that changes nothing.
            co_await srv.slot_free.wait();
            std::lock_guard lk(srv.mu);
            srv.accept_waits = false;
            continue;
        }
        boost::system::error_code ec;
        // A connection already queued (as under a flood) is taken at once: the listener does not
        // block (Server::open), and the trip through the runtime that an asynchronous accept
        // takes would cost more than the accept itself.
        tcp::socket sock(kavo_core::net::new_strand(srv.strand));
        srv.acceptor.accept(sock, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            sock = co_await srv.acceptor.async_accept(kavo_core::net::new_strand(srv.strand),
                                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !srv.acceptor.is_open()) co_return;
        if (ec) {
            if (accept_error_is_per_connection(ec)) continue;
            // Out of descriptors or memory: wait a moment instead of spinning.
            if (const auto n = failures.failed(SteadyClock::now()))
                kavo_core::log::warn(kTarget, "HTTP 接受连接失败, 稍后再试", {{"error", system_error_text(ec)}, {"n", *n}});
            asio::steady_timer t(srv.strand, std::chrono::milliseconds(100));
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        sock.set_option(tcp::no_delay(true), ec);
        // Answers are first written without waiting (http_conn.cpp); this makes such a write
        // end with "would block" instead of waiting. Asynchronous operations are not affected.
        sock.non_blocking(true, ec);
        auto c = std::make_shared<Conn>(std::move(sock));
        {
            std::lock_guard lk(srv.mu);
            if (srv.stopping) co_return;
            srv.conns.insert(c);
        }
        asio::co_spawn(c->sock.get_executor(), watch(c, std::min(srv.limits.head, srv.limits.stall)), asio::detached);
        asio::co_spawn(c->sock.get_executor(), session(self, srv, c), asio::detached);
    }
}

asio::awaitable<Result<void>> Server::run(asio::awaitable<void> stop) {
    auto self = shared_from_this();
    Impl& srv = *impl_;
    asio::co_spawn(srv.strand, accept_loop(self, srv), asio::detached);
    co_await std::move(stop);

    std::vector<std::shared_ptr<Conn>> open;
    {
        std::lock_guard lk(srv.mu);
        srv.stopping.store(true, std::memory_order_release);
        open.assign(srv.conns.begin(), srv.conns.end());
    }
    srv.slot_free.ring();  // an accept loop waiting for a slot ends
    asio::post(srv.strand, [self, &srv] {
        boost::system::error_code ec;
        srv.acceptor.close(ec);
    });
    // A connection waiting for a request head has its wait cancelled, not its socket closed:
    // bytes of a request may already have come, and the session then serves that request
    // rather than run it for nobody (http_conn.cpp). One reading past an unused body has given
    // its answer and ends. Busy connections close themselves after their answer. A request
    // still arriving has the head limit to come whole: a head is held to it already (from the
    // previous answer on), a body from now on.
    const auto arrive_by = SteadyClock::now() + srv.limits.head;
    for (auto& c : open) {
        asio::post(c->sock.get_executor(), [c, arrive_by] {
            boost::system::error_code ec;
            c->arrive_by = arrive_by;
            if (c->arriving) c->set_deadline(std::min(c->deadline, arrive_by));
            if (c->idle || c->passing) c->sock.cancel(ec);
        });
    }
    open.clear();
    for (;;) {
        {
            std::lock_guard lk(srv.mu);
            if (srv.conns.empty()) break;
        }
        co_await srv.bell.wait();
    }
    co_return Result<void>{};
}

}  // namespace kavo_channel::http
