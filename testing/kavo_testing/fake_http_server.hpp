#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients (model endpoints, the
// Feishu open API, …).
//
// The server listens on an ephemeral port from construction on and answers on a thread of
// its own, so the code under test may run on any io_context. Each request takes the next
// answer from a queue that the test fills with push(); when the queue is empty the answer
// is status 500 with the text body "fake server: no scripted reply". Every request is
// recorded as received: method, target, header fields in order and the exact body bytes
// (de-chunked when the client sent chunks). Connections stay open for further requests
// unless the client or the scripted answer closes them.
//
// With a Tls setting the server speaks HTTPS only; make_test_certificate() writes a CA and
// a server certificate signed by it, so a client can trust the CA file and check the names.
//
//     kavo_testing::FakeHttpServer server;
//     server.push(kavo_testing::FakeReply(200, R"({"ok":true})"));
//     ... client posts to server.base_url() + "/v1/x" ...
//     auto reqs = server.requests();  // reqs[0].method == "POST", reqs[0].body == ...
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavo_testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeReply {
    enum class Close {
        no,            // answer in full; keep the connection unless the client asked to close
        before_reply,  // read the request, then close without a byte of answer
        mid_body,      // send the head (with the full length) and half of the body, then close
        after_reply,   // answer in full without announcing it, then close (an idle connection ended)
    };

    FakeReply() = default;
    FakeReply(unsigned status_code, std::string body_bytes) : status(status_code), body(std::move(body_bytes)) {}
    // Chainable: server.push(FakeReply(200, "{}").with_header("X-A", "1").after(50ms).in_chunks());
    FakeReply& with_header(std::string name, std::string value) & {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    FakeReply&& with_header(std::string name, std::string value) && {
        return std::move(with_header(std::move(name), std::move(value)));
    }
    FakeReply&& after(std::chrono::milliseconds d) && {
        delay = d;
        return std::move(*this);
    }
    FakeReply&& in_chunks() && {
        chunked = true;
        return std::move(*this);
    }
    FakeReply&& closing(Close how) && {
        close = how;
        return std::move(*this);
    }
    // A hostile peer: `bytes` go out as they stand in place of a composed answer. Then a
    // flood, if one is given, sends its piece over and over, for its duration (or until the
    // client goes away when it has none), followed by its `then` bytes; without a flood the
    // connection is held open, silent, until the client closes it.
    struct Flood {
        std::string piece;
        std::optional<std::chrono::milliseconds> lasting = std::nullopt;
        std::string then = {};
    };
    static FakeReply raw(std::string bytes, std::optional<Flood> flood = std::nullopt) {
        FakeReply r;
        r.raw_bytes = std::move(bytes);
        r.raw_flood = std::move(flood);
        return r;
    }

    unsigned status = 200;
    std::string body;
    // Sent after the server's own fields. "Content-Type: application/json" is added unless a
    // Content-Type is given here.
    HeaderList headers;
    // Waited after the request has been read and before anything is sent.
    std::chrono::milliseconds delay{0};
    // Transfer-Encoding: chunked, the body in pieces of at most 64 KiB (three when shorter);
    // otherwise Content-Length.
    bool chunked = false;
    Close close = Close::no;
    std::optional<std::string> raw_bytes;
    std::optional<Flood> raw_flood;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    // Names as the client wrote them, in order; values without the blanks after the colon,
    // otherwise byte for byte (trailing blanks kept).
    HeaderList headers;
    std::string body;  // exact bytes
    std::string sni;   // TLS server name the client sent (empty without TLS or without SNI)

    // The first field of that name (ASCII case-insensitive), or nullptr.
    const std::string* header(std::string_view name) const;
};

struct TestCertificate {
    std::filesystem::path ca_file;    // the CA to trust (PEM)
    std::filesystem::path cert_file;  // the server's certificate (PEM)
    std::filesystem::path key_file;   // the server's private key (PEM)
};

// Writes ca.pem, cert.pem and key.pem into `dir`: a fresh CA and a server certificate,
// valid from an hour ago for a day, whose subject alternative names are the given DNS names
// and IP addresses. Throws std::runtime_error when OpenSSL fails.
TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses);

class FakeHttpServer {
public:
    struct Tls {
        std::filesystem::path cert_file;
        std::filesystem::path key_file;
    };

    // Plain HTTP, or HTTPS with the given certificate. Throws std::runtime_error when the
    // port cannot be bound or the certificate not loaded.
    explicit FakeHttpServer(std::optional<Tls> tls = std::nullopt);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" (or "https://…"), without a trailing slash.
    std::string base_url() const;

    // Queues the answer to the next request that finds no earlier answer waiting.
    void push(FakeReply reply);
    // Answers each request with what `router` gives for it instead of from the queue; the
    // router runs on the server's thread (for fakes of services with several paths).
    using Router = std::function<FakeReply(const RecordedRequest&)>;
    void set_router(Router router);
    std::vector<RecordedRequest> requests() const;
    // Connections accepted so far (TLS ones counted before the handshake).
    std::size_t connections() const;
    // Waits until at least `n` requests have been recorded; false after `limit`.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Connections whose serving has ended (the client closed it, or the script ended it). A
    // raw answer without a flood ends only when the client closes: a hung peer whose count of
    // ended connections rises shows the client giving up.
    std::size_t ended() const;
    // Waits until at least `n` connections have ended; false after `limit`.
    bool wait_for_ended(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavo_testing
