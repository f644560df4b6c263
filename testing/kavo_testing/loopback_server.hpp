#pragma once
// The set-up that the fake servers share (Asio inside: include it from their sources only).
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "kavo_testing/fake_http_server.hpp"

namespace kavo_testing::detail {

// Opens, binds and listens on an ephemeral port of 127.0.0.1; gives the port.
std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor);

// The server's TLS context from a certificate and key; std::runtime_error naming `who` when
// they cannot be loaded.
void load_server_tls(std::optional<boost::asio::ssl::context>& ctx, const FakeHttpServer::Tls& tls,
                     const std::string& who);

}  // namespace kavo_testing::detail
