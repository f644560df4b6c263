#include "kavo_core/within.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kavo_testing/async.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a task saw of its own end.
struct Seen {
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
};

// Waits `wait` (a minute stands for "never"), then gives 7; a cancellation ends the wait,
// after which it gives -1 (or still 7 when it ignores being cancelled).
asio::awaitable<int> task(std::shared_ptr<Seen> seen, std::chrono::milliseconds wait, bool ignores = false) {
    seen->started = true;
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) seen->cancelled = true;
    co_return ec && !ignores ? -1 : 7;
}

TEST(Within, GivesTheResultOrNothingAndEndsWhatItGaveUpOn) {
    struct Case {
        const char* name;
        std::chrono::milliseconds wait;
        std::chrono::milliseconds limit;
        bool ignores;
        std::optional<int> want;
        bool cancelled;
    } cases[] = {
        {"done at once, no limit", 0ms, std::chrono::milliseconds::max(), false, 7, false},
        {"done within the limit", 0ms, 60s, false, 7, false},
        {"limit passes first", 60s, 10ms, false, std::nullopt, true},
        {"limit passes first, the task answers anyway", 60s, 10ms, true, std::nullopt, true},
        {"a limit of zero", 60s, 0ms, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<Seen>();
        // The run ends once the context is out of work: a task left running holds it a minute,
        // and then ends uncancelled.
        EXPECT_EQ(kavo_testing::run_async(kavo_core::net::within(task(seen, c.wait, c.ignores), c.limit), 2), c.want);
        EXPECT_TRUE(seen->started);
        EXPECT_EQ(seen->cancelled, c.cancelled);
    }
}

TEST(Within, AWaiterThatIsCancelledCancelsItsTask) {
    auto seen = std::make_shared<Seen>();
    asio::io_context io;
    const auto r = kavo_testing::run_cancelled(io, kavo_core::net::within(task(seen, 60s), std::chrono::milliseconds::max()),
                                               [&] {
                                                   while (!seen->started) std::this_thread::yield();
                                               });
    EXPECT_EQ(r, std::nullopt);
    EXPECT_TRUE(seen->cancelled);
}

}  // namespace
