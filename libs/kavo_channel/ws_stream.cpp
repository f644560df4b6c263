/*
 * Puts a Beast WebSocket stream over a ByteStream behind free functions. make_socket builds an
 * unconnected socket, and the caller connects transport(s). Then handshake and configure run, and
 * after them start_read and write. Each operation reports failure as an error code, not an
 * exception.
 */
#include "kavo_channel/ws_stream.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "kavo_core/byte_stream.hpp"

namespace kavo_channel::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using kavo_core::net::ByteStream;

struct Socket {
    explicit Socket(ByteStream s) : ws(std::move(s)) {}
    websocket::stream<ByteStream> ws;
};

// Defined here, where Socket is complete, so a SocketPtr can be destroyed in files that see only
// the forward declaration.
void SocketDeleter::operator()(Socket* s) const { delete s; }

SocketPtr make_socket(const asio::any_io_executor& ex, asio::ssl::context* tls) {
    // A non-null context puts TLS over the TCP socket; null leaves plain TCP.
    if (tls) return SocketPtr(new Socket(ByteStream::tls(asio::ip::tcp::socket(ex), *tls)));
    return SocketPtr(new Socket(ByteStream::plain(asio::ip::tcp::socket(ex))));
}

ByteStream& transport(Socket& s) { return s.ws.next_layer(); }

asio::awaitable<boost::system::error_code> handshake(Socket& s, const std::string& host, const std::string& target) {
    boost::system::error_code ec;
    co_await s.ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

void configure(Socket& s, std::size_t max_message, std::function<void(bool close)> on_control) {
    websocket::stream_base::timeout opt{};
    // Both timeouts are off and no keep-alive pings go out, so only the caller's own timers end a
    // stalled connection.
    opt.handshake_timeout = websocket::stream_base::none();
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    s.ws.set_option(opt);
    s.ws.read_message_max(max_message);
    s.ws.binary(true);
    s.ws.control_callback(
        [on_control = std::move(on_control)](websocket::frame_type kind, beast::string_view) {
            // The control frame's payload is dropped; the callback learns only whether the frame
            // was a close.
            on_control(kind == websocket::frame_type::close);
        });
}

void start_read(Socket& s, beast::flat_buffer& buffer,
                std::function<void(boost::system::error_code ec, bool closed, bool binary)> done) {
    // `s` is captured by reference, and `buffer` is read into, so both must stay alive until
    // `done` runs.
    s.ws.async_read(buffer, [&s, done = std::move(done)](boost::system::error_code ec, std::size_t) {
        // `closed` is true only for the error that ends a closing handshake; got_binary describes
        // the message just read.
        done(ec, ec == websocket::error::closed, s.ws.got_binary());
    });
}

asio::awaitable<boost::system::error_code> write(Socket& s, asio::const_buffer bytes) {
    boost::system::error_code ec;
    co_await s.ws.async_write(bytes, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace kavo_channel::ws::detail
