#include "kavo_channel/ws_conn.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_core/byte_stream.hpp"

namespace kavo_channel::ws::detail {

namespace asio = boost::asio;
using kavo_core::Error;

Conn::Conn(const asio::any_io_executor& ex, asio::ssl::context* tls) : ws(make_socket(ex, tls)), wake(ex) {}

kavo_core::net::ByteStream& Conn::transport() { return detail::transport(*ws); }

void Conn::close_socket() {
    boost::system::error_code ec;
    transport().tcp().socket().close(ec);
}

void Conn::configure() {
    // Pings, pongs and the close frame count as signs of life too.
    detail::configure(*ws, kMaxMessageBytes, [this] { last_seen = Clock::now(); });
}

void Conn::start_read() {
    reading = true;
    read_done = false;
    detail::start_read(*ws, buffer, [self = shared_from_this()](boost::system::error_code ec, bool closed, bool binary) {
        self->read_ec = ec;
        self->read_closed = closed;
        self->read_binary = binary;
        self->read_done = true;
        self->last_seen = Clock::now();
        self->wake.cancel();
    });
}

asio::awaitable<Result<void>> Conn::send(std::string bytes) {
    auto self = shared_from_this();
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer watchdog(wake.get_executor());
    watchdog.expires_after(send_limit);
    watchdog.async_wait([self, timed_out](boost::system::error_code e) {
        if (e) return;
        *timed_out = true;
        self->close_socket();
    });
    const auto ec = co_await write(*ws, asio::buffer(bytes));
    watchdog.cancel();
    if (*timed_out) co_return kavo_core::fail("WS 发送超时: " + std::to_string(send_limit_secs) + "s 内未写出");
    if (ec) co_return kavo_core::fail(Error(ec.message()).with_context("WS 发送失败"));
    co_return Result<void>{};
}

}  // namespace kavo_channel::ws::detail
