// The long connection's dial: TCP, TLS when asked for (ws_tls.cpp), and the WebSocket upgrade
// (ws_upgrade.cpp), within the dial limit.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_channel/ws_conn.hpp"
#include "kavo_core/byte_stream.hpp"

namespace kavo_channel::ws::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using kavo_core::Error;

// Builds the Host header value. A host holding any colon is taken as an IPv6 literal and
// bracketed, and the port is added only when it differs from the scheme's default. For example,
// host "::1" on port 8080 without TLS gives "[::1]:8080", and "example.org" on 443 with TLS gives
// "example.org".
std::string host_header(const kavo_core::http::Url& u) {
    const bool v6 = u.host.find(':') != std::string::npos;
    std::string h = v6 ? "[" + u.host + "]" : u.host;
    if (u.port != (u.tls ? 443 : 80)) h += ":" + std::to_string(u.port);
    return h;
}

// Unlike host_header, always appends the port. The result only names the peer in the connect
// error.
std::string host_port(const kavo_core::http::Url& u) {
    const bool v6 = u.host.find(':') != std::string::npos;
    return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

// Each step is awaited in turn, and after each one the timeout flag is checked before the error
// code. A watchdog that fires cancels the resolver or closes the socket, which makes the pending
// step fail. Checking the flag first reports that as the dial timeout, not as the step's own
// error.
asio::awaitable<Result<std::shared_ptr<Conn>>> dial(const kavo_core::http::Url& url,
                                                    const std::shared_ptr<asio::ssl::context>& tls,
                                                    const Seams& seams) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Conn>(ex, tls.get());
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer watchdog(ex);
    watchdog.expires_after(seams.dial_limit);
    // The handler holds a share of the resolver but only a weak reference to the connection, so
    // the watchdog never keeps a failed dial's connection alive. A non-zero e means the timer was
    // cancelled, and then nothing happens.
    watchdog.async_wait([resolver, weak = std::weak_ptr(conn), timed_out](boost::system::error_code e) {
        if (e) return;
        *timed_out = true;
        resolver->cancel();
        if (auto c = weak.lock()) c->close_socket();
    });
    // Cancels the watchdog on every way out, including success, so its handler sees an error and
    // leaves the returned connection open.
    struct Disarm {
        asio::steady_timer& t;
        ~Disarm() { t.cancel(); }
    } disarm{watchdog};
    auto timeout = [] { return kavo_core::fail("WS 拨号超时: " + std::to_string(kDialSecs) + "s 内未连上"); };

    boost::system::error_code ec;
    auto endpoints = co_await resolver->async_resolve(url.host, std::to_string(url.port), tcp::resolver::numeric_service,
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (*timed_out) co_return timeout();
    if (ec) co_return kavo_core::fail(Error(ec.message()).with_context("无法解析主机 " + url.host).with_context("WS 连接失败"));
    co_await conn->transport().tcp().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (*timed_out) co_return timeout();
    if (ec) co_return kavo_core::fail(Error(ec.message()).with_context("连接 " + host_port(url) + " 失败").with_context("WS 连接失败"));
    if (tls) {
        auto tls_ok = co_await tls_handshake(*conn, url);
        if (*timed_out) co_return timeout();
        if (!tls_ok) co_return std::unexpected(std::move(tls_ok.error()));
    }
    // Reached only after TCP, and TLS when asked for, have succeeded. The upgrade uses the same
    // Host value rules as host_header.
    ec = co_await handshake(*conn->ws, host_header(url), url.target);
    if (*timed_out) co_return timeout();
    if (ec) co_return kavo_core::fail(Error(ec.message()).with_context("WS 握手失败"));
    co_return conn;
}

}  // namespace kavo_channel::ws::detail
