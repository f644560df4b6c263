#include "kavo_testing/fake_ws_server.hpp"

#include "kavo_testing/loopback_server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kavo_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

void put_varint(std::string& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    out.push_back(static_cast<char>(v));
}

void put_field(std::string& out, unsigned field, std::string_view bytes) {
    put_varint(out, field << 3 | 2);
    put_varint(out, bytes.size());
    out.append(bytes);
}

// Just enough reading to tell a ping frame: method and the "type" header; nullopt for bytes
// that do not read as a frame.
struct PingInfo {
    std::int32_t service = 0;
    std::int32_t method = -1;
    std::string type;
};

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

std::optional<PingInfo> read_ping(std::string_view in) {
    PingInfo p;
    while (!in.empty()) {
        std::uint64_t key = 0, v = 0;
        if (!read_varint(in, key)) return std::nullopt;
        const auto wt = key & 7;
        const auto field = key >> 3;
        if (wt == 0) {
            if (!read_varint(in, v)) return std::nullopt;
            if (field == 3) p.service = static_cast<std::int32_t>(v);
            if (field == 4) p.method = static_cast<std::int32_t>(v);
        } else if (wt == 2) {
            if (!read_varint(in, v) || v > in.size()) return std::nullopt;
            std::string_view body = in.substr(0, v);
            in.remove_prefix(v);
            if (field != 5) continue;
            std::string key_text, value_text;
            while (!body.empty()) {
                std::uint64_t hk = 0, hl = 0;
                if (!read_varint(body, hk) || !read_varint(body, hl) || hl > body.size()) return std::nullopt;
                ((hk >> 3) == 1 ? key_text : value_text).assign(body.substr(0, hl));
                body.remove_prefix(hl);
            }
            if (key_text == "type" && p.type.empty()) p.type = value_text;
        } else {
            return std::nullopt;
        }
    }
    return p;
}

struct Out {
    enum Kind { binary, text, ping, close, drop } kind;
    std::string bytes;
};

}  // namespace

struct ConnBase {
    virtual ~ConnBase() = default;
    virtual void enqueue(Out o) = 0;
};

struct FakeWsServer::Impl {
    std::optional<ssl::context> tls;  // before io: streams still queued there refer to it
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::deque<Upgrade> upgrades;
    bool answer_pings = true;
    std::vector<std::string> received;
    std::size_t pings = 0;
    std::vector<std::string> targets;
    std::size_t accepted = 0, upgraded = 0, ended = 0;
    std::shared_ptr<ConnBase> current;  // last: released before the io context

    Upgrade next_upgrade() {
        std::lock_guard lock(mu);
        if (upgrades.empty()) return Upgrade::accept;
        const Upgrade u = upgrades.front();
        upgrades.pop_front();
        return u;
    }

    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mu);
            f();
        }
        cv.notify_all();
    }

    bool post(Out o) {
        std::shared_ptr<ConnBase> c;
        {
            std::lock_guard lock(mu);
            c = current;
        }
        if (!c) return false;
        asio::post(io, [c, o = std::move(o)]() mutable { c->enqueue(std::move(o)); });
        return true;
    }

    template <class Pred>
    bool wait(std::chrono::milliseconds limit, Pred pred) const {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, pred);
    }

    asio::awaitable<void> accept_loop();
};

namespace {

template <class Ws>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Ws>> {
public:
    template <class... Args>
    explicit Conn(FakeWsServer::Impl* impl, Args&&... args) : impl_(impl), ws_(std::forward<Args>(args)...) {}

    void enqueue(Out o) override {
        out_.push_back(std::move(o));
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(impl_->io, write_loop(this->shared_from_this()), asio::detached);
    }

    asio::awaitable<void> serve(std::shared_ptr<Conn> self, bool tls) {
        boost::system::error_code ec;
        if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
            if (tls) {
                co_await ws_.next_layer().async_handshake(ssl::stream_base::server,
                                                          asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
            }
        }
        beast::flat_buffer buf;
        bhttp::request<bhttp::string_body> req;
        co_await bhttp::async_read(ws_.next_layer(), buf, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        impl_->update([&] { impl_->targets.emplace_back(req.target()); });
        switch (impl_->next_upgrade()) {
            case FakeWsServer::Upgrade::accept: break;
            case FakeWsServer::Upgrade::refuse: {
                bhttp::response<bhttp::string_body> res(bhttp::status::forbidden, req.version());
                res.body() = "forbidden";
                res.prepare_payload();
                co_await bhttp::async_write(ws_.next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
                close_socket();
                co_return;
            }
            case FakeWsServer::Upgrade::stall: {
                // Wait until the client gives up.
                co_await bhttp::async_read(ws_.next_layer(), buf, req, asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            }
            case FakeWsServer::Upgrade::drop: close_socket(); co_return;
        }
        co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        impl_->update([&] {
            ++impl_->upgraded;
            impl_->current = self;
        });
        for (;;) {
            beast::flat_buffer msg;
            co_await ws_.async_read(msg, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            if (!ws_.got_binary()) continue;
            std::string bytes = beast::buffers_to_string(msg.data());
            const auto ping = read_ping(bytes);
            bool answer = false;
            impl_->update([&] {
                impl_->received.push_back(bytes);
                answer = impl_->answer_pings && ping && ping->method == 0 && ping->type == "ping";
                if (answer) ++impl_->pings;
            });
            if (answer) enqueue({Out::binary, FakeWsServer::frame(0, ping->service, 0, {{"type", "pong"}})});
        }
        impl_->update([&] {
            ++impl_->ended;
            if (impl_->current == self) impl_->current.reset();
        });
    }

private:
    void close_socket() {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    // The share keeps the connection alive while it writes.
    asio::awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<Conn> self) {
        while (!out_.empty()) {
            Out o = std::move(out_.front());
            out_.pop_front();
            boost::system::error_code ec;
            switch (o.kind) {
                case Out::binary:
                case Out::text:
                    ws_.binary(o.kind == Out::binary);
                    co_await ws_.async_write(asio::buffer(o.bytes), asio::redirect_error(asio::use_awaitable, ec));
                    break;
                case Out::ping: co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec)); break;
                case Out::close:
                    co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
                    close_socket();
                    break;
                case Out::drop: close_socket(); break;
            }
        }
        writing_ = false;
    }

    FakeWsServer::Impl* impl_;
    Ws ws_;
    std::deque<Out> out_;
    bool writing_ = false;
};

}  // namespace

asio::awaitable<void> FakeWsServer::Impl::accept_loop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!acceptor.is_open()) co_return;
            continue;
        }
        update([&] { ++accepted; });
        if (tls) {
            using Ws = websocket::stream<ssl::stream<beast::tcp_stream>>;
            auto c = std::make_shared<Conn<Ws>>(this, beast::tcp_stream(std::move(s)), *tls);
            asio::co_spawn(io, c->serve(c, true), asio::detached);
        } else {
            using Ws = websocket::stream<beast::tcp_stream>;
            auto c = std::make_shared<Conn<Ws>>(this, beast::tcp_stream(std::move(s)));
            asio::co_spawn(io, c->serve(c, false), asio::detached);
        }
    }
}

FakeWsServer::FakeWsServer(std::optional<FakeHttpServer::Tls> tls) : impl_(std::make_shared<Impl>()) {
    if (tls) detail::load_server_tls(impl_->tls, *tls, "fake ws server");
    impl_->port = detail::listen_on_loopback(impl_->acceptor);
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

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

bool FakeWsServer::send_binary(std::string bytes) { return impl_->post({Out::binary, std::move(bytes)}); }
bool FakeWsServer::send_text(std::string text) { return impl_->post({Out::text, std::move(text)}); }
bool FakeWsServer::send_ping() { return impl_->post({Out::ping, {}}); }
bool FakeWsServer::close() { return impl_->post({Out::close, {}}); }
bool FakeWsServer::drop() { return impl_->post({Out::drop, {}}); }

std::vector<std::string> FakeWsServer::received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->received;
}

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

std::string FakeWsServer::data_frame(std::uint64_t seq_id, std::string payload, const HeaderList& extra) {
    HeaderList headers{{"type", "event"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return frame(seq_id, 1, 1, headers, std::move(payload));
}

}  // namespace kavo_testing
