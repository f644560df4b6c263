// The HTTP client's shared helpers, the TLS handshake with the host's certificate checked,
// and the exchange of one request on a standing connection, plain or TLS.
#include "kavo_core/http_wire.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kavo_core/byte_stream.hpp"
#include "kavo_core/continuation.hpp"
#include "kavo_core/text.hpp"

namespace kavo_core::http::wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

Error os_cause(const boost::system::error_code& ec) { return Error(ec.message()); }

std::string host_port(const Url& u) {
    const bool v6 = u.host.find(':') != std::string::npos;
    return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

std::string host_header(const Url& u) {
    const bool v6 = u.host.find(':') != std::string::npos;
    std::string h = v6 ? "[" + u.host + "]" : u.host;
    if (u.port != (u.tls ? 443 : 80)) {
        // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) on the insert behind
        // `":" + std::to_string(...)` in an optimized build.
        h += ':';
        h += std::to_string(u.port);
    }
    return h;
}

Result<Response> total_timeout(const Url& url, const Settings& settings) {
    return fail(Error("在 " + std::to_string(settings.total_limit.count()) + " 毫秒内未完成")
                    .with_context(host_port(url))
                    .with_context("HTTP 请求超时"));
}

Result<Response> cancelled(const Url& url) {
    return fail(Error("调用方已不再等待, 连接已关闭").with_context(host_port(url)).with_context("HTTP 请求已取消"));
}

std::optional<Result<Response>> timed_out(const Limits& limits, const Url& url, const Settings& settings) {
    if (limits.cancelled) return cancelled(url);
    if (limits.total_expired) return total_timeout(url, settings);
    if (limits.connect_expired)
        return fail(Error("在 " + std::to_string(settings.connect_limit.count()) + " 毫秒内未连上")
                        .with_context(host_port(url))
                        .with_context("HTTP 连接超时"));
    return std::nullopt;
}

bool asks_to_close(const Request& req) {
    for (const auto& h : req.headers) {
        if (!iequals(h.name, "Connection")) continue;
        // A list of tokens: "close" anywhere in it counts.
        std::string_view rest = h.value;
        while (!rest.empty()) {
            const auto comma = std::min(rest.find(','), rest.size());
            if (iequals(text::trim(rest.substr(0, comma)), "close")) return true;
            rest = rest.substr(std::min(comma + 1, rest.size()));
        }
    }
    return false;
}

void Conn::close() {
    if (lowest) {
        boost::system::error_code ec;
        lowest->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        lowest->close(ec);
    }
    descriptor.reset();
}

Conn plain_conn(asio::ip::tcp::socket&& socket) {
    auto owned = std::make_shared<net::ByteStream>(net::ByteStream::plain(std::move(socket)));
    Conn c;
    c.lowest = &owned->tcp();
    c.stream = std::move(owned);
    return c;
}

kavo_core::Awaitable<Result<Conn>> tls_handshake(asio::ip::tcp::socket&& socket, asio::ssl::context& tls,
                                                 const Url& url, Limits& limits, const Settings& settings) {
    auto stream = std::make_shared<net::ByteStream>(net::ByteStream::tls(std::move(socket), tls));
    auto& lowest = stream->tcp();
    limits.connection = &lowest;
    SSL* native = stream->native_handle();
    boost::system::error_code addr_ec;
    asio::ip::make_address(url.host, addr_ec);
    const bool is_address = !addr_ec;
    // The certificate must name the host (or carry the address); SNI carries host names only.
    const bool pinned = is_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url.host.c_str()) == 1
                                   : SSL_set1_host(native, url.host.c_str()) == 1 &&
                                         SSL_set_tlsext_host_name(native, url.host.c_str()) == 1;
    if (!pinned) co_return fail(Error("无法设置证书主机名校验").with_context("HTTP TLS 握手失败"));
    boost::system::error_code ec;
    co_await stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(kavo_core::net::resume_here, ec));
    if (auto t = timed_out(limits, url, settings)) co_return std::unexpected(std::move(t->error()));
    if (ec) {
        Error e(ec.message());
        const long verdict = SSL_get_verify_result(native);
        if (verdict != X509_V_OK)
            e.with_context(std::string("证书校验失败: ") + X509_verify_cert_error_string(verdict));
        co_return fail(
            std::move(e).with_context("与 " + host_port(url) + " 的 TLS 握手失败").with_context("HTTP TLS 握手失败"));
    }
    Conn c;
    c.lowest = &lowest;
    c.stream = std::move(stream);
    co_return c;
}

kavo_core::Awaitable<Outcome> exchange(Conn& conn, const Url& url, const Request& req, const Limits& limits,
                                       const Settings& settings) {
    net::ByteStream& stream = *conn.stream;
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
    if (!stream.is_tls()) {
        // Over plain TCP the request usually fits in the socket's send buffer: written at
        // once, here, it takes no trip through the runtime's queue. The rest, if any, goes
        // out asynchronously.
        auto& sock = stream.tcp();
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
    if (limits.total_expired || limits.cancelled) {
        out.result = *timed_out(limits, url, settings);
        co_return out;
    }
    if (ec) {
        out.unsent = true;
        out.result = fail(os_cause(ec).with_context(host_port(url)).with_context("HTTP 请求发送失败"));
        co_return out;
    }

    beast::flat_buffer buffer;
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
        if (limits.total_expired || limits.cancelled) {
            out.result = *timed_out(limits, url, settings);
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
