// The long connection's WebSocket stream: made, destroyed, and its upgrade request.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "kavo_channel/ws_socket.hpp"

namespace kavo_channel::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using kavo_core::net::ByteStream;

void SocketDeleter::operator()(Socket* s) const { delete s; }

SocketPtr make_socket(const asio::any_io_executor& ex, asio::ssl::context* tls) {
    if (tls) return SocketPtr(new Socket(ByteStream::tls(beast::tcp_stream(ex), *tls)));
    return SocketPtr(new Socket(ByteStream::plain(beast::tcp_stream(ex))));
}

// This is the byte stream beneath the WebSocket layer, where tls_handshake works before the
// upgrade.
ByteStream& transport(Socket& s) { return s.ws.next_layer(); }

// redirect_error captures the upgrade failure in `ec`, so it is returned rather than thrown.
asio::awaitable<boost::system::error_code> handshake(Socket& s, const std::string& host, const std::string& target) {
    boost::system::error_code ec;
    co_await s.ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace kavo_channel::ws::detail
