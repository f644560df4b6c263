// Reading the long connection's WebSocket, and the stream's settings once connected.
#include <boost/beast/websocket/error.hpp>

#include "kavo_channel/ws_socket.hpp"

namespace kavo_channel::ws::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Beast's own timeouts, its keep-alive pings and the TCP expiry are all switched off, because the
// loop enforces the idle limit. Every ping, pong or close frame calls on_control.
void configure(Socket& s, std::size_t max_message, std::function<void()> on_control) {
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = websocket::stream_base::none();
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    s.ws.set_option(opt);
    s.ws.next_layer().tcp().expires_never();
    s.ws.read_message_max(max_message);
    s.ws.binary(true);
    s.ws.control_callback(
        [on_control = std::move(on_control)](websocket::frame_type, beast::string_view) { on_control(); });
}

// closed is set only for websocket::error::closed, the peer's close frame. binary comes from
// got_binary. s is captured by reference, so it must outlive the pending read.
void start_read(Socket& s, beast::flat_buffer& buffer,
                std::function<void(boost::system::error_code ec, bool closed, bool binary)> done) {
    s.ws.async_read(buffer, [&s, done = std::move(done)](boost::system::error_code ec, std::size_t) {
        done(ec, ec == websocket::error::closed, s.ws.got_binary());
    });
}

}  // namespace kavo_channel::ws::detail
