// The long connection over TLS: the client context and the handshake with the certificate
// checked.
#include <exception>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kavo_channel/ws_conn.hpp"
#include "kavo_core/byte_stream.hpp"

namespace kavo_channel::ws::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using kavo_core::Error;

// Every failure, including an exception from building the context, comes back as a failed Result
// rather than a throw.
Result<std::shared_ptr<ssl::context>> make_tls(const kavo_core::http::Settings& settings) {
    try {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        // Only TLS 1.2 or later can be negotiated, because SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are
        // all switched off.
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        boost::system::error_code ec;
        // The system CA store is loaded first, so an extra CA file adds trust roots rather than
        // replacing them.
        ctx->set_default_verify_paths(ec);
        if (ec) return kavo_core::fail(Error(ec.message()).with_context("无法载入系统 CA 证书"));
        if (settings.extra_ca_file) {
            ctx->load_verify_file(settings.extra_ca_file->string(), ec);
            if (ec) return kavo_core::fail(Error(ec.message()).with_context("无法载入 CA 文件"));
        }
        // With verify_peer the handshake fails when the chain does not verify; the host check is
        // set per connection in tls_handshake.
        ctx->set_verify_mode(ssl::verify_peer);
        return ctx;
    } catch (const std::exception& e) {
        return kavo_core::fail(Error(e.what()).with_context("无法建立 TLS 环境"));
    }
}

// The TLS step of a wss:// dial: the certificate must name the host (or carry the address).
asio::awaitable<Result<void>> tls_handshake(Conn& c, const kavo_core::http::Url& url) {
    auto& stream = c.transport();
    SSL* native = stream.native_handle();
    boost::system::error_code addr_ec;
    asio::ip::make_address(url.host, addr_ec);
    // If the host parses as an IP address, the certificate must carry that address and no SNI is
    // sent, since SNI carries names only. Otherwise the name is both checked and sent as SNI.
    // Either setter failing stops the dial before any bytes go out.
    const bool pinned = !addr_ec ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url.host.c_str()) == 1
                                 : SSL_set1_host(native, url.host.c_str()) == 1 &&
                                       SSL_set_tlsext_host_name(native, url.host.c_str()) == 1;
    if (!pinned) co_return kavo_core::fail(Error("无法设置证书主机名校验").with_context("WS TLS 握手失败"));
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        Error e(ec.message());
        // The verify result separates a rejected certificate from other handshake errors, and only
        // a rejection adds the OpenSSL reason.
        const long verdict = SSL_get_verify_result(native);
        if (verdict != X509_V_OK) e.with_context(std::string("证书校验失败: ") + X509_verify_cert_error_string(verdict));
        co_return kavo_core::fail(std::move(e).with_context("WS TLS 握手失败"));
    }
    co_return Result<void>{};
}

}  // namespace kavo_channel::ws::detail
