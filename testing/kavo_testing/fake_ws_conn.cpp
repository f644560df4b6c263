// The fake WebSocket server's connections, written from RFC 6455 by hand instead of with
// Beast's WebSocket stream: the long connection's client is then tested against a peer that
// shares none of its WebSocket code, and the fake compiles in a few seconds where Beast's
// server stream took over thirty.
//
// Made for each accepted socket: TLS for wss://, the upgrade request and the scripted answer
// to it, then the frames read (each binary message recorded, the platform's pings answered
// with pongs unless told not to, WebSocket pings with WebSocket pongs) and those the test
// queues, written in order. The closing handshake and the teardown after it (TLS shutdown,
// then TCP) are done as Beast's server stream does them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kavo_core/byte_stream.hpp"
#include "kavo_core/text.hpp"
#include "kavo_testing/fake_ws_internal.hpp"

namespace kavo_testing::fake_ws {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using kavo_core::net::ByteStream;

// An upgrade request larger than this is not one (Beast's own limit is 8 KiB).
constexpr std::size_t kMaxHead = 16 * 1024;
// Beast's default limit on a message read.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

enum Opcode : unsigned char { op_continuation = 0, op_text = 1, op_binary = 2, op_close = 8, op_ping = 9, op_pong = 10 };

// Without the blanks (spaces and tabs) around it, as HTTP reads a field value.
std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Whether the comma-separated header value holds `token`, given in lower case (any case).
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (kavo_core::text::ascii_lower(trim_blanks(value.substr(0, comma))) == token) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

struct UpgradeRequest {
    std::string target;
    std::string key;   // Sec-WebSocket-Key, empty when missing
    bool valid = false;  // GET, HTTP/1.1, Upgrade: websocket, Connection: upgrade, version 13, a key
};

// The request head, "\r\n\r\n" included.
UpgradeRequest read_request(std::string_view head) {
    UpgradeRequest r;
    auto next_line = [&head] {
        const auto end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
        return line;
    };
    const std::string_view start = next_line();
    const auto sp1 = start.find(' ');
    const auto sp2 = start.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) return r;
    r.target = std::string(start.substr(sp1 + 1, sp2 - sp1 - 1));
    bool upgrade = false, connection = false, version = false;
    for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return r;
        const std::string name = kavo_core::text::ascii_lower(line.substr(0, colon));
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (name == "upgrade") upgrade = has_token(value, "websocket");
        if (name == "connection") connection = has_token(value, "upgrade");
        if (name == "sec-websocket-version") version = value == "13";
        if (name == "sec-websocket-key") r.key = std::string(value);
    }
    r.valid = start.substr(0, sp1) == "GET" && start.substr(sp2 + 1) == "HTTP/1.1" && upgrade && connection &&
              version && !r.key.empty();
    return r;
}

// Sec-WebSocket-Accept: base64 of the SHA-1 of the key and the protocol's fixed GUID.
std::string accept_value(std::string_view key) {
    const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), digest.data(), &n, EVP_sha1(), nullptr);
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(), static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// One final, unmasked frame, as a server sends it.
std::string server_frame(unsigned char opcode, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        f.push_back(static_cast<char>(126));
        for (int shift = 8; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
    } else {
        f.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    f.append(payload);
    return f;
}

class Conn final : public ConnBase, public std::enable_shared_from_this<Conn> {
public:
    Conn(FakeWsServer::Impl* impl, ByteStream s) : impl_(impl), stream_(std::move(s)) {}

    void enqueue(Out o) override {
        out_.push_back(std::move(o));
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(impl_->io, write_loop(shared_from_this()), asio::detached);
    }

    // The upgrade, then the frames until the connection ends.
    asio::awaitable<void> serve(std::shared_ptr<Conn> self);

private:
    // Reads until `in_` holds at least `n` bytes; false when the connection ended first.
    asio::awaitable<bool> fill(std::size_t n);
    asio::awaitable<void> read_loop(std::shared_ptr<Conn> self);
    // The share keeps the connection alive while it writes.
    asio::awaitable<void> write_loop(std::shared_ptr<Conn> self);
    asio::awaitable<error_code> write(std::string bytes);
    // After the closing handshake: TLS shutdown when there is TLS, then TCP, as the server
    // side of Beast's stream does it.
    asio::awaitable<void> teardown();
    void close_socket();
    // The upgraded connection has ended; counted once.
    void finish(const std::shared_ptr<Conn>& self);

    FakeWsServer::Impl* impl_;
    ByteStream stream_;
    std::string in_;
    std::array<char, 64 * 1024> chunk_{};
    std::deque<Out> out_;
    bool writing_ = false;
    bool close_sent_ = false;      // the server's close frame went out
    bool close_received_ = false;  // the client's close frame came in
    bool hold_ = false;            // after the closing handshake, wait for the client's end of TCP
    bool finished_ = false;
};

asio::awaitable<bool> Conn::fill(std::size_t n) {
    while (in_.size() < n) {
        for (;;) {
            {
                std::lock_guard lock(impl_->mu);
                if (impl_->reading) break;
            }
            error_code ec;
            asio::steady_timer pause(impl_->io, std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        error_code ec;
        const std::size_t got =
            co_await stream_.async_read_some(asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        in_.append(chunk_.data(), got);
    }
    co_return true;
}

asio::awaitable<error_code> Conn::write(std::string bytes) {
    error_code ec;
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<void> Conn::teardown() {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(error_code)>(
        [this](auto handler) { async_teardown(boost::beast::role_type::server, stream_, std::move(handler)); }, token);
}

void Conn::close_socket() {
    error_code ec;
    auto& socket = stream_.tcp();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

void Conn::finish(const std::shared_ptr<Conn>& self) {
    if (finished_) return;
    finished_ = true;
    impl_->update([&] {
        ++impl_->ended;
        if (impl_->current == self) impl_->current.reset();
    });
}

asio::awaitable<void> Conn::serve(std::shared_ptr<Conn> self) {
    if (stream_.is_tls()) {
        error_code ec;
        co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
    std::size_t head_end = std::string::npos;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
        if (in_.size() > kMaxHead || !co_await fill(in_.size() + 1)) {
            close_socket();
            co_return;
        }
    }
    const UpgradeRequest req = read_request(std::string_view(in_).substr(0, head_end + 4));
    in_.erase(0, head_end + 4);
    impl_->update([&] { impl_->targets.push_back(req.target); });
    switch (impl_->next_upgrade()) {
        case FakeWsServer::Upgrade::accept: break;
        case FakeWsServer::Upgrade::refuse:
            (void)co_await write("HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden");
            close_socket();
            co_return;
        case FakeWsServer::Upgrade::stall:
            // Wait until the client gives up.
            while (co_await fill(in_.size() + 1)) in_.clear();
            co_return;
        case FakeWsServer::Upgrade::drop: close_socket(); co_return;
    }
    if (!req.valid) {
        (void)co_await write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        close_socket();
        co_return;
    }
    const error_code ec = co_await write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: " +
        accept_value(req.key) + "\r\n\r\n");
    if (ec) co_return;
    impl_->update([&] {
        ++impl_->upgraded;
        impl_->current = self;
    });
    co_await read_loop(std::move(self));
}

asio::awaitable<void> Conn::read_loop(std::shared_ptr<Conn> self) {
    std::string message;  // the data message being read, over its frames
    std::optional<unsigned char> message_op;
    for (;;) {
        if (!co_await fill(2)) break;
        const auto b0 = static_cast<unsigned char>(in_[0]);
        const auto b1 = static_cast<unsigned char>(in_[1]);
        const bool fin = (b0 & 0x80) != 0;
        const unsigned char opcode = b0 & 0x0F;
        std::uint64_t length = b1 & 0x7F;
        std::size_t header = 2;
        if (length == 126) header += 2;
        if (length == 127) header += 8;
        header += 4;  // a client masks every frame
        if (!co_await fill(header)) break;
        if (length >= 126) {
            length = 0;
            for (std::size_t i = 2; i < header - 4; ++i) length = length << 8 | static_cast<unsigned char>(in_[i]);
        }
        const bool control = (opcode & 0x08) != 0;
        const bool known = opcode <= op_binary || (opcode >= op_close && opcode <= op_pong);
        // Protocol errors end the connection: reserved bits, an unknown opcode, an unmasked
        // frame, a long or fragmented control frame, a message beyond the limit, a
        // continuation with no message or a new message inside one.
        if ((b0 & 0x70) != 0 || !known || (b1 & 0x80) == 0 || (control && (!fin || length > 125)) ||
            (!control && length > kMaxMessage - message.size()) || (opcode == op_continuation && !message_op) ||
            ((opcode == op_text || opcode == op_binary) && message_op)) {
            close_socket();
            break;
        }
        if (!co_await fill(header + length)) break;
        std::string payload = in_.substr(header, length);
        const std::string_view mask(in_.data() + header - 4, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        in_.erase(0, header + length);

        if (opcode == op_close) {
            close_received_ = true;
            if (close_sent_ && hold_) continue;  // until the client ends the connection
            if (close_sent_) {
                // The answer to the server's own close.
                co_await teardown();
                close_socket();
            } else {
                // The write loop answers with the same code, then tears the connection down.
                enqueue({Out::close, payload.substr(0, 2)});
                co_return;
            }
            break;
        }
        if (opcode == op_ping) {
            if (!close_sent_) enqueue({Out::pong, std::move(payload)});
            continue;
        }
        if (opcode == op_pong) continue;

        if (!message_op) message_op = opcode;
        message += payload;
        if (!fin) continue;
        const bool binary = *message_op == op_binary;
        std::string bytes = std::move(message);
        message.clear();
        message_op.reset();
        // Once the server has said close, the connection is closing: messages still arriving
        // are not recorded.
        if (!binary || close_sent_) continue;
        const auto ping = read_ping(bytes);
        bool answer = false;
        impl_->update([&] {
            impl_->received.push_back(bytes);
            answer = impl_->answer_pings && ping && ping->method == 0 && ping->type == "ping";
            if (answer) ++impl_->pings;
        });
        if (answer) enqueue({Out::binary, FakeWsServer::frame(0, ping->service, 0, {{"type", "pong"}})});
    }
    finish(self);
}

asio::awaitable<void> Conn::write_loop(std::shared_ptr<Conn> self) {
    while (!out_.empty()) {
        Out o = std::move(out_.front());
        out_.pop_front();
        // After the close frame only the connection's end may follow.
        if (close_sent_ && o.kind != Out::drop) continue;
        switch (o.kind) {
            case Out::binary: (void)co_await write(server_frame(op_binary, o.bytes)); break;
            case Out::text: (void)co_await write(server_frame(op_text, o.bytes)); break;
            case Out::ping: (void)co_await write(server_frame(op_ping, {})); break;
            case Out::pong: (void)co_await write(server_frame(op_pong, o.bytes)); break;
            case Out::close:
            case Out::close_hold: {
                // The test's close says "normal closure" (1000); an answer repeats the client's code.
                const std::string code = close_received_ ? o.bytes : std::string("\x03\xE8", 2);
                close_sent_ = true;
                hold_ = o.kind == Out::close_hold;
                const error_code ec = co_await write(server_frame(op_close, code));
                if (close_received_) {
                    if (!ec) co_await teardown();
                    close_socket();
                    finish(self);
                }
                break;
            }
            case Out::drop: close_socket(); break;
        }
    }
    writing_ = false;
}

}  // namespace

void serve_plain(FakeWsServer::Impl* impl, tcp::socket s) {
    auto c = std::make_shared<Conn>(impl, ByteStream::plain(std::move(s)));
    asio::co_spawn(impl->io, c->serve(c), asio::detached);
}

void serve_tls(FakeWsServer::Impl* impl, tcp::socket s) {
    auto c = std::make_shared<Conn>(impl, ByteStream::tls(std::move(s), *impl->tls));
    asio::co_spawn(impl->io, c->serve(c), asio::detached);
}

}  // namespace kavo_testing::fake_ws
