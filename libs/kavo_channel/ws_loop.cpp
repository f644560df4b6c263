// The long connection's life once dialled: pings, reading, the idle limit and the frames.
#include <algorithm>
#include <random>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_channel/frame.hpp"
#include "kavo_channel/ws_conn.hpp"
#include "kavo_core/log.hpp"

namespace kavo_channel::ws::detail {

namespace asio = boost::asio;
using kavo_core::Error;

namespace {

// Drops the WebSocket without a closing handshake when the connection's life ends, however it ends.
struct CloseOnExit {
    std::shared_ptr<Conn> c;
    ~CloseOnExit() {
        c->wake.cancel();
        c->close_socket();
    }
};

Frame ping_frame(std::int32_t service_id) {
    Frame f;
    f.service = service_id;
    f.headers.push_back({"type", "ping"});
    return f;
}

asio::awaitable<Error> connected(std::shared_ptr<Conn> c, std::int32_t service_id, std::int64_t ping_interval,
                                 const Links& links, const Seams& seams) {
    CloseOnExit closer{c};
    kavo_core::log::info(kTarget, "飞书长连接已建立 ✓");

    const std::uint64_t period_secs = ping_period_secs(ping_interval);
    const std::uint64_t idle_secs = 3 * period_secs;
    const auto period = seams.second * period_secs;
    const auto idle = seams.second * idle_secs;

    c->configure();
    c->send_limit = idle;
    c->send_limit_secs = idle_secs;
    c->last_seen = Clock::now();
    auto next_tick = c->last_seen + period;
    SplitTable table;
    std::minstd_rand pick(std::random_device{}());

    for (;;) {
        if (!c->reading) c->start_read();
        const auto now = Clock::now();
        const auto deadline = c->last_seen + idle;
        // Of the branches ready now, the first in cyclic order from a random start: none of
        // them starves the others when several are ready at once.
        const bool ready[3] = {now >= next_tick, c->read_done, now >= deadline};
        const unsigned start = pick() % 3;
        int branch = -1;
        for (unsigned k = 0; k < 3 && branch < 0; ++k)
            if (ready[(start + k) % 3]) branch = static_cast<int>((start + k) % 3);

        if (branch < 0) {
            c->wake.expires_at(std::min(next_tick, deadline));
            boost::system::error_code ec;
            co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error("长连接已停止");
            continue;
        }
        if (branch == 0) {
            next_tick += period;  // a missed tick fires at once on a later pass
            auto sent = co_await c->send(encode(ping_frame(service_id)));
            if (!sent) co_return sent.error();
            continue;
        }
        if (branch == 2) co_return Error(std::to_string(idle_secs) + "s 无下行数据, 判定链路失活");

        c->reading = false;
        c->read_done = false;
        if (c->read_closed) co_return Error("WS 已关闭");
        if (c->read_ec) co_return Error("WS 读错误: " + c->read_ec.message());
        if (!c->read_binary) {
            c->buffer.consume(c->buffer.size());
            continue;
        }
        const auto data = c->buffer.cdata();
        auto frame = decode(std::string_view(static_cast<const char*>(data.data()), data.size()));
        c->buffer.consume(c->buffer.size());
        if (!frame) co_return frame.error();
        if (frame->method == kMethodControl) continue;
        if (frame->method != kMethodData) {
            kavo_core::log::debug(kTarget, "未知帧类型, 忽略", {{"m", frame->method}});
            continue;
        }
        auto step = co_await handle_data_frame(std::move(*frame), table, *c, links);
        if (!step) co_return step.error();
    }
}

}  // namespace

asio::awaitable<Error> serve(const kavo_core::http::Url& url, std::int32_t service_id, std::int64_t ping_interval,
                             const Links& links, const Seams& seams) {
    // The context lives as long as the connection that was made with it.
    std::shared_ptr<asio::ssl::context> tls;
    if (url.tls) {
        auto made = make_tls(links.client->http_settings());
        if (!made) co_return made.error();
        tls = std::move(*made);
    }
    auto conn = co_await dial(url, tls, seams);
    if (!conn) co_return conn.error();
    co_return co_await connected(std::move(*conn), service_id, ping_interval, links, seams);
}

}  // namespace kavo_channel::ws::detail
