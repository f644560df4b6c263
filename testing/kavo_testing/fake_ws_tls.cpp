// The fake WebSocket server's connections over TLS (wss:// addresses), with the server's test
// certificate.
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "kavo_testing/fake_ws_conn.hpp"

namespace kavo_testing::fake_ws {

void serve_tls(FakeWsServer::Impl* impl, tcp::socket s) {
    using Ws = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
    auto c = std::make_shared<Conn<Ws>>(impl, beast::tcp_stream(std::move(s)), *impl->tls);
    asio::co_spawn(impl->io, c->serve(c, true), asio::detached);
}

}  // namespace kavo_testing::fake_ws
