#include "kavo_channel/ws_stream.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kavo_channel/ws_conn.hpp"
#include "kavo_core/byte_stream.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/fake_ws_server.hpp"

namespace {

namespace asio = boost::asio;
namespace detail = kavo_channel::ws::detail;
using namespace std::chrono_literals;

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
        detail::configure(*s, 1 << 20, [](bool) {});  // binary messages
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

// The library answers the peer's close frame only once the message being written has gone
// out. A peer that sent the close and reads nothing more would hold that answer, and with it
// the read, until the send limit; the close's own limit ends both much sooner.
TEST(WsConn, TheAnswerToACloseFrameWaitsNoLongerThanItsOwnLimit) {
    kavo_testing::FakeWsServer ws;
    struct Outcome {
        std::string failed;         // why the test could not go on
        bool send_blocked = false;  // the big message was still being written when the close came
        std::optional<kavo_core::Result<void>> sent;
        bool read_closed = false;
    };
    const auto o = kavo_testing::run_async([&]() -> asio::awaitable<Outcome> {
        Outcome o;
        auto ex = co_await asio::this_coro::executor;
        auto pause = [&ex](std::chrono::milliseconds d) -> asio::awaitable<void> {
            asio::steady_timer t(ex, d);
            boost::system::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        };
        const kavo_core::http::Url url{false, "127.0.0.1", ws.port(), "/ws?service_id=1"};
        const kavo_channel::ws::Seams seams;
        auto dialled = co_await detail::dial(url, nullptr, seams);
        if (!dialled) {
            o.failed = dialled.error().chain();
            co_return o;
        }
        auto c = *dialled;
        c->configure();
        c->send_limit = 1h;
        c->close_limit = 300ms;
        ws.set_reading(false);
        c->start_read();
        auto sent = std::make_shared<std::optional<kavo_core::Result<void>>>();
        asio::co_spawn(ex, c->send(std::string(32 << 20, 'x')),
                       [sent](std::exception_ptr, kavo_core::Result<void> r) { *sent = std::move(r); });
        co_await pause(300ms);  // far more than enough to fill the socket buffers
        o.send_blocked = !*sent;
        ws.close_and_hold();
        for (int i = 0; i < 2000 && !(*sent && c->read_done); ++i) co_await pause(10ms);
        o.sent = *sent;
        o.read_closed = c->read_closed;
        c->close_socket();
        co_return o;
    }());
    ASSERT_EQ(o.failed, "");
    EXPECT_TRUE(o.send_blocked);
    ASSERT_TRUE(o.sent) << "the write was still held after 20 s";
    EXPECT_FALSE(*o.sent) << "the connection was dropped under it";
    EXPECT_TRUE(o.read_closed) << "the read ended with the peer's close";
}

}  // namespace
