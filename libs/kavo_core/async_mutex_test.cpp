#include "kavo_core/async_mutex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using kavo_core::AsyncMutex;

namespace {
asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}
}  // namespace

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
    // One thread: the waiters call lock() in the order they were spawned, so the order in
    // which they get the lock must be exactly that.
    asio::io_context io;
    AsyncMutex m;
    std::vector<int> order;
    auto holder = [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        co_await sleep_ms(20);  // everyone else queues meanwhile
    };
    auto waiter = [&](int i) -> asio::awaitable<void> {
        auto g = co_await m.lock();
        order.push_back(i);
        co_await sleep_ms(1);  // hold across a wait: later arrivals must still queue behind
    };
    asio::co_spawn(io, holder(), asio::detached);
    for (int i = 0; i < 6; ++i) asio::co_spawn(io, waiter(i), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncMutex, NeverAdmitsTwoHoldersAcrossThreads) {
    asio::io_context io(4);
    AsyncMutex m;
    std::mutex mu;
    int inside = 0, max_inside = 0, done = 0;
    // Defined once and outliving the coroutines: they refer to its captures.
    auto worker = [&]() -> asio::awaitable<void> {
        for (int k = 0; k < 20; ++k) {
            auto g = co_await m.lock();
            {
                std::lock_guard lk(mu);
                max_inside = std::max(max_inside, ++inside);
            }
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            std::lock_guard lk(mu);
            --inside;
        }
        std::lock_guard lk(mu);
        ++done;
    };
    for (int i = 0; i < 8; ++i) asio::co_spawn(io, worker(), asio::detached);
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) ts.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : ts) t.join();
    EXPECT_EQ(done, 8);
    EXPECT_EQ(max_inside, 1);
}

TEST(AsyncMutex, AWaiterThatGivesUpLeavesTheQueue) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    AsyncMutex m;
    bool timed_out = false, later_got_it = false;
    auto body = [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        auto impatient = [&]() -> asio::awaitable<void> {
            auto r = co_await (m.lock() || sleep_ms(20));
            timed_out = r.index() == 1;
        };
        co_await impatient();
        g.unlock();
        // The abandoned waiter must not hold the lock now.
        auto g2 = m.try_lock();
        later_got_it = g2.owns();
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(later_got_it);
}
