#include "kavo_channel/ws_stream.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "kavo_core/byte_stream.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/fake_ws_server.hpp"

namespace {

namespace asio = boost::asio;
namespace detail = kavo_channel::ws::detail;

// The fake server reads frames by hand; what the stream writes must reach it whole, among it a
// message larger than the library's write buffer, which goes out in 4 KiB frames.
TEST(WsStream, MessagesArriveWholeAtAnotherImplementation) {
    kavo_testing::FakeWsServer ws;
    std::string big(100 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    const auto sent = kavo_testing::run_async([&]() -> asio::awaitable<boost::system::error_code> {
        auto s = detail::make_socket(co_await asio::this_coro::executor, nullptr);
        boost::system::error_code ec;
        detail::transport(*s).tcp().connect({asio::ip::address_v4::loopback(), ws.port()}, ec);
        if (ec) co_return ec;
        if ((ec = co_await detail::handshake(*s, "127.0.0.1", "/ws?service_id=1"))) co_return ec;
        detail::configure(*s, 1 << 20, [] {});  // binary messages
        if ((ec = co_await detail::write(*s, asio::buffer(std::string_view("small"))))) co_return ec;
        co_return co_await detail::write(*s, asio::buffer(big));
    }());
    EXPECT_FALSE(sent) << sent.message();
    ASSERT_TRUE(ws.wait_for_received(2));
    const auto got = ws.received();
    EXPECT_EQ(got[0], "small");
    EXPECT_TRUE(got[1] == big) << "received " << got[1].size() << " bytes";
    EXPECT_EQ(ws.targets(), std::vector<std::string>{"/ws?service_id=1"});
}

}  // namespace
