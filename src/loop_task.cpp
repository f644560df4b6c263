/*
 * Runs the autonomous loop as a coroutine: each pass calls tick with the shared layers, the audit
 * log path and the loop state, then waits one period on a steady timer before the next pass.
 */
#include "src/tasks.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_core/log.hpp"

namespace kavo {

namespace asio = boost::asio;

asio::awaitable<void> run_autoloop(std::shared_ptr<kavo_core::traits::Brain> brain,
                                   std::shared_ptr<kavo_memory::Memory> memory,
                                   std::shared_ptr<kavo_soul::care::CareEngine> care, Notify notify,
                                   kavo_channel::autoloop::LoopState state, std::chrono::milliseconds period,
                                   kavo_channel::autoloop::WallClock clock) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
        try {
            kavo_channel::autoloop::tick(brain, memory, care, "data/audit.log", notify, state, ex, clock);
        } catch (const std::exception& e) {
            // One broken pass must not end the loop.
            kavo_core::log::error("kavo", "自主循环异常", {{"error", e.what()}});
        }
        // The timer is set only after tick returns, so the gap between pass starts is the period
        // plus the pass's own run time.
        timer.expires_after(period);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // With redirect_error the wait never throws; only a cancelled timer ends the loop, and any
        // other error code just starts the next pass.
        if (ec == asio::error::operation_aborted) co_return;
    }
}

}  // namespace kavo
