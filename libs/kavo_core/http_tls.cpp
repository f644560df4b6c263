// The HTTP client's TLS exchange: the handshake with the host's certificate checked, then
// the request over Beast's TLS stream.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kavo_core/http_wire.hpp"

namespace kavo_core::http::wire {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Wraps the connected TCP stream in a TLS stream and makes the handshake. On success the Conn owns
// the stream; on failure the error carries the certificate verdict when there is one.
kavo_core::Awaitable<Result<Conn>> tls_handshake(boost::beast::tcp_stream&& tcp_stream, boost::asio::ssl::context& tls,
                                                 const Url& url, Limits& limits, const Settings& settings) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    auto stream = std::make_shared<TlsStream>(std::move(tcp_stream), tls);
    auto& lowest = beast::get_lowest_layer(*stream);
    // Set before the handshake so that a limit or cancellation running out mid-handshake closes
    // this socket and ends the wait at once.
    limits.connection = &lowest;
    SSL* native = stream->native_handle();
    boost::system::error_code addr_ec;
    asio::ip::make_address(url.host, addr_ec);
    // make_address succeeds only for a literal IPv4 or IPv6 address; anything else is taken as a
    // host name.
    const bool is_address = !addr_ec;
    // The certificate must name the host (or carry the address); SNI carries host names only.
    const bool pinned = is_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url.host.c_str()) == 1
                                   : SSL_set1_host(native, url.host.c_str()) == 1 &&
                                         SSL_set_tlsext_host_name(native, url.host.c_str()) == 1;
    if (!pinned) co_return fail(Error("无法设置证书主机名校验").with_context("HTTP TLS 握手失败"));
    boost::system::error_code ec;
    co_await stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(kavo_core::net::resume_here, ec));
    // Checked before `ec`: a cut closes the socket, and the request should report that as the
    // timeout or cancellation, not as a TLS failure.
    if (auto t = timed_out(limits, url, settings)) co_return std::unexpected(std::move(t->error()));
    if (ec) {
        Error e(ec.message());
        // Tells a rejected certificate apart from a transport error; X509_V_OK means the
        // certificate check was not the cause.
        const long verdict = SSL_get_verify_result(stream->native_handle());
        if (verdict != X509_V_OK)
            e.with_context(std::string("证书校验失败: ") + X509_verify_cert_error_string(verdict));
        co_return fail(
            std::move(e).with_context("与 " + host_port(url) + " 的 TLS 握手失败").with_context("HTTP TLS 握手失败"));
    }
    Conn c;
    c.lowest = &lowest;
    // Marks the stream's type for tls_exchange.
    c.tls = true;
    c.stream = std::move(stream);
    co_return c;
}

kavo_core::Awaitable<Outcome> tls_exchange(Conn& conn, const Url& url, const Request& req, const Limits& limits,
                                           const Settings& settings) {
    // Requires a conn made by tls_handshake, so that its stream is a TlsStream; the static_cast
    // does not check this.
    return write_and_read(*static_cast<TlsStream*>(conn.stream.get()), url, req, limits, settings);
}

}  // namespace kavo_core::http::wire
