// Writing on the long connection's WebSocket.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_channel/ws_socket.hpp"

namespace kavo_channel::ws::detail {

namespace asio = boost::asio;

// Writes one WebSocket message from `bytes` and returns the write's error code rather than
// throwing, because redirect_error stores any failure in `ec`.
asio::awaitable<boost::system::error_code> write(Socket& s, asio::const_buffer bytes) {
    boost::system::error_code ec;
    co_await s.ws.async_write(bytes, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace kavo_channel::ws::detail
