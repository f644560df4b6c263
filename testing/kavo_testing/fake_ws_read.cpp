// The fake WebSocket server's reading of an upgraded connection: it records each binary
// message and answers pings with pongs unless told not to.
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "kavo_testing/fake_ws_conn.hpp"

namespace kavo_testing::fake_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<void> Conn::read_loop(std::shared_ptr<Conn> self) {
    boost::system::error_code ec;
    for (;;) {
        beast::flat_buffer msg;
        co_await ws_.async_read(msg, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        if (!ws_.got_binary()) continue;
        std::string bytes = beast::buffers_to_string(msg.data());
        const auto ping = read_ping(bytes);
        bool answer = false;
        impl_->update([&] {
            impl_->received.push_back(bytes);
            answer = impl_->answer_pings && ping && ping->method == 0 && ping->type == "ping";
            if (answer) ++impl_->pings;
        });
        if (answer) enqueue({Out::binary, FakeWsServer::frame(0, ping->service, 0, {{"type", "pong"}})});
    }
    impl_->update([&] {
        ++impl_->ended;
        if (impl_->current == self) impl_->current.reset();
    });
}

}  // namespace kavo_testing::fake_ws
