// The fake WebSocket server's writing: what the test queues for the connection, in order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_testing/fake_ws_conn.hpp"

namespace kavo_testing::fake_ws {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Appends to the queue and starts a write loop only when none is running. One loop thus drains
// everything in call order, and no two writes are in flight on the stream at once, which Beast
// requires.
void Conn::enqueue(Out o) {
    out_.push_back(std::move(o));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(impl_->io, write_loop(shared_from_this()), asio::detached);
}

// Shutdown and close with errors ignored, so this also serves a socket the peer has already
// closed.
void Conn::close_socket() {
    boost::system::error_code ec;
    auto& socket = ws_.next_layer().tcp().socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

// `self` keeps the connection alive until the queue is empty. Write errors land in ec and are not
// looked at; the next item is still tried. writing_ is cleared only once the queue is empty, so an
// enqueue during a co_await joins this loop's queue.
asio::awaitable<void> Conn::write_loop([[maybe_unused]] std::shared_ptr<Conn> self) {
    while (!out_.empty()) {
        Out o = std::move(out_.front());
        out_.pop_front();
        boost::system::error_code ec;
        switch (o.kind) {
            case Out::binary:
            case Out::text:
                ws_.binary(o.kind == Out::binary);
                co_await ws_.async_write(asio::buffer(o.bytes), asio::redirect_error(asio::use_awaitable, ec));
                break;
            case Out::ping: co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec)); break;
            // Sends the close frame and waits for the handshake to finish before cutting the TCP
            // connection.
            case Out::close:
                co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
                close_socket();
                break;
            case Out::drop: close_socket(); break;
        }
    }
    writing_ = false;
}

}  // namespace kavo_testing::fake_ws
