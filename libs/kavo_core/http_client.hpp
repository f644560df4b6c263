#pragma once
// A small asynchronous HTTP/1.1 client for "http://" and "https://" addresses, shared by the
// model endpoints and the Feishu open API. Each request reads the whole answer (chunked or
// not) into memory, whatever its status.
//
// Connections are kept for the next request to the same scheme, host and port from the same
// client (copies included), for at most `idle_limit`, a few per peer and a few dozen in all.
// One is kept only when its answer was read to its end, nothing came after it, and neither
// side said "Connection: close"; before reuse it is checked for having been closed by the
// peer. Idle connections belong to the io_context that opened them, wait on nothing (they
// never keep a context running) and are closed with it. A request on a reused connection is
// sent once more on a new connection only when the peer cannot have acted on it: writing it
// failed (the peer never got all of it), or its method is idempotent (GET, HEAD, PUT,
// DELETE, OPTIONS, TRACE) and the connection ended before a byte of the answer. A POST whose
// answer never came is reported, never sent twice.
//
// TLS uses the system's CA store (plus an optional extra CA file), verifies the peer, sends
// SNI for host names and checks the certificate against the host name or IP address.
//
// Every request is bounded twice: the connect limit covers name resolution, the TCP connect
// and the TLS handshake; the total limit covers the whole request. Each is a timer of its
// own that closes the connection when it runs out, however busy the peer keeps the reads.
// Running out of either is a transport error like any other. A caller that stops waiting
// ends the request too: when the awaiting coroutine is cancelled (Asio's per-operation
// cancellation, any type), the lookup is cancelled and the connection closed at once, and the
// request gives "HTTP 请求已取消"; nothing the caller gave up on holds a socket until a limit. (A host-name lookup already
// under way in the system resolver cannot be interrupted: it ends by the resolver's own
// time-outs.) The answer's body is bounded too: a longer one, announced or sent, is refused
// before it is stored. Informational answers (1xx) before the real one are read past.
//
// Error messages: the outermost message names only what went wrong ("HTTP 连接失败" …) and
// never the address, host or port, because callers test it for codes such as "401"; the
// address and the system's error text follow as causes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/error.hpp"
#include "kavo_core/json.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kavo_core::http {

struct Settings {
    std::chrono::milliseconds connect_limit{std::chrono::seconds(15)};
    std::chrono::milliseconds total_limit{std::chrono::seconds(300)};
    // Far above any model answer; a peer that announces or sends more fails the request
    // with "HTTP 响应过大" instead of making the daemon reserve it.
    std::uint64_t body_limit = 64 * 1024 * 1024;
    // Trusted in addition to the system's CA store (tests serve certificates of their own).
    std::optional<std::filesystem::path> extra_ca_file;
    // Host names answered here instead of by the system resolver, each with the numeric
    // address to connect to; TLS still names and checks the host as written in the URL.
    // Lets tests reach a named host on 127.0.0.1 whatever /etc/hosts says.
    std::map<std::string, std::string> resolved_hosts;
    // How long a connection may wait for its next request. Below the 5 s after which common
    // servers end idle connections, so that the peer rarely closes one just as it is reused.
    // Zero: no reuse, every request asks the peer to close its connection.
    std::chrono::milliseconds idle_limit{std::chrono::seconds(4)};
};

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

struct Response {
    unsigned status = 0;
    Headers headers;  // as received, in order
    std::string body;

    // The first header of that name (ASCII case-insensitive), or nullptr.
    const std::string* header(std::string_view name) const;
};

struct Request {
    std::string method;  // "GET", "POST", …
    std::string url;
    Headers headers;   // sent after Host; a header set here replaces the client's own of that name
    std::string body;  // sent with Content-Length when not empty or when the method is POST
};

// Cheap to copy: copies share one TLS context. Safe to use from several threads at once.
class Client {
public:
    // Never fails: a broken extra CA file is reported by every request instead.
    explicit Client(Settings settings = {});

    kavo_core::Awaitable<Result<Response>> send(Request req) const;
    kavo_core::Awaitable<Result<Response>> get(std::string url, Headers headers = {}) const;
    // POST with the body and the content type "application/json".
    kavo_core::Awaitable<Result<Response>> post_json(std::string url, std::string json_body,
                                                       Headers headers = {}) const;

    const Settings& settings() const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

// The response body as one JSON value; otherwise the decoding error "HTTP 响应正文不是有效的 JSON"
// with the reader's message as cause.
Result<json::Json> decode_json(const Response& r);

// The parts of an address that the client connects to.
struct Url {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::uint16_t port = 0;
    std::string target;  // path and query as given ("/" when empty), fragment dropped
};
// Parses "http://host[:port][/path][?query]" and the same for "https://". The path is kept
// byte for byte (a "//" stays), bytes above 0x7F are percent-encoded; control characters,
// blanks, user information and non-ASCII host names are refused.
Result<Url> parse_url(std::string_view url);

// The TLS client context of connections made with `settings`: the system's CA certificates
// and `extra_ca_file`, the peer's certificate always checked. Shared with the long
// connection, whose wss:// dial trusts what the HTTP client trusts.
Result<std::shared_ptr<boost::asio::ssl::context>> tls_context(const Settings& settings);

}  // namespace kavo_core::http
