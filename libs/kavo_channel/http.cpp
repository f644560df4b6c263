// The HTTP API server: listening, accepting connections and stopping. A connection's
// requests are served in http_conn.cpp.
#include "kavo_channel/http.hpp"

#include <sys/resource.h>

#include <algorithm>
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

namespace kavo_channel::http {

using kavo_core::fail;

namespace {

// `period` must not exceed the shortest limit: a deadline set between two wake-ups then never
// lies before the next one.
asio::awaitable<void> watch(std::shared_ptr<Conn> c, std::chrono::milliseconds period) {
    while (!c->done) {
        const auto now = SteadyClock::now();
        if (c->deadline <= now) {
            c->timed_out = true;
            boost::system::error_code ec;
            c->sock.close(ec);
            co_return;
        }
        c->watchdog.expires_at(c->deadline - now < period ? c->deadline : now + period);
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

}  // namespace

std::size_t connection_slots(std::uint64_t descriptor_limit) {
    if (descriptor_limit <= kReservedDescriptors) return 1;
    const std::uint64_t slots = (descriptor_limit - kReservedDescriptors) / 2;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(slots, 1, kMaxConnections));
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

    const std::size_t slots = limits.connections ? std::max<std::size_t>(1, *limits.connections)
                                                 : connection_slots(descriptor_limit());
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
        if (!e) a.listen(asio::socket_base::max_listen_connections, e);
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
    co_return std::shared_ptr<Server>(new Server(std::move(impl)));
}

static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self, Server::Impl& srv) {
    AcceptFailures failures;
    for (;;) {
        // With every slot held, the next connection stays in the listen queue until one ends.
        bool full = false;
        {
            std::lock_guard lk(srv.mu);
            if (srv.stopping) co_return;
            full = srv.conns.size() >= srv.slots;
            srv.accept_waits = full;
        }
        if (full) {
            co_await srv.slot_free.wait();
            continue;
        }
        boost::system::error_code ec;
        tcp::socket sock = co_await srv.acceptor.async_accept(kavo_core::net::new_strand(srv.strand),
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
    // its answer and ends. Busy connections close themselves after their answer.
    for (auto& c : open) {
        asio::post(c->sock.get_executor(), [c] {
            boost::system::error_code ec;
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
