#pragma once
// One connection of the fake WebSocket server. Beast's WebSocket stream is heavy to compile:
// one stream type serves both ws:// and wss:// (kavo_core/byte_stream.hpp), and the TLS
// handshake and the upgrade (fake_ws_accept.cpp) compile apart from the traffic after it
// (fake_ws_io.cpp); in one file they need more than 500 MiB in the compiler.
#include <deque>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "kavo_core/byte_stream.hpp"
#include "kavo_testing/fake_ws_internal.hpp"

namespace kavo_testing::fake_ws {

class Conn final : public ConnBase, public std::enable_shared_from_this<Conn> {
public:
    Conn(FakeWsServer::Impl* impl, kavo_core::net::ByteStream s) : impl_(impl), ws_(std::move(s)) {}

    void enqueue(Out o) override;  // fake_ws_io.cpp

    // The upgrade, then the messages until the connection ends.
    boost::asio::awaitable<void> serve(std::shared_ptr<Conn> self);

private:
    boost::asio::awaitable<void> read_loop(std::shared_ptr<Conn> self);  // fake_ws_io.cpp
    void close_socket();
    // The share keeps the connection alive while it writes.
    boost::asio::awaitable<void> write_loop(std::shared_ptr<Conn> self);

    FakeWsServer::Impl* impl_;
    boost::beast::websocket::stream<kavo_core::net::ByteStream> ws_;
    std::deque<Out> out_;
    bool writing_ = false;
};

}  // namespace kavo_testing::fake_ws
