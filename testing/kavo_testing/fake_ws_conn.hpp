#pragma once
// One upgraded connection of the fake WebSocket server, written once for both stream types.
// Included only by fake_ws_plain.cpp and fake_ws_tls.cpp, which instantiate it for one stream
// type each: in one file the two made the slowest and largest file of the build.
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "kavo_testing/fake_ws_internal.hpp"

namespace kavo_testing::fake_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;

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
        if constexpr (!std::is_same_v<Ws, PlainWs>) {
            if (tls) {
                co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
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

}  // namespace kavo_testing::fake_ws
