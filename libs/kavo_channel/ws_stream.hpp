#pragma once
// The long connection's WebSocket stream behind plain functions: Beast's WebSocket code, heavy
// to compile, is in ws_stream.cpp alone, and the connection's own coroutines (ws_conn.cpp)
// compile without it; one file with both would need more memory in the compiler than either
// does. One stream type serves both ws:// and wss:// (kavo_core/byte_stream.hpp).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kavo_core::net {
class ByteStream;
}  // namespace kavo_core::net

namespace kavo_channel::ws::detail {

struct Socket;  // ws_socket.hpp
struct SocketDeleter {
    void operator()(Socket* s) const;
};
using SocketPtr = std::unique_ptr<Socket, SocketDeleter>;

// A WebSocket over plain TCP, or over TLS with `tls` when it is set; not yet connected.
SocketPtr make_socket(const boost::asio::any_io_executor& ex, boost::asio::ssl::context* tls);
kavo_core::net::ByteStream& transport(Socket& s);

// The upgrade request on the connected transport.
boost::asio::awaitable<boost::system::error_code> handshake(Socket& s, const std::string& host,
                                                            const std::string& target);

// The stream's settings once connected: no timeouts of its own, at most `max_message` bytes a
// message, binary messages; `on_control` is called for each ping, pong and close frame, told
// whether it is the close frame (the library answers that one before the read ends).
void configure(Socket& s, std::size_t max_message, std::function<void(bool close)> on_control);

// Reads one message into `buffer`; `done` gets the error, whether the peer closed the
// connection with the closing handshake, and whether the message was binary.
void start_read(Socket& s, boost::beast::flat_buffer& buffer,
                std::function<void(boost::system::error_code ec, bool closed, bool binary)> done);

// Writes one message.
boost::asio::awaitable<boost::system::error_code> write(Socket& s, boost::asio::const_buffer bytes);

}  // namespace kavo_channel::ws::detail
