// The long connection over plain TCP (ws:// addresses).
#include "kavo_channel/ws_conn.hpp"

namespace kavo_channel::ws::detail {

asio::awaitable<Error> serve_plain(const kavo_core::http::Url& url, std::int32_t service_id,
                                   std::int64_t ping_interval, const Links& links, const Seams& seams) {
    co_return co_await dial_and_serve<PlainWs>(url, nullptr, service_id, ping_interval, links, seams);
}

}  // namespace kavo_channel::ws::detail
