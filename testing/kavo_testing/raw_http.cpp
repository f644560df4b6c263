/*
 * Speaks HTTP/1.1 by hand over a loopback TCP socket, for tests that need exact control over bytes
 * and timing. RawConnection sends whole byte strings or floods a server, and reads responses
 * through a buffer in_ that fill tops up one recv at a time. read_head parses a status line and
 * headers from that buffer, and read adds a body sized by Content-Length or running to the close.
 * http_exchange and chat_exchange each make one request on a fresh connection, chat_reply pulls
 * the text at choices[0].message.content from an answer, and free_port picks a port for another
 * process to listen on.
 */
#include "kavo_testing/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kavo_core/text.hpp"

namespace kavo_testing {

namespace {

// Strips only spaces and tabs, the whitespace allowed around header values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Waits until the socket is ready for `events`; false when `deadline` passes first.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    // The time left is recomputed on every pass, so an EINTR retry never waits past the deadline.
    // Any positive poll result counts as ready, including error or hang-up events, which the
    // following send or recv then reports.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

// Case-insensitive on the name, and the first match wins. The pointer stays valid only while
// headers is unchanged.
const std::string* RawResponse::header(std::string_view name) const {
    const auto want = kavo_core::text::ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (kavo_core::text::ascii_lower(k) == want) return &v;
    return nullptr;
}

RawConnection::RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // errno is saved before close, which may overwrite it.
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed: errno " + std::to_string(e));
    }
    // Nagle's algorithm is off, so a request sent in pieces goes out at once.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

// Repeats after partial sends until every byte is out. MSG_NOSIGNAL turns writing to a closed peer
// into an EPIPE error instead of a SIGPIPE that would end the test process.
bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends `total` bytes made of `piece` repeated, without blocking: with piece "abc" and total 7 it
// sends abc, abc, then a. It gives true only when a send fails with a non-retryable error (the
// server reset or closed). It gives false when the deadline passes or all bytes were accepted.
bool RawConnection::flood(std::string_view piece, std::size_t total, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string_view rest = piece;
    while (total > 0) {
        if (!ready(fd_, POLLOUT, deadline)) return false;
        const auto n = ::send(fd_, rest.data(), std::min(rest.size(), total), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return true;
        }
        total -= static_cast<std::size_t>(n);
        rest.remove_prefix(static_cast<std::size_t>(n));
        if (rest.empty()) rest = piece;
    }
    return false;
}

// Appends one recv's data to in_. The end of the stream, or a recv error, sets eof_ for good,
// after which fill returns false at once without waiting.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    for (;;) {
        if (!ready(fd_, POLLIN, deadline)) return false;
        char buf[16384];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

// Waits for the blank line that ends the head, then removes the head and its separator from in_.
// Body bytes already received stay there for read.
std::optional<RawResponse> RawConnection::read_head(std::chrono::steady_clock::time_point deadline) {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    const std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);

    RawResponse r;
    std::size_t pos = head.find("\r\n");
    const std::string status_line = head.substr(0, pos);
    const auto sp = status_line.find(' ');
    if (sp == std::string::npos) return std::nullopt;
    // The three characters after the first space are the status: "HTTP/1.1 204 No Content" gives
    // 204. Non-digits there make stoul throw.
    r.status = static_cast<unsigned>(std::stoul(status_line.substr(sp + 1, 3)));
    while (pos != std::string::npos) {
        pos += 2;
        const auto next = head.find("\r\n", pos);
        const std::string_view line = std::string_view(head).substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        const auto colon = line.find(':');
        // Lines without a colon are skipped; names keep their case and values are trimmed.
        if (colon != std::string_view::npos)
            r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        pos = next;
    }
    return r;
}

std::optional<RawResponse> RawConnection::read_interim(std::chrono::milliseconds limit) {
    return read_head(std::chrono::steady_clock::now() + limit);
}

std::optional<RawResponse> RawConnection::read(bool head_request, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto r = read_head(deadline);
    if (!r) return std::nullopt;
    // An interim 100 Continue is passed over, and the retry starts a fresh limit rather than
    // keeping the deadline.
    if (r->status == 100) return read(head_request, limit);
    // HEAD responses, 204 and 304 carry no body, so nothing more is read.
    if (head_request || r->status == 204 || r->status == 304) return r;
    if (const std::string* len = r->header("content-length")) {
        const std::size_t want = std::stoul(*len);
        while (in_.size() < want)
            if (!fill(deadline)) return std::nullopt;
        r->body = in_.substr(0, want);
        in_.erase(0, want);
    } else {
        // Without Content-Length, the body is everything until the server closes or the deadline
        // passes, taken as it arrived.
        while (fill(deadline)) {
        }
        r->body = std::move(in_);
        in_.clear();
    }
    return r;
}

// Reads and discards until the peer closes, and gives false when the deadline passes first. A fill
// that returns false with eof_ set means the close was seen.
bool RawConnection::wait_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
        if (!fill(deadline) && !eof_) return false;
        in_.clear();
    }
    return true;
}

RawResponse http_exchange(std::uint16_t port, std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& extra_headers, std::string_view body) {
    RawConnection c(port);
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : extra_headers) req += k + ": " + v + "\r\n";
    // Content-Length goes on every POST, as 0 when the body is empty, and on any other request
    // that has a body.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Connection: close makes the server end the connection after answering, which is what lets
    // read end a body that has no Content-Length.
    req += "Connection: close\r\n\r\n";
    req += body;
    if (!c.send(req)) throw std::runtime_error("send failed");
    // A HEAD request tells read not to wait for a body; the answer is given 60 s.
    auto r = c.read(method == "HEAD", std::chrono::seconds(60));
    if (!r) throw std::runtime_error("no answer to " + std::string(method) + " " + std::string(target));
    return *r;
}

RawResponse chat_exchange(std::uint16_t port, std::string_view key, std::string_view text) {
    // The body is {"messages":[{"role":"user","content":text}]}, and Authorization is added only
    // for a non-empty key.
    nlohmann::json body = {{"messages", nlohmann::json::array({{{"role", "user"}, {"content", std::string(text)}}})}};
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(key));
    return http_exchange(port, "POST", "/v1/chat/completions", headers, body.dump());
}

std::string chat_reply(const RawResponse& r) {
    // Parses without exceptions. Invalid JSON, a non-object, or a missing or non-string
    // /choices/0/message/content all give "", as does an empty reply.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "";
    const auto p = nlohmann::json::json_pointer("/choices/0/message/content");
    if (!j.contains(p) || !j.at(p).is_string()) return "";
    return j.at(p).get<std::string>();
}

namespace {

// Whether 127.0.0.1:port can be bound now.
bool bindable(std::uint16_t port) {
    // Binds and closes at once, so a true answer only says the port was free at that moment.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::uint16_t free_port() {
    // The port is bound later by another process. One from the ephemeral range (what a bind to
    // port 0 gives) can meanwhile become the local end of some test's outgoing connection, so
    // the port comes from below that range, where only listeners that ask for it go.
    unsigned low = 32768;
    // Only the file's first number, the low end of the range, is read; 32768 stands when it cannot
    // be read.
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u", &low) != 1) low = 32768;
        std::fclose(f);
    }
    constexpr unsigned kFirst = 10000;
    // Needs more than 1000 ports below that end. With low 32768, up to 200 random picks range over
    // 10000 to 32767.
    if (low > kFirst + 1000) {
        std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<unsigned> pick(kFirst, low - 1);
        for (int tries = 0; tries < 200; ++tries) {
            const auto port = static_cast<std::uint16_t>(pick(rng));
            if (bindable(port)) return port;
        }
    }
    // No room below the ephemeral range: the kernel's choice.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
    // before returning, so the port is free again for the listener.
    a.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("no free port");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace kavo_testing
