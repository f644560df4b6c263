#pragma once
// A blocking HTTP/1.1 client for tests that must control every byte on the wire: several
// fields of one name, non-ASCII bytes, a request sent in pieces or never finished, HEAD, and
// connections kept open. It talks only to 127.0.0.1.
//
//     kavo_testing::RawConnection c(port);
//     c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
//     auto r = c.read();  // r->status == 200, r->body == ...
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavo_testing {

struct RawResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
    std::string body;

    // The first field of that name (ASCII case-insensitive), or nullptr.
    const std::string* header(std::string_view name) const;
};

class RawConnection {
public:
    // Connects to 127.0.0.1:port; throws std::runtime_error when that fails.
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends all bytes; false when the peer has closed.
    bool send(std::string_view bytes);
    // Sends `piece` again and again, `total` bytes in all, as fast as the peer takes them. True
    // when the peer ends the connection before they are all sent; false when all went out or
    // `limit` passed first.
    bool flood(std::string_view piece, std::size_t total, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Reads one response (its body by Content-Length, or to the end of the stream when it has
    // none; no body after HEAD). Nothing when the connection ends or `limit` passes first.
    std::optional<RawResponse> read(bool head_request = false,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads the head of one response only, an interim one (100 Continue) too, which `read`
    // passes over.
    std::optional<RawResponse> read_interim(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when the peer closes the connection within `limit` (bytes it sends are dropped).
    bool wait_closed(std::chrono::milliseconds limit);

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    std::optional<RawResponse> read_head(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string in_;
    bool eof_ = false;
};

// One request on a fresh connection ("Connection: close", Host and Content-Length added).
// `extra_headers` go in as written ("Name: value" pairs).
RawResponse http_exchange(std::uint16_t port, std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& extra_headers = {},
                          std::string_view body = {});

// A chat request as the terminal client sends it: POST /v1/chat/completions with a bearer
// key (none when empty) and {"messages":[{"role":"user","content":text}]}.
RawResponse chat_exchange(std::uint16_t port, std::string_view key, std::string_view text);

// The reply text of a 200 chat answer ("" when the body is not one).
std::string chat_reply(const RawResponse& r);

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

}  // namespace kavo_testing
