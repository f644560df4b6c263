#pragma once
// The long connection's WebSocket once its address is known: the dial (TCP, TLS when asked
// for, the upgrade) and the connected loop, written once for both stream types. Included only
// by ws_plain.cpp and ws_tls.cpp, which instantiate it for one stream type each: in one file
// the two made the slowest and largest file of the build.
#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "kavo_channel/frame.hpp"
#include "kavo_channel/ws.hpp"
#include "kavo_channel/ws_internal.hpp"
#include "kavo_core/http_client.hpp"
#include "kavo_core/log.hpp"

namespace kavo_channel::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kavo_core::Error;

inline constexpr std::int64_t kDialSecs = 15;
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// One open WebSocket. Its handlers run on the connection's strand; the pending read keeps a
// share of it, so it lives until that read has ended, also after the loop has gone.
template <class Ws>
class Conn final : public FrameSink, public std::enable_shared_from_this<Conn<Ws>> {
public:
    template <class... Args>
    explicit Conn(const asio::any_io_executor& ex, Args&&... args) : ws(std::forward<Args>(args)...), wake(ex) {}

    Ws ws;
    asio::steady_timer wake;  // woken (cancelled) by the read's end
    beast::flat_buffer buffer;
    bool reading = false;
    bool read_done = false;
    boost::system::error_code read_ec;
    Clock::time_point last_seen;
    std::chrono::milliseconds send_limit{0};
    std::uint64_t send_limit_secs = 0;

    void start_read() {
        reading = true;
        read_done = false;
        ws.async_read(buffer, [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->read_ec = ec;
            self->read_done = true;
            self->last_seen = Clock::now();
            self->wake.cancel();
        });
    }

    void close_socket() {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    }

    // A peer that stops reading must not hold the loop for ever: a send that takes longer
    // than the idle limit closes the connection.
    asio::awaitable<Result<void>> send(std::string bytes) override {
        auto self = this->shared_from_this();
        auto timed_out = std::make_shared<bool>(false);
        asio::steady_timer watchdog(wake.get_executor());
        watchdog.expires_after(send_limit);
        watchdog.async_wait([self, timed_out](boost::system::error_code e) {
            if (e) return;
            *timed_out = true;
            self->close_socket();
        });
        boost::system::error_code ec;
        co_await ws.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        watchdog.cancel();
        if (*timed_out) co_return kavo_core::fail("WS 发送超时: " + std::to_string(send_limit_secs) + "s 内未写出");
        if (ec) co_return kavo_core::fail(Error(ec.message()).with_context("WS 发送失败"));
        co_return Result<void>{};
    }
};

inline std::string host_header(const kavo_core::http::Url& u) {
    const bool v6 = u.host.find(':') != std::string::npos;
    std::string h = v6 ? "[" + u.host + "]" : u.host;
    if (u.port != (u.tls ? 443 : 80)) h += ":" + std::to_string(u.port);
    return h;
}

inline std::string host_port(const kavo_core::http::Url& u) {
    const bool v6 = u.host.find(':') != std::string::npos;
    return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

// The TLS step of a wss:// dial (ws_tls.cpp).
asio::awaitable<Result<void>> tls_handshake(Conn<TlsWs>& c, const kavo_core::http::Url& url);

// TCP, TLS when asked for, and the WebSocket upgrade, all within the dial limit.
template <class Ws>
asio::awaitable<Result<std::shared_ptr<Conn<Ws>>>> dial(const kavo_core::http::Url& url,
                                                        const std::shared_ptr<ssl::context>& tls,
                                                        const Seams& seams) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Conn<Ws>> conn;
    if constexpr (std::is_same_v<Ws, TlsWs>)
        conn = std::make_shared<Conn<Ws>>(ex, ex, *tls);
    else
        conn = std::make_shared<Conn<Ws>>(ex, ex);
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
    co_await beast::get_lowest_layer(conn->ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (*timed_out) co_return timeout();
    if (ec) co_return kavo_core::fail(Error(ec.message()).with_context("连接 " + host_port(url) + " 失败").with_context("WS 连接失败"));
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        auto tls_ok = co_await tls_handshake(*conn, url);
        if (*timed_out) co_return timeout();
        if (!tls_ok) co_return std::unexpected(std::move(tls_ok.error()));
    }
    co_await conn->ws.async_handshake(host_header(url), url.target, asio::redirect_error(asio::use_awaitable, ec));
    if (*timed_out) co_return timeout();
    if (ec) co_return kavo_core::fail(Error(ec.message()).with_context("WS 握手失败"));
    co_return conn;
}

// Drops the WebSocket without a closing handshake when the connection's life ends, however it ends.
template <class Ws>
struct CloseOnExit {
    std::shared_ptr<Conn<Ws>> c;
    ~CloseOnExit() {
        c->wake.cancel();
        c->close_socket();
    }
};

inline Frame ping_frame(std::int32_t service_id) {
    Frame f;
    f.service = service_id;
    f.headers.push_back({"type", "ping"});
    return f;
}

template <class Ws>
asio::awaitable<Error> connected(std::shared_ptr<Conn<Ws>> c, std::int32_t service_id, std::int64_t ping_interval,
                                 const Links& links, const Seams& seams) {
    CloseOnExit<Ws> closer{c};
    kavo_core::log::info(kTarget, "飞书长连接已建立 ✓");

    const std::uint64_t period_secs = ping_period_secs(ping_interval);
    const std::uint64_t idle_secs = 3 * period_secs;
    const auto period = seams.second * period_secs;
    const auto idle = seams.second * idle_secs;

    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = websocket::stream_base::none();
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    c->ws.set_option(opt);
    beast::get_lowest_layer(c->ws).expires_never();
    c->ws.read_message_max(kMaxMessageBytes);
    c->ws.binary(true);
    // Pings, pongs and the close frame count as signs of life too.
    c->ws.control_callback([raw = c.get()](websocket::frame_type, beast::string_view) { raw->last_seen = Clock::now(); });
    c->send_limit = idle;
    c->send_limit_secs = idle_secs;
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
            if (!sent) co_return sent.error();
            continue;
        }
        if (branch == 2) co_return Error(std::to_string(idle_secs) + "s 无下行数据, 判定链路失活");

        c->reading = false;
        c->read_done = false;
        if (c->read_ec == websocket::error::closed) co_return Error("WS 已关闭");
        if (c->read_ec) co_return Error("WS 读错误: " + c->read_ec.message());
        if (!c->ws.got_binary()) {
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

template <class Ws>
asio::awaitable<Error> dial_and_serve(const kavo_core::http::Url& url, std::shared_ptr<ssl::context> tls,
                                      std::int32_t service_id, std::int64_t ping_interval, const Links& links,
                                      const Seams& seams) {
    auto conn = co_await dial<Ws>(url, tls, seams);
    if (!conn) co_return conn.error();
    co_return co_await connected<Ws>(std::move(*conn), service_id, ping_interval, links, seams);
}

}  // namespace kavo_channel::ws::detail
