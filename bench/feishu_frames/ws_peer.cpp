/*
 * Runs a blocking WebSocket server for one client on loopback: the constructor binds a port,
 * port() tells the client where to connect, and accept() must come before write, read, consume or
 * close, which all use the stream it creates. read appends to the shared buffer until consume
 * empties it.
 */
#include "ws_peer.hpp"

#include <exception>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kavo_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsPeer::Impl {
    asio::io_context io;
    // Port 0 lets the system choose a free port.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
    std::optional<websocket::stream<tcp::socket>> ws;
    beast::flat_buffer buf;
};

WsPeer::WsPeer() : impl_(std::make_unique<Impl>()) {}
WsPeer::~WsPeer() = default;

std::uint16_t WsPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

void WsPeer::accept() {
    auto& ws = impl_->ws.emplace(impl_->acceptor.accept());
    // Without it this server's own writes wait for delayed ACKs (40 ms a round trip).
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.accept();
    ws.binary(true);
}

void WsPeer::write(std::string_view bytes) { impl_->ws->write(asio::buffer(bytes.data(), bytes.size())); }

void WsPeer::read() { impl_->ws->read(impl_->buf); }

void WsPeer::consume() { impl_->buf.consume(impl_->buf.size()); }

void WsPeer::close() {
    impl_->ws->close(websocket::close_code::normal);
    try {
        // The read that fails once the close completes throws, ending the loop.
        for (;;) impl_->ws->read(impl_->buf);  // until the client's side of the close
    } catch (const std::exception&) {
    }
}

}  // namespace kavo_bench
