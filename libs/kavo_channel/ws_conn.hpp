#pragma once
// The long connection once its address is known (ws_conn.cpp), for its own source files
// only. It names the WebSocket stream only through ws_stream.hpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "kavo_channel/ws.hpp"
#include "kavo_channel/ws_internal.hpp"
#include "kavo_channel/ws_stream.hpp"
#include "kavo_core/http_client.hpp"

namespace kavo_channel::ws::detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::int64_t kDialSecs = 15;
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// One open WebSocket. Its handlers run on the connection's strand; the pending read keeps a
// share of it, so it lives until that read has ended, also after the loop has gone.
class Conn final : public FrameSink, public std::enable_shared_from_this<Conn> {
public:
    // Over plain TCP when `tls` is null.
    Conn(const boost::asio::any_io_executor& ex, boost::asio::ssl::context* tls);

    SocketPtr ws;
    boost::asio::steady_timer wake;  // woken (cancelled) by the read's end
    boost::asio::steady_timer close_timer;  // bounds the answer to the peer's close frame
    boost::beast::flat_buffer buffer;
    bool reading = false;
    bool read_done = false;
    boost::system::error_code read_ec;
    bool close_seen = false;   // the peer's close frame has been read
    bool read_closed = false;  // the read ended with the peer's close frame
    bool read_binary = false;  // the message read was binary
    Clock::time_point last_seen;
    std::chrono::milliseconds send_limit{0};
    std::uint64_t send_limit_secs = 0;
    std::chrono::milliseconds close_limit{0};

    kavo_core::net::ByteStream& transport();

    // The stream's settings once connected: no timeouts of its own (the loop keeps them), the
    // message size limit, binary messages, and control frames counting as signs of life.
    // The peer's close frame ends the read as soon as the library has answered it, or after
    // close_limit when the answer cannot go out.
    void configure();
    void start_read();
    void close_socket();
    // A peer that stops reading must not hold the loop for ever: a send that takes longer
    // than the idle limit closes the connection.
    boost::asio::awaitable<Result<void>> send(std::string bytes) override;
};

std::string host_header(const kavo_core::http::Url& u);
std::string host_port(const kavo_core::http::Url& u);

// The client TLS context for wss:// addresses.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls(const kavo_core::http::Settings& settings);
// The TLS step of a wss:// dial.
boost::asio::awaitable<Result<void>> tls_handshake(Conn& c, const kavo_core::http::Url& url);

// TCP, TLS when `tls` is set, and the WebSocket upgrade, all within the dial limit.
boost::asio::awaitable<Result<std::shared_ptr<Conn>>> dial(const kavo_core::http::Url& url,
                                                           const std::shared_ptr<boost::asio::ssl::context>& tls,
                                                           const Seams& seams);

}  // namespace kavo_channel::ws::detail
