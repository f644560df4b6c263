// The long connection once its address is known: the dial (TCP, TLS with the certificate
// checked, the WebSocket upgrade) within its limit, and the connected loop (pings, reading,
// the idle limit, the frames). The WebSocket stream itself is in ws_stream.cpp.
#include "kavo_channel/ws_conn.hpp"

#include <algorithm>
#include <exception>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kavo_channel/frame.hpp"
#include "kavo_core/byte_stream.hpp"
#include "kavo_core/log.hpp"

namespace kavo_channel::ws::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using kavo_core::Error;

Conn::Conn(const asio::any_io_executor& ex, asio::ssl::context* tls)
    : ws(make_socket(ex, tls)), wake(ex), close_timer(ex) {}

kavo_core::net::ByteStream& Conn::transport() { return detail::transport(*ws); }

void Conn::close_socket() {
    boost::system::error_code ec;
    transport().tcp().close(ec);
}

void Conn::configure() {
    // Pings, pongs and the close frame count as signs of life too.
    detail::configure(*ws, kMaxMessageBytes, [this](bool close) {
        last_seen = Clock::now();
        if (!close || close_seen) return;
        // The library answers the close frame next, waiting first for a ping still being
        // written; a peer that reads nothing more must not hold the connection on that answer.
        close_seen = true;
        close_timer.expires_after(close_limit);
        close_timer.async_wait([weak = weak_from_this()](boost::system::error_code e) {
            if (e) return;
            if (auto c = weak.lock()) c->close_socket();
        });
    });
}

void Conn::start_read() {
    reading = true;
    read_done = false;
    detail::start_read(*ws, buffer, [self = shared_from_this()](boost::system::error_code ec, bool closed, bool binary) {
        self->read_ec = ec;
        // Once the close frame is in, the read ends however its answer went.
        self->read_closed = closed || self->close_seen;
        self->read_binary = binary;
        self->read_done = true;
        self->last_seen = Clock::now();
        self->wake.cancel();
    });
}

asio::awaitable<Result<void>> Conn::send(std::string bytes) {
    auto self = shared_from_this();
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer watchdog(wake.get_executor());
    watchdog.expires_after(send_limit);
    watchdog.async_wait([self, timed_out](boost::system::error_code e) {
        if (e) return;
        *timed_out = true;
        self->close_socket();
    });
    const auto ec = co_await detail::write(*ws, asio::buffer(bytes));
    watchdog.cancel();
    if (*timed_out) co_return kavo_core::fail("WS 发送超时: " + std::to_string(send_limit_secs) + "s 内未写出");
    if (ec) co_return kavo_core::fail(Error(ec.message()).with_context("WS 发送失败"));
    co_return Result<void>{};
}

std::string host_header(const kavo_core::http::Url& u) {
    const bool v6 = u.host.find(':') != std::string::npos;
    std::string h = v6 ? "[" + u.host + "]" : u.host;
    if (u.port != (u.tls ? 443 : 80)) h += ":" + std::to_string(u.port);
    return h;
}

std::string host_port(const kavo_core::http::Url& u) {
    const bool v6 = u.host.find(':') != std::string::npos;
    return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

asio::awaitable<Result<std::shared_ptr<Conn>>> dial(const kavo_core::http::Url& url,
                                                    const std::shared_ptr<asio::ssl::context>& tls,
                                                    const Seams& seams) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Conn>(ex, tls.get());
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer watchdog(ex);
    watchdog.expires_after(seams.dial_limit);
    watchdog.async_wait([resolver, weak = std::weak_ptr(conn), timed_out](boost::system::error_code e) {
        if (e) return;
        *timed_out = true;
        resolver->cancel();
        if (auto c = weak.lock()) c->close_socket();
    });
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
    co_await asio::async_connect(conn->transport().tcp(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (*timed_out) co_return timeout();
    if (ec) co_return kavo_core::fail(Error(ec.message()).with_context("连接 " + host_port(url) + " 失败").with_context("WS 连接失败"));
    if (tls) {
        auto tls_ok = co_await tls_handshake(*conn, url);
        if (*timed_out) co_return timeout();
        if (!tls_ok) co_return std::unexpected(std::move(tls_ok.error()));
    }
    ec = co_await detail::handshake(*conn->ws, host_header(url), url.target);
    if (*timed_out) co_return timeout();
    if (ec) co_return kavo_core::fail(Error(ec.message()).with_context("WS 握手失败"));
    co_return conn;
}

// The TLS step of a wss:// dial: the certificate must name the host (or carry the address).
asio::awaitable<Result<void>> tls_handshake(Conn& c, const kavo_core::http::Url& url) {
    auto& stream = c.transport();
    SSL* native = stream.native_handle();
    boost::system::error_code addr_ec;
    asio::ip::make_address(url.host, addr_ec);
    const bool pinned = !addr_ec ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url.host.c_str()) == 1
                                 : SSL_set1_host(native, url.host.c_str()) == 1 &&
                                       SSL_set_tlsext_host_name(native, url.host.c_str()) == 1;
    if (!pinned) co_return kavo_core::fail(Error("无法设置证书主机名校验").with_context("WS TLS 握手失败"));
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        Error e(ec.message());
        const long verdict = SSL_get_verify_result(native);
        if (verdict != X509_V_OK) e.with_context(std::string("证书校验失败: ") + X509_verify_cert_error_string(verdict));
        co_return kavo_core::fail(std::move(e).with_context("WS TLS 握手失败"));
    }
    co_return Result<void>{};
}

namespace {

// Drops the WebSocket without a closing handshake when the connection's life ends, however it ends.
struct CloseOnExit {
    std::shared_ptr<Conn> c;
    ~CloseOnExit() {
        c->wake.cancel();
        c->close_timer.cancel();
        c->close_socket();
    }
};

Frame ping_frame(std::int32_t service_id) {
    Frame f;
    f.service = service_id;
    f.headers.push_back({"type", "ping"});
    return f;
}

asio::awaitable<Error> connected(std::shared_ptr<Conn> c, std::int32_t service_id, std::int64_t ping_interval,
                                 const Links& links, const Seams& seams) {
    CloseOnExit closer{c};
    kavo_core::log::info(kTarget, "飞书长连接已建立 ✓");

    const std::uint64_t period_secs = ping_period_secs(ping_interval);
    const std::uint64_t idle_secs = 3 * period_secs;
    const auto period = seams.second * period_secs;
    const auto idle = seams.second * idle_secs;

    c->configure();
    c->send_limit = idle;
    c->send_limit_secs = idle_secs;
    c->close_limit = seams.close_limit;
    c->last_seen = Clock::now();
    auto next_tick = c->last_seen + period;
    SplitTable table;
    std::minstd_rand pick(std::random_device{}());

    for (;;) {
        if (!c->reading) c->start_read();
        const auto now = Clock::now();
        const auto deadline = c->last_seen + idle;
        // Of the branches ready now, the first in cyclic order from a random start: none of
        // them starves the others when several are ready at once.
        const bool ready[3] = {now >= next_tick, c->read_done, now >= deadline};
        const unsigned start = pick() % 3;
        int branch = -1;
        for (unsigned k = 0; k < 3 && branch < 0; ++k)
            if (ready[(start + k) % 3]) branch = static_cast<int>((start + k) % 3);

        if (branch < 0) {
            c->wake.expires_at(std::min(next_tick, deadline));
            boost::system::error_code ec;
            co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error("长连接已停止");
            continue;
        }
        if (branch == 0) {
            next_tick += period;  // a missed tick fires at once on a later pass
            auto sent = co_await c->send(encode(ping_frame(service_id)));
            // A ping under way when the close frame came in fails once the close's answer
            // runs out of time: the connection ended with the close.
            if (!sent) co_return c->close_seen ? Error("WS 已关闭") : sent.error();
            continue;
        }
        if (branch == 2) co_return Error(std::to_string(idle_secs) + "s 无下行数据, 判定链路失活");

        c->reading = false;
        c->read_done = false;
        if (c->read_closed) co_return Error("WS 已关闭");
        if (c->read_ec) co_return Error("WS 读错误: " + c->read_ec.message());
        if (!c->read_binary) {
            c->buffer.consume(c->buffer.size());
            continue;
        }
        const auto data = c->buffer.cdata();
        auto frame = decode(std::string_view(static_cast<const char*>(data.data()), data.size()));
        c->buffer.consume(c->buffer.size());
        if (!frame) co_return frame.error();
        if (frame->method == kMethodControl) continue;
        if (frame->method != kMethodData) {
            kavo_core::log::debug(kTarget, "未知帧类型, 忽略", {{"m", frame->method}});
            continue;
        }
        auto step = co_await handle_data_frame(std::move(*frame), table, *c, links);
        if (!step) co_return step.error();
    }
}

}  // namespace

asio::awaitable<Error> serve(const kavo_core::http::Url& url, std::int32_t service_id, std::int64_t ping_interval,
                             const Links& links, const Seams& seams) {
    // The context lives as long as the connection that was made with it.
    std::shared_ptr<asio::ssl::context> tls;
    if (url.tls) {
        auto made = kavo_core::http::tls_context(links.client->http_settings());
        if (!made) co_return made.error();
        tls = std::move(*made);
    }
    auto conn = co_await dial(url, tls, seams);
    if (!conn) co_return conn.error();
    co_return co_await connected(std::move(*conn), service_id, ping_interval, links, seams);
}

}  // namespace kavo_channel::ws::detail
