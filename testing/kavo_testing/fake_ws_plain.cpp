// The fake WebSocket server's connections over plain TCP (ws:// addresses).
#include "kavo_testing/fake_ws_conn.hpp"

namespace kavo_testing::fake_ws {

void serve_plain(FakeWsServer::Impl* impl, tcp::socket s) {
    auto c = std::make_shared<Conn<PlainWs>>(impl, beast::tcp_stream(std::move(s)));
    asio::co_spawn(impl->io, c->serve(c, false), asio::detached);
}

}  // namespace kavo_testing::fake_ws
