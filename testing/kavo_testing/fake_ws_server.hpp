#pragma once
// A fake of the Feishu event long connection's server side: a WebSocket server on 127.0.0.1
// (plain ws://, or wss:// with a test certificate) that speaks the long-connection frames,
// for tests of the long connection and of the whole daemon. Give its url() to
// FakeOpenPlatform::set_ws_endpoint so that the handshake leads here.
//
// It runs on a thread of its own. Each accepted TCP connection takes the next upgrade script
// (push_upgrade; accept by default). Once upgraded, the newest open connection is the one
// that the send_* calls write to; everything is sent in call order. By default the client's
// ping frames (method 0 with the header "type" = "ping") are answered the way the platform
// does, with a control frame "type" = "pong" carrying the same service; set_answer_pings(false)
// makes the server silent. Every binary message a client sends is recorded in arrival order.
//
//     kavo_testing::FakeWsServer ws;
//     feishu.set_ws_endpoint(ws.url("service_id=7"), 120);
//     ... start the long connection ...
//     ws.wait_for_connections(1);
//     ws.send_binary(kavo_channel::ws::encode(frame));   // or data_frame(...) below
//     ws.wait_for_received(1);                            // the acknowledgement
//     ws.close();                                         // closing handshake
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavo_testing/fake_http_server.hpp"

namespace kavo_testing {

class FakeWsServer {
public:
    enum class Upgrade {
        accept,  // complete the WebSocket upgrade
        refuse,  // answer the upgrade request with HTTP 403
        stall,   // read the upgrade request and never answer
        drop,    // close the TCP connection at once
    };

    explicit FakeWsServer(std::optional<FakeHttpServer::Tls> tls = std::nullopt);
    ~FakeWsServer();
    FakeWsServer(const FakeWsServer&) = delete;
    FakeWsServer& operator=(const FakeWsServer&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:PORT/ws?{query}" (or "wss://…"); without "?" when the query is empty.
    std::string url(std::string_view query = "service_id=1") const;

    void push_upgrade(Upgrade how);
    void set_answer_pings(bool on);
    // Off: the connections read nothing more until it is on again (a peer that stops taking
    // what it is sent); what the test sends still goes out.
    void set_reading(bool on);

    // Each returns false when no upgraded connection is open.
    bool send_binary(std::string bytes);
    bool send_text(std::string text);
    bool send_ping();  // a WebSocket ping (RFC 6455), which the client's library answers
    bool close();      // closing handshake, then the TCP connection ends
    // The close frame, after which the TCP connection stays open until the client ends it
    // (a platform that never finishes the closing handshake's teardown).
    bool close_and_hold();
    bool drop();       // the TCP connection ends without a closing handshake

    // Binary messages received from clients, all connections, in arrival order.
    std::vector<std::string> received() const;
    bool wait_for_received(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // The ping frames answered so far.
    std::size_t pings_answered() const;
    // Upgrade request targets ("/ws?service_id=1"), in order.
    std::vector<std::string> targets() const;
    // TCP connections accepted, connections upgraded, upgraded connections ended.
    std::size_t accepted() const;
    std::size_t connections() const;
    std::size_t ended() const;
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    bool wait_for_ended(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // The fake's own writing of a long-connection frame, independent of the daemon's codec:
    // seq_id, log_id, service, method, the headers, then the payload when given.
    static std::string frame(std::uint64_t seq_id, std::int32_t service, std::int32_t method, const HeaderList& headers,
                             std::optional<std::string> payload = std::nullopt);
    // A data frame of type "event" (extra headers after it) carrying `payload`.
    static std::string data_frame(std::uint64_t seq_id, std::string payload, const HeaderList& extra = {});

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavo_testing
