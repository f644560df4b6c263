#include "kavo_channel/ws.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kavo_channel/ws_internal.hpp"
#include "kavo_core/http_client.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"

namespace kavo_channel::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kavo_core::Error;
using detail::kTarget;

namespace {

constexpr std::uint64_t kMinPingSecs = 20;
constexpr std::uint64_t kMaxPingSecs = 24 * 60 * 60;
constexpr std::int64_t kDialSecs = 15;
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

bool cancelled(const asio::cancellation_state& st) { return st.cancelled() != asio::cancellation_type::none; }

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
    if (ping_interval < static_cast<std::int64_t>(kMinPingSecs)) return kMinPingSecs;
    return std::min(static_cast<std::uint64_t>(ping_interval), kMaxPingSecs);
}

std::chrono::seconds next_backoff(std::chrono::seconds current) {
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
    const std::size_t slot_count = it == entries_.end() ? static_cast<std::size_t>(sum) : it->second.size();
    const bool stores = seq < sum && seq < slot_count;
    if (stores) {
        const std::size_t old = it == entries_.end() || !it->second[seq] ? 0 : it->second[seq]->size();
        if (bytes_ - old + part.size() > kMaxBytes) {
            kavo_core::log::warn(kTarget, "分片缓存超过上限, 已丢弃",
                                 {{"message_id", message_id}, {"bytes", part.size()}, {"limit", kMaxBytes}});
            return std::nullopt;
        }
    }
    if (it == entries_.end()) {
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
        if (slots[seq]) bytes_ -= slots[seq]->size();
        bytes_ += part.size();
        slots[seq] = std::move(part);
    }
    if (std::any_of(slots.begin(), slots.end(), [](const auto& s) { return !s.has_value(); })) return std::nullopt;
    std::string joined;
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
    const std::string_view type = frame.get_header("type");
    if (type != "event" && type != "card") co_return Result<void>{};
    const std::uint64_t sum = kavo_core::text::parse_u64(frame.get_header("sum")).value_or(1);
    if (sum <= 1) co_return co_await ack_and_process(std::move(frame), sink, links);

    std::string part = frame.payload ? std::move(*frame.payload) : std::string();
    frame.payload.reset();
    const std::string message_id(frame.get_header("message_id"));
    const std::uint64_t seq = kavo_core::text::parse_u64(frame.get_header("seq")).value_or(0);
    auto joined = table.add(message_id, sum, seq, std::move(part));
    if (!joined) co_return Result<void>{};
    frame.payload = std::move(*joined);
    co_return co_await ack_and_process(std::move(frame), sink, links);
}

// ---- one connection -----------------------------------------------------------------------

namespace {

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

Result<std::shared_ptr<ssl::context>> make_tls(const kavo_core::http::Settings& settings) {
    try {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        boost::system::error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) return kavo_core::fail(Error(ec.message()).with_context("无法载入系统 CA 证书"));
        if (settings.extra_ca_file) {
            ctx->load_verify_file(settings.extra_ca_file->string(), ec);
            if (ec) return kavo_core::fail(Error(ec.message()).with_context("无法载入 CA 文件"));
        }
        ctx->set_verify_mode(ssl::verify_peer);
        return ctx;
    } catch (const std::exception& e) {
        return kavo_core::fail(Error(e.what()).with_context("无法建立 TLS 环境"));
    }
}

std::shared_ptr<Conn<PlainWs>> new_conn(const asio::any_io_executor& ex, const std::shared_ptr<ssl::context>&,
                                        PlainWs*) {
    return std::make_shared<Conn<PlainWs>>(ex, ex);
}
std::shared_ptr<Conn<TlsWs>> new_conn(const asio::any_io_executor& ex, const std::shared_ptr<ssl::context>& tls,
                                      TlsWs*) {
    return std::make_shared<Conn<TlsWs>>(ex, ex, *tls);
}

// The TLS step of a wss:// dial: the certificate must name the host (or carry the address).
asio::awaitable<Result<void>> tls_handshake(Conn<TlsWs>& c, const kavo_core::http::Url& url) {
    auto& stream = c.ws.next_layer();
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
asio::awaitable<Result<void>> tls_handshake(Conn<PlainWs>&, const kavo_core::http::Url&) { co_return Result<void>{}; }

// TCP, TLS when asked for, and the WebSocket upgrade, all within the dial limit.
template <class Ws>
asio::awaitable<Result<std::shared_ptr<Conn<Ws>>>> dial(const kavo_core::http::Url& url,
                                                        const std::shared_ptr<ssl::context>& tls,
                                                        const Seams& seams) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = new_conn(ex, tls, static_cast<Ws*>(nullptr));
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
    auto tls_ok = co_await tls_handshake(*conn, url);
    if (*timed_out) co_return timeout();
    if (!tls_ok) co_return std::unexpected(std::move(tls_ok.error()));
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

Frame ping_frame(std::int32_t service_id) {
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

// The endpoint handshake as a task of its own, awaited through a timer of this strand. A stop
// then ends the wait at once; the request itself finishes unseen in the background, and its
// completion holds a share of the client, whose members the request reads when it starts,
// maybe after the stopped supervisor has let go of its own share. (Asio 1.81 forwards a
// cancellation into a coroutine spawned on another executor through a pointer that dies with
// the coroutine, and the HTTP client spawns one per request.)
asio::awaitable<Result<feishu::WsEndpoint>> fetch_endpoint(std::shared_ptr<FeishuClient> client) {
    struct Pending {
        explicit Pending(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
        std::optional<Result<feishu::WsEndpoint>> result;
        asio::steady_timer wake;
    };
    auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending>(ex);
    asio::co_spawn(detail::base_executor(ex), client->fetch_ws_endpoint(),
                   asio::bind_executor(ex, [pending, client](std::exception_ptr e, Result<feishu::WsEndpoint> r) {
                       if (e) r = kavo_core::fail("长连接握手异常");
                       pending->result = std::move(r);
                       pending->wake.cancel();
                   }));
    if (!pending->result) {
        boost::system::error_code ec;
        co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!pending->result) co_return kavo_core::fail("长连接已停止");
    co_return std::move(*pending->result);
}

// One connection, on a strand.
asio::awaitable<Error> connection(const Links& links, const Seams& seams) {
    auto endpoint = co_await fetch_endpoint(links.client);
    if (!endpoint) co_return endpoint.error();
    const std::int32_t service_id = service_id_of(endpoint->url);
    kavo_core::log::info(kTarget, "飞书长连接: 拨号中", {{"service_id", service_id}});
    auto url = parse_ws_url(endpoint->url);
    if (!url) co_return url.error();
    if (!url->tls)
        co_return co_await dial_and_serve<PlainWs>(*url, nullptr, service_id, endpoint->ping_interval, links, seams);
    auto tls = make_tls(links.client->http_settings());
    if (!tls) co_return tls.error();
    co_return co_await dial_and_serve<TlsWs>(*url, std::move(*tls), service_id, endpoint->ping_interval, links, seams);
}

}  // namespace

asio::awaitable<Error> connect_once(const Links& links, const Seams& seams) {
    auto ex = co_await asio::this_coro::executor;
    // On a strand already (as under spawn_run) the connection runs right here, so that a
    // cancellation reaches its waits directly.
    if (detail::on_strand(ex)) co_return co_await connection(links, seams);
    co_return co_await asio::co_spawn(asio::make_strand(ex), connection(links, seams), asio::use_awaitable);
}

// ---- the supervisor -----------------------------------------------------------------------

asio::awaitable<void> run(FeishuCfg cfg, std::shared_ptr<FeishuClient> client, kavo_core::events::EventBus bus,
                          std::shared_ptr<kavo_core::traits::Brain> brain, std::shared_ptr<kavo_memory::Memory> memory,
                          std::shared_ptr<kavo_exec::Exec> exec, std::shared_ptr<kavo_soul::care::CareEngine> care,
                          std::shared_ptr<const kavo_memory::skills::SkillStore> skills, Seams seams) {
    const Links links{std::move(cfg),  std::move(client), std::move(bus),  std::move(brain),
                      std::move(memory), std::move(exec), std::move(care), std::move(skills)};
    auto ex = co_await asio::this_coro::executor;
    std::chrono::seconds backoff(5);
    for (;;) {
        Error why;
        try {
            why = co_await connect_once(links, seams);
        } catch (const std::exception& e) {
            why = Error(e.what()).with_context("长连接内部错误");
        }
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        kavo_core::log::warn(kTarget, "飞书长连接断开, 稍后重连", {{"error", why.chain()}});
        if (seams.on_backoff) seams.on_backoff(backoff);
        asio::steady_timer sleep(ex);
        sleep.expires_after(seams.second * backoff.count());
        boost::system::error_code ec;
        try {
            co_await sleep.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        } catch (const std::exception&) {
            // Thrown only when the task was cancelled before the wait began.
        }
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        backoff = next_backoff(backoff);
    }
}

struct RunHandle::State {
    explicit State(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;   // on the strand
    bool done = false;                          // on the strand
    std::vector<asio::steady_timer*> waiters;  // stop() calls waiting for the end, on the strand
    std::atomic<bool> finished{false};
};

asio::awaitable<RunHandle> spawn_run(FeishuCfg cfg, std::shared_ptr<FeishuClient> client,
                                     kavo_core::events::EventBus bus, std::shared_ptr<kavo_core::traits::Brain> brain,
                                     std::shared_ptr<kavo_memory::Memory> memory, std::shared_ptr<kavo_exec::Exec> exec,
                                     std::shared_ptr<kavo_soul::care::CareEngine> care,
                                     std::shared_ptr<const kavo_memory::skills::SkillStore> skills, Seams seams) {
    auto state = std::make_shared<RunHandle::State>(detail::base_executor(co_await asio::this_coro::executor));
    auto on_end = [state](std::exception_ptr) {
        state->done = true;
        state->finished = true;
        for (auto* w : state->waiters) w->cancel();
    };
    // Started from the strand, so that the cancellation slot is set up where it is emitted.
    asio::post(state->strand, [state, on_end, task = run(std::move(cfg), std::move(client), std::move(bus),
                                                         std::move(brain), std::move(memory), std::move(exec),
                                                         std::move(care), std::move(skills), std::move(seams))]() mutable {
        asio::co_spawn(state->strand, std::move(task),
                       asio::bind_cancellation_slot(state->signal.slot(), asio::bind_executor(state->strand, on_end)));
    });
    co_return RunHandle(state);
}

namespace {

// Runs on the supervisor's strand, where its cancellation slot lives.
asio::awaitable<void> stop_on_strand(std::shared_ptr<RunHandle::State> s) {
    if (s->done) co_return;
    s->signal.emit(asio::cancellation_type::terminal);
    if (s->done) co_return;
    asio::steady_timer t(s->strand, Clock::time_point::max());
    s->waiters.push_back(&t);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(s->waiters, &t);
}

}  // namespace

asio::awaitable<void> RunHandle::stop() {
    if (!s_) co_return;
    // A named coroutine rather than a capturing lambda: g++ 12 destroys a lambda's captures
    // twice when co_spawn keeps the lambda in its entry frame.
    auto s = s_;
    co_await asio::co_spawn(s->strand, stop_on_strand(s), asio::use_awaitable);
}

bool RunHandle::finished() const { return !s_ || s_->finished; }

}  // namespace kavo_channel::ws
