// One connection of the HTTP API: its reads (the request reader keeps their bounds), the
// route table, the answers, and keep-alive.
#include <array>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "kavo_channel/http_conn.hpp"
#include "kavo_channel/http_reader.hpp"
#include "kavo_core/continuation.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"

namespace kavo_channel::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr const char* kHealthPath = "/health";
constexpr const char* kChatPath = "/v1/chat/completions";

struct Outcome {
    Answer answer;
    std::string allow;    // Allow field of a 405
    bool close = false;   // close the connection after the answer
    bool silent = false;  // the connection is gone (stalled body): no answer at all
};

Outcome answer_with(Answer a) { return Outcome{std::move(a), {}, false, false}; }
Outcome not_allowed(const char* allow) { return Outcome{Answer{405, "", ""}, allow, false, false}; }
Outcome answer_then_close(Answer a) { return Outcome{std::move(a), {}, true, false}; }

// Memory that ran out (or another fault) on a request's road: the client is told, rather than
// left with a closed connection, and the connection closes, since where the request ends is
// no longer known.
Outcome fault_answer(const std::string& what) {
    kavo_core::log::error(kTarget, "HTTP 请求处理异常", {{"error", what}});
    kavo_core::json::Json body = kavo_core::json::Json::object();
    body["error"] = "内部错误: " + what;
    return answer_then_close(Answer{500, kJson, kavo_core::json::dump(body)});
}

using Step = RequestReader::Step;

asio::mutable_buffer space_of(RequestReader& rd) {
    const auto s = rd.space();
    return {s.data(), s.size()};
}

// Reads the rest of the request (the reader bounds it), each read bounded by `stall`, and all
// of them by `by` and by the stop's bound on arrival. Empty when the request was read whole or
// the reader refused it; otherwise the socket's error. With `srv`, the body is only read past
// and the reading ends (operation_aborted) once the server stops.
asio::awaitable<boost::system::error_code> read_body(Conn& c, RequestReader& rd, std::chrono::milliseconds stall,
                                                     SteadyClock::time_point by, const Server::Impl* srv = nullptr) {
    boost::system::error_code ec;
    // What has already come (a short body comes with its head) is taken here at once; only a
    // body still under way is awaited.
    bool waiting = false;
    while (rd.parse() == Step::more) {
        std::size_t n = 0;
        if (!waiting) {
            n = c.sock.read_some(space_of(rd), ec);
            waiting = ec == asio::error::would_block || ec == asio::error::try_again;
            if (waiting) ec = {};
        }
        if (waiting && srv && srv->is_stopping()) ec = asio::error::operation_aborted;
        if (ec) break;
        if (waiting) {
            c.limit_arrival(stall);
            if (c.deadline > by) c.set_deadline(by);
            c.arriving = srv == nullptr;
            n = co_await c.sock.async_read_some(space_of(rd),
                                                asio::redirect_error(kavo_core::net::resume_here, ec));
            c.arriving = false;
            c.unlimited();
        }
        if (ec) break;
        rd.received(n);
    }
    co_return ec;
}

// Writes the bytes whole, the write bounded by `stall`. Every answer goes out through here as
// bytes rendered by hand, so that Beast's serializer is not compiled in as well.
asio::awaitable<boost::system::error_code> write_all(Conn& c, std::string_view bytes, std::chrono::milliseconds stall) {
    boost::system::error_code ec;
    c.limit(stall);
    co_await asio::async_write(c.sock, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(kavo_core::net::resume_here, ec));
    c.unlimited();
    co_return ec;
}

// Takes what the client has sent already, without waiting: false when nothing has come.
bool take_arrived(Conn& c, RequestReader& rd) {
    boost::system::error_code ec;
    const std::size_t n = c.sock.read_some(space_of(rd), ec);
    if (ec || n == 0) return false;
    rd.received(n);
    return true;
}

asio::awaitable<void> send_continue(Conn& c, std::chrono::milliseconds stall) {
    co_await write_all(c, "HTTP/1.1 100 Continue\r\n\r\n", stall);
}

}  // namespace

// The route table: "/health" (GET, HEAD), "/v1/chat/completions" (POST, behind the key
// check, which also sees the other methods on that path), everything else 404.
static asio::awaitable<Outcome> route(Server::Impl& srv, Conn& c, RequestReader& rd) {
    const std::string_view target = rd.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const std::string_view method = rd.method();

    if (path == kHealthPath) {
        if (method == "GET" || method == "HEAD") co_return answer_with(health());
        co_return not_allowed("GET,HEAD");
    }
    if (path != kChatPath) co_return answer_with(Answer{404, "", ""});

    std::string authorization;
    const auto auth_field = rd.field("authorization");
    if (auth_field) authorization = std::string(*auth_field);
    if (auto refused = auth(srv.state, auth_field ? &authorization : nullptr)) co_return answer_with(*refused);
    if (method != "POST") co_return not_allowed("POST");

    const auto ct = rd.field("content-type");
    if (!ct || !is_json_content_type(*ct))
        co_return answer_with(text_answer(415, "Expected request with `Content-Type: application/json`"));

    // From here on the request is the owner's: it keeps its slot (http.hpp).
    c.holding(Conn::Hold::owner);
    // A declared length over the limit is refused here, before the client is told to go on.
    if (rd.parse() == Step::refused) co_return answer_then_close(rd.refusal());
    if (!rd.done() && rd.expects_continue()) co_await send_continue(c, srv.limits.stall);
    const auto ec = co_await read_body(c, rd, srv.limits.stall, SteadyClock::time_point::max());
    if (c.cut) co_return Outcome{{}, {}, true, true};
    if (ec) co_return answer_then_close(text_answer(400, "Failed to buffer the request body: " + ec.message()));
    if (!rd.done()) co_return answer_then_close(rd.refusal());

    auto body = read_chat_req(rd.body());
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
    // Appended piece by piece: each "a" + b + "c" would allocate a string of its own.
    auto field = [&out](std::string_view name, std::string_view value) {
        out.append(name);
        out.append(value);
        out.append("\r\n");
    };
    if (!a.content_type.empty()) field("Content-Type: ", a.content_type);
    if (!o.allow.empty()) field("Allow: ", o.allow);
    field("Content-Length: ", std::to_string(a.body.size()));
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    if (version != 10 && !keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head) out += a.body;
    return out;
}

static asio::awaitable<bool> write_answer(Server::Impl& srv, Conn& c, const RequestReader& rd, const Outcome& o,
                                          bool keep_alive) {
    const std::string bytes = render(o, rd.version(), keep_alive, rd.method() == "HEAD");
    // An answer usually fits in the socket's send buffer: written at once, here, it takes no
    // trip through the runtime's queue, which all of the runtime's threads share. Only what the
    // kernel does not take is left to an asynchronous write.
    boost::system::error_code ec;
    std::size_t sent = c.sock.write_some(asio::buffer(bytes), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        sent = 0;
    }
    if (ec) co_return false;
    if (sent == bytes.size()) co_return true;
    co_return !co_await write_all(c, std::string_view(bytes).substr(sent), srv.limits.stall);
}

// A head that cannot be read, or whose framing is refused, leaves the request's end unknown:
// its answer has no body and closes the connection.
static asio::awaitable<void> refuse_head(Server::Impl& srv, Conn& c, unsigned status) {
    const std::string bytes = render(answer_then_close(Answer{status, "", ""}), 11, false, false);
    co_await write_all(c, bytes, srv.limits.stall);
}

// After an answer that leaves a body unread (413, say), closing at once would make the
// kernel reset the connection and could throw the answer away before the client read it. So
// the sending side is shut first and what the client still sends is read and dropped, for a
// few seconds (`Limits::linger`) and a few MiB at most.
static asio::awaitable<void> linger(Server::Impl& srv, Conn& c) {
    boost::system::error_code ec;
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    c.holding(Conn::Hold::keyless);
    c.limit(srv.limits.linger);
    std::size_t dropped = 0;
    std::array<char, 16384> sink;
    while (dropped < 16 * 1024 * 1024) {
        const std::size_t n =
            co_await c.sock.async_read_some(asio::buffer(sink), asio::redirect_error(kavo_core::net::resume_here, ec));
        if (ec) break;
        dropped += n;
    }
    c.unlimited();
}

asio::awaitable<void> session(std::shared_ptr<Server> self, Server::Impl& srv, std::shared_ptr<Conn> c) {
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
        RequestReader rd(srv.limits);
        for (;;) {
            c->limit(srv.limits.head);
            if (c->begin_wait(rd.begun() ? Conn::Hold::keyless : Conn::Hold::between)) srv.owner_served();
            Step step;
            while ((step = rd.parse()) == Step::more) {
                // After the stop, a connection ends between two requests; but a request that
                // has begun to come (its bytes may be here already, unread) is read, served
                // and answered, never run for a client that is gone.
                if (srv.is_stopping() && !rd.begun()) {
                    if (!take_arrived(*c, rd)) co_return;
                    continue;
                }
                boost::system::error_code ec;
                const std::size_t n = co_await c->sock.async_read_some(
                    space_of(rd), asio::redirect_error(kavo_core::net::resume_here, ec));
                // Cancelled by the stop (the server closes instead): look again.
                if (ec == asio::error::operation_aborted && !c->cut) continue;
                if (ec) co_return;  // gone, too slow, or its slot taken back: nobody to answer
                srv.moved_on(*c);
                if (std::exchange(c->reclaimed, false)) {
                    // Bytes came before the slot could be taken back: they are served, and the
                    // server chooses again once they are (a choice reaches the connection only
                    // after this turn, which reads them, serves a whole request with the key or
                    // waits for the rest). Passed over until it read on, a head that stalls here
                    // would keep its slot for its whole head limit.
                    c->cut = false;
                    srv.declined(*c);
                }
                rd.received(n);
                c->holding(Conn::Hold::keyless);
            }
            c->heard.store(true, std::memory_order_relaxed);
            c->idle = false;
            if (step == Step::refused) {
                co_await refuse_head(srv, *c, rd.refusal().status);
                co_await linger(srv, *c);
                co_return;
            }
            c->unlimited();

            Outcome o;
            std::optional<std::string> fault;
            try {
                o = co_await route(srv, *c, rd);
            } catch (const std::exception& e) {
                fault = e.what();  // "std::bad_alloc" needs no memory
            }
            if (fault) o = fault_answer(*fault);
            if (o.silent) co_return;
            srv.moved_on(*c);
            // An unread body must be taken off the wire before the next request; one the client
            // may still be holding back (100-continue) or that is too long ends the connection.
            bool keep = rd.keep_alive() && !o.close && !srv.is_stopping();
            if (keep && !rd.done()) {
                const auto len = rd.content_length();
                if (rd.expects_continue() || (len && *len > srv.limits.body_bytes)) keep = false;
            }
            // The connection holds what it held for this request until the answer is out: an
            // answer without the key that its client does not take keeps it closable for a
            // newcomer, and one with the key keeps its slot.
            if (!co_await write_answer(srv, *c, rd, o, keep)) co_return;
            srv.moved_on(*c);
            if (!keep) {
                if (!rd.done()) co_await linger(srv, *c);
                co_return;
            }
            if (!rd.done()) {
                // The answer is out and needed none of the body: it is only read past, to reach
                // the next request. A body the reader refuses ends the connection, and so does
                // the stop, which leaves nothing to finish here.
                rd.discard_body();
                c->holding(Conn::Hold::keyless);
                c->passing = true;
                const auto ec = co_await read_body(*c, rd, srv.limits.stall, SteadyClock::now() + srv.limits.pass, &srv);
                c->passing = false;
                const bool stopped = ec == asio::error::operation_aborted && !c->cut;
                if ((!ec && !rd.done()) || stopped) co_await linger(srv, *c);
                if (!rd.done()) co_return;
            }
            c->idle = true;
            rd.next();
        }
    } catch (const std::exception& e) {
        kavo_core::log::error(kTarget, "HTTP 连接处理异常", {{"error", e.what()}});
    }
}

}  // namespace kavo_channel::http
