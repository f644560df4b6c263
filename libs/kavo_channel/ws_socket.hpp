#pragma once
// The long connection's WebSocket stream, for the files that operate it (ws_upgrade.cpp,
// ws_read.cpp, ws_send.cpp) and nothing else: Beast's WebSocket code is heavy to compile, so
// these files include no more than it and ws_stream.hpp.
#include <boost/beast/websocket/stream.hpp>

#include "kavo_channel/ws_stream.hpp"
#include "kavo_core/byte_stream.hpp"

namespace kavo_channel::ws::detail {

struct Socket {
    explicit Socket(kavo_core::net::ByteStream s) : ws(std::move(s)) {}
    boost::beast::websocket::stream<kavo_core::net::ByteStream> ws;
};

}  // namespace kavo_channel::ws::detail
