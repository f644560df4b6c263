/*
 * Runs the fake long-connection WebSocket server. The constructor loads TLS when asked, listens on
 * a loopback port and runs an accept coroutine on a thread of its own. The test-facing calls do
 * one of three things: queue output through Impl::post, change settings under Impl::mu, or read
 * counters and records kept in Impl. Each accepted socket is handed to serve_tls or serve_plain,
 * which own it from then on. A small varint encoder and decoder serve both to read a client's ping
 * frames (read_ping) and to build frames for tests (frame, data_frame).
 */
#include "kavo_testing/fake_ws_server.hpp"

#include "kavo_testing/fake_ws_internal.hpp"
#include "kavo_testing/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo_testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using fake_ws::Out;

namespace {

// Writes v seven bits at a time, lowest first, setting the top bit on every byte but the last: 300
// becomes 0xAC then 0x02, and any value below 128 is a single byte.
void put_varint(std::string& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    out.push_back(static_cast<char>(v));
}

// A length-delimited field: the key is the field number shifted left by three with wire type 2 in
// the low bits (field 5 gives 42), then the byte count as a varint, then the bytes.
void put_field(std::string& out, unsigned field, std::string_view bytes) {
    put_varint(out, field << 3 | 2);
    put_varint(out, bytes.size());
    out.append(bytes);
}

// Consumes one varint from the front of `in`. It gives false when the input ends before a byte
// below 0x80, or after ten bytes without one. On false, `in` has still been advanced past what was
// read.
bool read_varint(std::string_view& in, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
        const auto b = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) return true;
    }
    return false;
}

}  // namespace

namespace fake_ws {

// Wire type 0 is a varint and 2 a length-prefixed body. Any other type, a truncated varint or a
// length past the end makes the whole message unreadable (nullopt). Fields it does not use are
// skipped, so a frame with seq_id, log_id and a payload still parses.
std::optional<PingInfo> read_ping(std::string_view in) {
    PingInfo p;
    while (!in.empty()) {
        std::uint64_t key = 0, v = 0;
        if (!read_varint(in, key)) return std::nullopt;
        const auto wt = key & 7;
        const auto field = key >> 3;
        if (wt == 0) {
            if (!read_varint(in, v)) return std::nullopt;
            // Service and method keep their low 32 bits, so a negative value written as a ten-byte
            // sign-extended varint, such as -1, comes back as the same int32.
            if (field == 3) p.service = static_cast<std::int32_t>(v);
            if (field == 4) p.method = static_cast<std::int32_t>(v);
        } else if (wt == 2) {
            if (!read_varint(in, v) || v > in.size()) return std::nullopt;
            std::string_view body = in.substr(0, v);
            in.remove_prefix(v);
            // Only field 5 holds headers; any other length-delimited field, such as the payload,
            // has already been stepped over by the remove_prefix above.
            if (field != 5) continue;
            std::string key_text, value_text;
            // Each header is a nested message: inner field 1 fills the key and any other field
            // number the value, a later entry overwriting an earlier one.
            while (!body.empty()) {
                std::uint64_t hk = 0, hl = 0;
                if (!read_varint(body, hk) || !read_varint(body, hl) || hl > body.size()) return std::nullopt;
                ((hk >> 3) == 1 ? key_text : value_text).assign(body.substr(0, hl));
                body.remove_prefix(hl);
            }
            // p.type is set only while still empty, so the first "type" header with a non-empty
            // value wins.
            if (key_text == "type" && p.type.empty()) p.type = value_text;
        } else {
            return std::nullopt;
        }
    }
    return p;
}

}  // namespace fake_ws

// Accepts until the acceptor is closed. An accept error while it is still open is skipped, and one
// after closing ends the coroutine. Each socket is counted, has Nagle's algorithm turned off and
// is moved on according to whether a TLS context was loaded. serve_tls spawns the connection's own
// coroutine and returns, so the loop goes straight back to accepting.
asio::awaitable<void> FakeWsServer::Impl::accept_loop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!acceptor.is_open()) co_return;
            continue;
        }
        update([&] { ++accepted; });
        // Its writes must not wait for the client's delayed acknowledgement (40 ms a round
        // trip), which timed exchanges would measure.
        s.set_option(tcp::no_delay(true), ec);
        if (tls) {
            fake_ws::serve_tls(this, std::move(s));
        } else {
            fake_ws::serve_plain(this, std::move(s));
        }
    }
}

// The TLS context is loaded before anything listens, so a bad certificate throws with no port or
// thread to clean up. The accept coroutine is spawned before the thread calls io.run(), so the
// context has work and run() does not return at once. The thread holds a raw Impl pointer, which
// stays valid until the destructor has joined it.
FakeWsServer::FakeWsServer(std::optional<FakeHttpServer::Tls> tls) : impl_(std::make_shared<Impl>()) {
    if (tls) detail::load_server_tls(impl_->tls, *tls, "fake ws server");
    impl_->port = detail::listen_on_loopback(impl_->acceptor);
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Stopping the context makes run() return while the accept loop and connections are still
// suspended, so join does not wait on them. Only then is the current connection released, under
// mu, with no handler left running to touch it.
FakeWsServer::~FakeWsServer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    std::lock_guard lock(impl_->mu);
    impl_->current.reset();
}

std::uint16_t FakeWsServer::port() const { return impl_->port; }

std::string FakeWsServer::url(std::string_view query) const {
    std::string u = std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + "/ws";
    if (!query.empty()) u += "?" + std::string(query);
    return u;
}

void FakeWsServer::push_upgrade(Upgrade how) {
    std::lock_guard lock(impl_->mu);
    impl_->upgrades.push_back(how);
}

void FakeWsServer::set_answer_pings(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->answer_pings = on;
}

void FakeWsServer::set_reading(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->reading = on;
}

// Each wraps its request in an Out (kind plus bytes, empty for control requests) and gives
// Impl::post's answer unchanged.
bool FakeWsServer::send_binary(std::string bytes) { return impl_->post({Out::binary, std::move(bytes)}); }
bool FakeWsServer::send_text(std::string text) { return impl_->post({Out::text, std::move(text)}); }
bool FakeWsServer::send_ping() { return impl_->post({Out::ping, {}}); }
bool FakeWsServer::close() { return impl_->post({Out::close, {}}); }
bool FakeWsServer::close_and_hold() { return impl_->post({Out::close_hold, {}}); }
bool FakeWsServer::drop() { return impl_->post({Out::drop, {}}); }

std::vector<std::string> FakeWsServer::received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->received;
}

// Gives Impl::wait's answer for the predicate received.size() >= n; with n of 0 the predicate
// already holds.
bool FakeWsServer::wait_for_received(std::size_t n, std::chrono::milliseconds limit) const {
    return impl_->wait(limit, [&] { return impl_->received.size() >= n; });
}

std::size_t FakeWsServer::pings_answered() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pings;
}

std::vector<std::string> FakeWsServer::targets() const {
    std::lock_guard lock(impl_->mu);
    return impl_->targets;
}

std::size_t FakeWsServer::accepted() const {
    std::lock_guard lock(impl_->mu);
    return impl_->accepted;
}

std::size_t FakeWsServer::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->upgraded;
}

std::size_t FakeWsServer::ended() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ended;
}

bool FakeWsServer::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const {
    return impl_->wait(limit, [&] { return impl_->upgraded >= n; });
}

bool FakeWsServer::wait_for_ended(std::size_t n, std::chrono::milliseconds limit) const {
    return impl_->wait(limit, [&] { return impl_->ended >= n; });
}

// Writes fields 1 to 4 as varints in order: seq_id, a log_id of 0, service and method. A negative
// service or method goes through int64, so it is sign-extended to a ten-byte varint. Each header
// becomes a field-5 nested message of key (field 1) and value (field 2), in list order. The
// payload, when given, becomes field 8, even if empty.
std::string FakeWsServer::frame(std::uint64_t seq_id, std::int32_t service, std::int32_t method,
                                const HeaderList& headers, std::optional<std::string> payload) {
    std::string out;
    put_varint(out, 1 << 3);
    put_varint(out, seq_id);
    put_varint(out, 2 << 3);
    put_varint(out, 0);
    put_varint(out, 3 << 3);
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(service)));
    put_varint(out, 4 << 3);
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(method)));
    for (const auto& [k, v] : headers) {
        std::string h;
        put_field(h, 1, k);
        put_field(h, 2, v);
        put_field(out, 5, h);
    }
    if (payload) put_field(out, 8, *payload);
    return out;
}

// Service 1 and method 1, with "type" = "event" as the first header and the extra headers after it
// in order. A "type" among the extras does not replace it but follows as a second header.
std::string FakeWsServer::data_frame(std::uint64_t seq_id, std::string payload, const HeaderList& extra) {
    HeaderList headers{{"type", "event"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return frame(seq_id, 1, 1, headers, std::move(payload));
}

}  // namespace kavo_testing
