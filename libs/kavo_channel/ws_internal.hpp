#pragma once
// Shared by the long connection's source files only (it brings Asio in).
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kavo_channel/ws.hpp"
#include "kavo_core/error.hpp"
#include "kavo_core/http_client.hpp"
#include "kavo_core/strand.hpp"

namespace kavo_channel::ws::detail {

inline constexpr const char* kTarget = "kavo_channel::ws";

// Detached tasks go to the executor under the connection's strand, so that they run on the
// runtime's threads beside the connection instead of taking turns with it.
using kavo_core::net::base_executor;
using kavo_core::net::on_strand;

inline bool cancelled(const boost::asio::cancellation_state& st) {
    return st.cancelled() != boost::asio::cancellation_type::none;
}

// One connection to the endpoint's address until it ends, over plain TCP or TLS as the
// address asks (ws_conn.cpp); the error says why it ended.
boost::asio::awaitable<kavo_core::Error> serve(const kavo_core::http::Url& url, std::int32_t service_id,
                                               std::int64_t ping_interval, const Links& links, const Seams& seams);

}  // namespace kavo_channel::ws::detail
