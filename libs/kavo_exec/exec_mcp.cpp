// The execution layer's side of the MCP pool: installing it, the menu for the prompt and
// the warm-up, each under the pool's one asynchronous lock.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_core/json.hpp"
#include "kavo_exec/exec.hpp"
#include "kavo_exec/mcp.hpp"
#include "kavo_core/strand.hpp"

namespace kavo_exec {

namespace asio = boost::asio;

asio::awaitable<void> Exec::with_mcp(Hub hub) {
    auto pool = std::make_shared<Hub>(std::move(hub));
    auto guard = co_await mcp_lock.lock();
    mcp = std::move(pool);  // a pool installed before is released here, its children ended
}

asio::awaitable<std::vector<McpMenuEntry>> Exec::mcp_menu() {
    auto guard = co_await mcp_lock.lock();
    if (!mcp) co_return std::vector<McpMenuEntry>{};
    co_return mcp->menu_cached();
}

asio::awaitable<void> Exec::warm_mcp() {
    // A handshake that failed leaves what its answers took to this, at the end.
    const kavo_core::json::Settle settle;
    // Held from before the first server until after the last: every other user of the pool
    // (calls, the test for a server name, the menus) waits for the whole warm-up.
    auto guard = co_await mcp_lock.lock();
    if (!mcp) co_return;
    // The servers' waits and their handshake limits share one strand (see Server).
    auto strand = kavo_core::net::new_strand(co_await asio::this_coro::executor);
    auto warming = mcp->warm();
    co_await asio::co_spawn(strand, std::move(warming), asio::use_awaitable);
}

namespace {

// The warm-up task keeps its own share of the layer for as long as it runs.
asio::awaitable<void> warm_up_task(std::shared_ptr<Exec> exec) {
    try {
        co_await exec->warm_mcp();
    } catch (const std::exception&) {
        // Only a runtime that is going away cancels it; there is nobody left to tell.
    }
}

}  // namespace

void spawn_mcp_warmup(std::shared_ptr<Exec> exec, asio::io_context& io) {
    asio::co_spawn(io, warm_up_task(std::move(exec)), asio::detached);
}

}  // namespace kavo_exec
