#pragma once
// The server end of the loopback WebSocket in BM_ArrivalToAck: blocking calls on a plain TCP
// WebSocket of 127.0.0.1. It compiles apart from the benchmark: Beast's WebSocket stream and
// the long connection's coroutines in one file took more compiler memory than any other.
#include <cstdint>
#include <memory>
#include <string_view>

namespace kavo_bench {

class WsPeer {
public:
    WsPeer();  // listening on an ephemeral port of 127.0.0.1
    ~WsPeer();
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;

    std::uint16_t port() const;
    // Takes the next TCP connection (without delayed ACKs) and completes its upgrade; binary
    // messages from then on.
    void accept();
    void write(std::string_view bytes);
    void read();     // one message into the buffer
    void consume();  // drops what the buffer holds
    // Closing handshake, then reads until the client's side of the close.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavo_bench
