#pragma once
// The HTTP client's own parts, shared by its translation units and by nothing else: the
// request's time limits, a standing connection and the exchange on it. The plain and the TLS
// exchange live in files of their own (http_wire.cpp, http_tls.cpp) because each one
// instantiates Beast's whole read path for its stream type; together they made the slowest
// and largest file of the build.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/continuation.hpp"
#include "kavo_core/error.hpp"
#include "kavo_core/http_client.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kavo_core::http::wire {

bool iequals(std::string_view a, std::string_view b);
Error os_cause(const boost::system::error_code& ec);
// "host:port", IPv6 addresses in brackets.
std::string host_port(const Url& u);
// The Host header's value: the port only when it is not the scheme's own.
std::string host_header(const Url& u);

// What the request's two time limits act on. A limit that runs out cancels the name lookup
// and closes the connection, so whatever the request is waiting for ends at once; the
// request then sees `connect_expired` or `total_expired` and reports the limit.
struct Limits {
    bool connect_expired = false;
    bool total_expired = false;
    bool connected = false;  // set up in time: the connect limit no longer applies
    std::shared_ptr<boost::asio::ip::tcp::resolver> resolver;
    boost::beast::tcp_stream* connection = nullptr;  // null before connecting and once the request ends

    void cut() {
        if (resolver) resolver->cancel();
        if (connection) connection->close();
    }
};

Result<Response> total_timeout(const Url& url, const Settings& settings);
// The connect limit's error, or the total one's; nothing while neither has run out.
std::optional<Result<Response>> timed_out(const Limits& limits, const Url& url, const Settings& settings);

// A connection that stands (for TLS: handshaken): the stream, a beast::tcp_stream or a TLS
// stream over one, and its TCP layer.
struct Conn {
    std::shared_ptr<void> stream;
    boost::beast::tcp_stream* lowest = nullptr;
    bool tls = false;

    // Shuts the TCP layer down and closes it; the stream object goes with the last owner.
    void close();
};

// How one request on a connection ended.
struct Outcome {
    Result<Response> result;
    // The answer was read to its end, nothing else came after it, and neither side said
    // the connection ends: it may carry the next request.
    bool reusable = false;
    // Writing the request failed: the peer never got all of it.
    bool unsent = false;
    // The request went out, and the connection failed before a byte of the answer came.
    bool unanswered = false;
};

// A connected TCP stream as a connection of its own.
Conn plain_conn(boost::beast::tcp_stream&& stream);

// Writes the request on a standing connection and reads the answer.
kavo_core::Awaitable<Outcome> plain_exchange(Conn& conn, const Url& url, const Request& req, const Limits& limits,
                                             const Settings& settings);
kavo_core::Awaitable<Outcome> tls_exchange(Conn& conn, const Url& url, const Request& req, const Limits& limits,
                                           const Settings& settings);

// Moves the connected stream into a TLS stream at once (`limits.connection` then names its
// TCP layer) and makes the handshake with the certificate checked against the URL's host.
kavo_core::Awaitable<Result<Conn>> tls_handshake(boost::beast::tcp_stream&& stream, boost::asio::ssl::context& tls,
                                                 const Url& url, Limits& limits, const Settings& settings);

// True when the request says the connection ends after it.
bool asks_to_close(const Request& req);

// The request on a standing stream. Instantiated once per stream type, each in its own file.
template <class Stream>
kavo_core::Awaitable<Outcome> write_and_read(Stream& stream, const Url& url, const Request& req,
                                             const Limits& limits, const Settings& settings) {
    namespace asio = boost::asio;
    namespace bhttp = boost::beast::http;
    // The head is written by hand: Beast's field container trims values, and a header
    // value (a key with blanks around it, say) must travel exactly as given.
    Headers fields{{"Host", host_header(url)}};
    // Without reuse, say so, so that the peer closes the connection after answering.
    const bool reuse = settings.idle_limit.count() > 0;
    if (!reuse) fields.push_back({"Connection", "close"});
    for (const auto& h : req.headers) {
        std::erase_if(fields, [&](const Header& f) { return iequals(f.name, h.name); });
    }
    for (const auto& h : req.headers) {
        if (!iequals(h.name, "Content-Length")) fields.push_back(h);  // always the body's true length
    }
    const bool has_payload = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (has_payload) fields.push_back({"Content-Length", std::to_string(req.body.size())});
    std::string wire = req.method + " " + url.target + " HTTP/1.1\r\n";
    for (const auto& f : fields) wire += f.name + ": " + f.value + "\r\n";
    wire += "\r\n";

    Outcome out;
    boost::system::error_code ec;
    std::array<asio::const_buffer, 2> wire_out{asio::buffer(wire), asio::buffer(req.body)};
    if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
        // Over plain TCP the request usually fits in the socket's send buffer: written at
        // once, here, it takes no trip through the runtime's queue. The rest, if any, goes
        // out asynchronously.
        auto& sock = stream.socket();
        std::size_t sent = 0;
        sock.non_blocking(true, ec);
        if (!ec) sent = sock.write_some(wire_out, ec);
        // Whatever kept the bytes back here, the asynchronous write meets it again and says so.
        if (ec) {
            ec = {};
            sent = 0;
        }
        const std::size_t head = std::min(sent, wire_out[0].size());
        wire_out[0] += head;
        wire_out[1] += sent - head;
    }
    if (!ec && asio::buffer_size(wire_out) > 0)
        co_await asio::async_write(stream, wire_out, asio::redirect_error(kavo_core::net::resume_here, ec));
    if (limits.total_expired) {
        out.result = total_timeout(url, settings);
        co_return out;
    }
    if (ec) {
        out.unsent = true;
        out.result = fail(os_cause(ec).with_context(host_port(url)).with_context("HTTP 请求发送失败"));
        co_return out;
    }

    boost::beast::flat_buffer buffer;
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    bool any_byte = false;
    bool peer_closed = false;
    // Interim answers (100 Continue, 103 Early Hints, …) come before the real one and are
    // read past; each gets a parser of its own, so none of them piles up.
    for (;;) {
        parser.emplace();
        parser->body_limit(settings.body_limit);
        parser->header_limit(1024 * 1024);
        if (req.method == "HEAD") parser->skip(true);
        co_await bhttp::async_read(stream, buffer, *parser, asio::redirect_error(kavo_core::net::resume_here, ec));
        any_byte = any_byte || parser->got_some() || buffer.size() > 0;
        // A TLS peer that closes without close_notify after a complete message has still answered.
        if (ec == asio::ssl::error::stream_truncated && parser->is_done()) {
            ec = {};
            peer_closed = true;
        }
        if (limits.total_expired) {
            out.result = total_timeout(url, settings);
            co_return out;
        }
        if (ec == bhttp::error::body_limit) {
            out.result = fail(Error("正文超过 " + std::to_string(settings.body_limit) + " 字节的上限")
                                  .with_context(host_port(url))
                                  .with_context("HTTP 响应过大"));
            co_return out;
        }
        if (ec) {
            out.unanswered = !any_byte;
            out.result = fail(os_cause(ec).with_context(host_port(url)).with_context("HTTP 响应读取失败"));
            co_return out;
        }
        if (parser->get().result_int() / 100 != 1) break;
    }

    // Bytes beyond the answer were never asked for: such a connection is not trusted again.
    out.reusable = reuse && !peer_closed && parser->keep_alive() && buffer.size() == 0 && !asks_to_close(req);
    auto res = parser->release();
    Response answer;
    answer.status = res.result_int();
    for (const auto& f : res) answer.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    answer.body = std::move(res.body());
    out.result = std::move(answer);
    co_return out;
}

}  // namespace kavo_core::http::wire
