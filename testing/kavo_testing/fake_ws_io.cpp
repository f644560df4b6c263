// The fake WebSocket server's connections: made for each accepted socket, then, once upgraded,
// the messages read (each binary one recorded, pings answered with pongs unless told not to)
// and those the test queues, written in order.
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "kavo_testing/fake_ws_conn.hpp"

namespace kavo_testing::fake_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using kavo_core::net::ByteStream;

// Reads whole messages with Beast until any read error, normal close included; Beast answers
// WebSocket pings and the closing handshake while reading. Text messages are skipped; every binary
// one is recorded in `received`.
asio::awaitable<void> Conn::read_loop(std::shared_ptr<Conn> self) {
    boost::system::error_code ec;
    for (;;) {
        // A fresh buffer each round, so `bytes` holds exactly one message.
        beast::flat_buffer msg;
        co_await ws_.async_read(msg, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        if (!ws_.got_binary()) continue;
        std::string bytes = beast::buffers_to_string(msg.data());
        const auto ping = read_ping(bytes);
        bool answer = false;
        impl_->update([&] {
            impl_->received.push_back(bytes);
            // The record, the pong decision and the `pings` count change under one lock, so a
            // waiter sees them together.
            answer = impl_->answer_pings && ping && ping->method == 0 && ping->type == "ping";
            if (answer) ++impl_->pings;
        });
        // The pong carries the ping's service and goes through the write queue, keeping its order
        // with frames the test queued.
        if (answer) enqueue({Out::binary, FakeWsServer::frame(0, ping->service, 0, {{"type", "pong"}})});
    }
    impl_->update([&] {
        ++impl_->ended;
        // `current` is cleared only when it is still this connection, not a newer one.
        if (impl_->current == self) impl_->current.reset();
    });
}

// Runs on the io thread, where post() delivers, so `out_` and `writing_` need no lock. The first
// item spawns a write loop; later items join its queue.
void Conn::enqueue(Out o) {
    out_.push_back(std::move(o));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(impl_->io, write_loop(shared_from_this()), asio::detached);
}

void Conn::close_socket() {
    boost::system::error_code ec;
    auto& socket = ws_.next_layer().tcp();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

// Writes one queued item at a time, so writes never overlap on the stream; a write error does not
// stop the loop.
asio::awaitable<void> Conn::write_loop([[maybe_unused]] std::shared_ptr<Conn> self) {
    while (!out_.empty()) {
        Out o = std::move(out_.front());
        out_.pop_front();
        boost::system::error_code ec;
        switch (o.kind) {
            case Out::binary:
            case Out::text:
                // Picks the opcode for this message: binary for Out::binary, text for Out::text.
                ws_.binary(o.kind == Out::binary);
                co_await ws_.async_write(asio::buffer(o.bytes), asio::redirect_error(asio::use_awaitable, ec));
                break;
            case Out::ping: co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec)); break;
            case Out::close:
                // Sends close code 1000 through Beast's closing handshake, then closes the TCP
                // socket whatever the outcome.
                co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
                close_socket();
                break;
            case Out::drop: close_socket(); break;
        }
    }
    // Cleared only once the queue is empty, so the next enqueue spawns a fresh loop.
    writing_ = false;
}

// The Conn's own shared pointer is passed to serve, keeping it alive while its coroutines run.
void serve_plain(FakeWsServer::Impl* impl, tcp::socket s) {
    auto c = std::make_shared<Conn>(impl, ByteStream::plain(std::move(s)));
    asio::co_spawn(impl->io, c->serve(c), asio::detached);
}

void serve_tls(FakeWsServer::Impl* impl, tcp::socket s) {
    auto c = std::make_shared<Conn>(impl, ByteStream::tls(std::move(s), *impl->tls));
    asio::co_spawn(impl->io, c->serve(c), asio::detached);
}

}  // namespace kavo_testing::fake_ws
