// The fake WebSocket server's connections up to the upgrade: TLS for wss://, the upgrade
// request and the scripted answer to it.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "kavo_testing/fake_ws_conn.hpp"

namespace kavo_testing::fake_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Runs one connection on Beast's stream from start to end. The TLS handshake happens only when the
// ByteStream has TLS. Then the upgrade request is read into `req` and its target recorded, and the
// next scripted upgrade answer is applied. Only an accepted upgrade counts in `upgraded` and
// becomes `current`. A failed step returns without counting an end.
asio::awaitable<void> Conn::serve(std::shared_ptr<Conn> self) {
    boost::system::error_code ec;
    auto& stream = ws_.next_layer();
    if (stream.is_tls()) {
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    co_await bhttp::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The target is recorded before the script is consulted, so refused, stalled and dropped
    // attempts are listed too.
    impl_->update([&] { impl_->targets.emplace_back(req.target()); });
    switch (impl_->next_upgrade()) {
        case FakeWsServer::Upgrade::accept: break;
        case FakeWsServer::Upgrade::refuse: {
            // The 403 uses the request's own HTTP version; the write's error is ignored because
            // the socket is closed right after.
            bhttp::response<bhttp::string_body> res(bhttp::status::forbidden, req.version());
            res.body() = "forbidden";
            res.prepare_payload();
            co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            close_socket();
            co_return;
        }
        case FakeWsServer::Upgrade::stall: {
            // Wait until the client gives up.
            co_await bhttp::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
        case FakeWsServer::Upgrade::drop: close_socket(); co_return;
    }
    // Beast checks the request already read and writes the 101 answer itself; a request it rejects
    // ends the coroutine here.
    co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    impl_->update([&] {
        ++impl_->upgraded;
        // Storing `self` as `current` is what lets post() reach this connection from other
        // threads.
        impl_->current = self;
    });
    co_await read_loop(std::move(self));
}

}  // namespace kavo_testing::fake_ws
