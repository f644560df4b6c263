#include "kavo_channel/http.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>

#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"

namespace kavo_channel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using kavo_core::fail;

namespace {

constexpr const char* kTarget = "kavo_channel::http";
constexpr const char* kHealthPath = "/health";
constexpr const char* kChatPath = "/v1/chat/completions";

Answer text_answer(unsigned status, std::string body) { return Answer{status, kTextPlain, std::move(body)}; }

}  // namespace

// ---------------------------------------------------------------------------------------
// The server

namespace {

using SteadyClock = std::chrono::steady_clock;

// One accepted connection; every member is used only on the connection's strand.
//
// Its time limits share one watchdog timer: an operation only moves `deadline`, and the
// watchdog, waking at the deadline or at least once per limit, closes the socket once the
// deadline has passed. Arming a timer per read and write would take the runtime's one timer
// lock several times for every request.
struct Conn {
    explicit Conn(tcp::socket s) : sock(std::move(s)), watchdog(sock.get_executor()) {}
    tcp::socket sock;
    asio::steady_timer watchdog;
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    bool idle = true;       // waiting for a request head
    bool timed_out = false;  // closed by the watchdog
    bool done = false;

    void limit(std::chrono::milliseconds d) { deadline = SteadyClock::now() + d; }
    void unlimited() { deadline = SteadyClock::time_point::max(); }
};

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

using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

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

}  // namespace

struct Server::Impl {
    Impl(asio::any_io_executor ex, AppState st, Responder r, Limits l)
        : state(std::move(st)), respond(std::move(r)), limits(l), strand(asio::make_strand(ex)),
          acceptor(strand), bell(strand, 1) {}

    AppState state;
    Responder respond;
    Limits limits;
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;

    std::mutex mu;
    std::unordered_set<std::shared_ptr<Conn>> conns;
    bool stopping = false;
    Bell bell;  // rung when the last connection leaves after the stop began

    bool is_stopping() {
        std::lock_guard lk(mu);
        return stopping;
    }
    void forget(const std::shared_ptr<Conn>& c) {
        bool ring = false;
        {
            std::lock_guard lk(mu);
            conns.erase(c);
            ring = stopping && conns.empty();
        }
        if (ring) bell.try_send(boost::system::error_code{});
    }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
std::uint16_t Server::port() const { return impl_->port; }
const AppState& Server::state() const { return impl_->state; }
std::size_t Server::connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->conns.size();
}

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

    auto impl = std::make_unique<Impl>(ex, std::move(state), std::move(respond), limits);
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

namespace {

struct Outcome {
    Answer answer;
    std::string allow;    // Allow field of a 405
    bool close = false;   // close the connection after the answer
    bool silent = false;  // the connection is gone (stalled body): no answer at all
};

Outcome answer_with(Answer a) { return Outcome{std::move(a), {}, false, false}; }
Outcome not_allowed(const char* allow) { return Outcome{Answer{405, "", ""}, allow, false, false}; }
Outcome answer_then_close(Answer a) { return Outcome{std::move(a), {}, true, false}; }

bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// Reads the rest of the body (at most `limit` bytes), each read bounded by `stall`.
asio::awaitable<boost::system::error_code> read_body(Conn& c, beast::flat_buffer& buf, Parser& p, std::size_t limit,
                                                     std::chrono::milliseconds stall) {
    p.body_limit(limit);
    boost::system::error_code ec;
    while (!p.is_done()) {
        c.limit(stall);
        co_await bhttp::async_read_some(c.sock, buf, p, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    c.unlimited();
    co_return ec;
}

bool expects_continue(const Parser& p) {
    auto it = p.get().find(bhttp::field::expect);
    return it != p.get().end() && beast::iequals(it->value(), "100-continue");
}

asio::awaitable<void> send_continue(Conn& c, std::chrono::milliseconds stall) {
    bhttp::response<bhttp::empty_body> r{bhttp::status::continue_, 11};
    boost::system::error_code ec;
    c.limit(stall);
    co_await bhttp::async_write(c.sock, r, asio::redirect_error(asio::use_awaitable, ec));
    c.unlimited();
}

}  // namespace

// The route table: "/health" (GET, HEAD), "/v1/chat/completions" (POST, behind the key
// check, which also sees the other methods on that path), everything else 404.
static asio::awaitable<Outcome> route(Server::Impl& srv, Conn& c, beast::flat_buffer& buf, Parser& p) {
    const auto& req = p.get();
    std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const auto method = req.method();

    if (path == kHealthPath) {
        if (method == bhttp::verb::get || method == bhttp::verb::head) co_return answer_with(health());
        co_return not_allowed("GET,HEAD");
    }
    if (path != kChatPath) co_return answer_with(Answer{404, "", ""});

    std::string authorization;
    const bool has_auth = req.find(bhttp::field::authorization) != req.end();
    if (has_auth) authorization = std::string(req.find(bhttp::field::authorization)->value());
    if (auto refused = auth(srv.state, has_auth ? &authorization : nullptr)) co_return answer_with(*refused);
    if (method != bhttp::verb::post) co_return not_allowed("POST");

    auto ct = req.find(bhttp::field::content_type);
    if (ct == req.end() || !is_json_content_type(ct->value()))
        co_return answer_with(text_answer(415, "Expected request with `Content-Type: application/json`"));

    const Answer too_long = text_answer(413, "Failed to buffer the request body: length limit exceeded");
    if (p.content_length() && *p.content_length() > srv.limits.body_bytes) co_return answer_then_close(too_long);
    if (!p.is_done() && expects_continue(p)) co_await send_continue(c, srv.limits.stall);
    const auto ec = co_await read_body(c, buf, p, srv.limits.body_bytes, srv.limits.stall);
    if (ec == bhttp::error::body_limit) co_return answer_then_close(too_long);
    if (c.timed_out) co_return Outcome{{}, {}, true, true};
    if (ec) co_return answer_then_close(text_answer(400, "Failed to buffer the request body: " + ec.message()));

    auto body = read_chat_req(p.get().body());
    if (!body) co_return answer_with(text_answer(body.error().status, std::move(body.error().text)));
    co_return answer_with(co_await chat(srv.state, std::move(*body), srv.respond));
}

// The answer as bytes: the status line, the fields this API sends and the body (none after
// HEAD), so that one write of one buffer sends it.
static std::string render(const Outcome& o, unsigned version, bool keep_alive, bool head) {
    const Answer& a = o.answer;
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(a.status));
    std::string out;
    out.reserve(160 + a.body.size());
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(a.status);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\n";
    if (!a.content_type.empty()) out += "Content-Type: " + a.content_type + "\r\n";
    if (!o.allow.empty()) out += "Allow: " + o.allow + "\r\n";
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    if (version != 10 && !keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head) out += a.body;
    return out;
}

static asio::awaitable<bool> write_answer(Server::Impl& srv, Conn& c, const Parser& p, const Outcome& o,
                                          bool keep_alive) {
    const auto& req = p.get();
    const std::string bytes = render(o, req.version(), keep_alive, req.method() == bhttp::verb::head);
    boost::system::error_code ec;
    c.limit(srv.limits.stall);
    co_await asio::async_write(c.sock, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    c.unlimited();
    co_return !ec;
}

static asio::awaitable<void> refuse_head(Server::Impl& srv, Conn& c, bhttp::status status) {
    bhttp::response<bhttp::empty_body> res{status, 11};
    res.keep_alive(false);
    res.prepare_payload();
    boost::system::error_code ec;
    c.limit(srv.limits.stall);
    co_await bhttp::async_write(c.sock, res, asio::redirect_error(asio::use_awaitable, ec));
}

// After an answer that leaves a body unread (413, say), closing at once would make the
// kernel reset the connection and could throw the answer away before the client read it. So
// the sending side is shut first and what the client still sends is read and dropped, for a
// few seconds and a few MiB at most.
static asio::awaitable<void> linger(Conn& c) {
    boost::system::error_code ec;
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    c.limit(std::chrono::seconds(5));
    std::size_t dropped = 0;
    std::array<char, 16384> sink;
    while (dropped < 16 * 1024 * 1024) {
        const std::size_t n =
            co_await c.sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        dropped += n;
    }
    c.unlimited();
}

// `self` keeps the server (and `srv`) alive for as long as the connection is served.
static asio::awaitable<void> session(std::shared_ptr<Server> self, Server::Impl& srv, std::shared_ptr<Conn> c) {
    (void)self;
    struct Leave {
        Server::Impl& srv;
        std::shared_ptr<Conn>& c;
        ~Leave() {
            boost::system::error_code ec;
            c->done = true;
            c->watchdog.cancel();
            c->sock.shutdown(tcp::socket::shutdown_both, ec);
            c->sock.close(ec);
            srv.forget(c);
        }
    } leave{srv, c};
    try {
        beast::flat_buffer buf;
        for (;;) {
            Parser p;
            p.header_limit(static_cast<std::uint32_t>(srv.limits.head_bytes));
            p.body_limit(boost::none);  // the route decides; a long body must not hide a 401
            boost::system::error_code ec;
            c->limit(srv.limits.head);
            co_await bhttp::async_read_header(c->sock, buf, p, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == bhttp::error::header_limit) co_await refuse_head(srv, *c, bhttp::status::request_header_fields_too_large);
                else if (is_parse_error(ec)) co_await refuse_head(srv, *c, bhttp::status::bad_request);
                co_return;
            }
            c->idle = false;
            c->unlimited();

            Outcome o = co_await route(srv, *c, buf, p);
            if (o.silent) co_return;
            // An unread body must be taken off the wire before the next request; one the client
            // may still be holding back (100-continue) or that is too long ends the connection.
            bool keep = p.get().keep_alive() && !o.close && !srv.is_stopping();
            if (keep && !p.is_done()) {
                const auto len = p.content_length();
                if (expects_continue(p) || (len && *len > srv.limits.body_bytes)) keep = false;
            }
            if (!co_await write_answer(srv, *c, p, o, keep)) co_return;
            if (!keep) {
                if (!p.is_done()) co_await linger(*c);
                co_return;
            }
            if (!p.is_done()) {
                const auto drained = co_await read_body(*c, buf, p, srv.limits.body_bytes, srv.limits.stall);
                if (drained) co_return;
            }
            if (srv.is_stopping()) co_return;
            c->idle = true;
        }
    } catch (const std::exception& e) {
        kavo_core::log::error(kTarget, "HTTP 连接处理异常", {{"error", e.what()}});
    }
}

static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self, Server::Impl& srv) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket sock = co_await srv.acceptor.async_accept(asio::make_strand(srv.strand.get_inner_executor()),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !srv.acceptor.is_open()) co_return;
        if (ec) {
            if (accept_error_is_per_connection(ec)) continue;
            // Out of descriptors or memory: wait a moment instead of spinning.
            kavo_core::log::warn(kTarget, "HTTP 接受连接失败, 稍后再试", {{"error", system_error_text(ec)}});
            asio::steady_timer t(srv.strand, std::chrono::milliseconds(100));
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        sock.set_option(tcp::no_delay(true), ec);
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
        srv.stopping = true;
        open.assign(srv.conns.begin(), srv.conns.end());
    }
    asio::post(srv.strand, [self, &srv] {
        boost::system::error_code ec;
        srv.acceptor.close(ec);
    });
    // Idle connections are closed now; busy ones close themselves after their answer.
    for (auto& c : open) {
        asio::post(c->sock.get_executor(), [c] {
            boost::system::error_code ec;
            if (c->idle) c->sock.close(ec);
        });
    }
    open.clear();
    for (;;) {
        {
            std::lock_guard lk(srv.mu);
            if (srv.conns.empty()) break;
        }
        boost::system::error_code ec;
        co_await srv.bell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return Result<void>{};
}

}  // namespace kavo_channel::http
