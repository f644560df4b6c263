#pragma once
// The fake WebSocket server's state, shared by fake_ws_server.cpp (the public calls and the
// accept loop) and fake_ws_conn.cpp (a connection's upgrade and frames).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "kavo_testing/fake_ws_server.hpp"

namespace kavo_testing {

namespace fake_ws {

// Just enough reading to tell a ping frame: method and the "type" header; nullopt for bytes
// that do not read as a frame.
struct PingInfo {
    std::int32_t service = 0;
    std::int32_t method = -1;
    std::string type;
};

std::optional<PingInfo> read_ping(std::string_view in);

struct Out {
    enum Kind { binary, text, ping, pong, close, close_hold, drop } kind;
    std::string bytes;
};

}  // namespace fake_ws

struct ConnBase {
    virtual ~ConnBase() = default;
    virtual void enqueue(fake_ws::Out o) = 0;
};

struct FakeWsServer::Impl {
    std::optional<boost::asio::ssl::context> tls;  // before io: streams still queued there refer to it
    boost::asio::io_context io{1};
    boost::asio::ip::tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::deque<Upgrade> upgrades;
    bool answer_pings = true;
    bool reading = true;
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

    bool post(fake_ws::Out o) {
        std::shared_ptr<ConnBase> c;
        {
            std::lock_guard lock(mu);
            c = current;
        }
        if (!c) return false;
        boost::asio::post(io, [c, o = std::move(o)]() mutable { c->enqueue(std::move(o)); });
        return true;
    }

    template <class Pred>
    bool wait(std::chrono::milliseconds limit, Pred pred) const {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, pred);
    }

    boost::asio::awaitable<void> accept_loop();
};

namespace fake_ws {

// Serve one accepted TCP connection on the server's io context: ws:// or wss:// with the
// server's TLS context (fake_ws_conn.cpp).
void serve_plain(FakeWsServer::Impl* impl, boost::asio::ip::tcp::socket s);
void serve_tls(FakeWsServer::Impl* impl, boost::asio::ip::tcp::socket s);

}  // namespace fake_ws

}  // namespace kavo_testing
