#include "kavo_core/budget.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using kavo_core::Budget;

namespace {

asio::awaitable<void> pause_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

TEST(Budget, ServesTakesInArrivalOrderSoASmallOneNeverPassesALargeOne) {
    // One thread: the takes queue in the order they were spawned.
    asio::io_context io;
    Budget b(4);
    std::vector<std::string> order;
    auto take = [&](std::string name, std::uint64_t n, int hold_ms) -> asio::awaitable<void> {
        auto p = co_await b.take(n);
        order.push_back(name + "=" + std::to_string(p.count()));
        EXPECT_LE(b.in_use(), 4u);
        co_await pause_ms(hold_ms);
    };
    asio::co_spawn(io, take("first", 3, 30), asio::detached);
    asio::co_spawn(io, take("large", 4, 10), asio::detached);  // waits for all four
    asio::co_spawn(io, take("small", 1, 1), asio::detached);   // one is free, but it is behind
    asio::co_spawn(io, take("huge", 9, 1), asio::detached);    // more than the whole: the whole
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first=3", "large=4", "small=1", "huge=4"}));
    EXPECT_EQ(b.in_use(), 0u);
    EXPECT_EQ(b.waiting(), 0u);
}

TEST(Budget, NeverGrantsMoreThanItsCapacityAcrossThreads) {
    asio::io_context io(4);
    Budget b(5);
    std::mutex mu;
    std::uint64_t inside = 0, most = 0;
    int done = 0;
    auto worker = [&](int seed) -> asio::awaitable<void> {
        for (int k = 0; k < 30; ++k) {
            const std::uint64_t n = 1 + static_cast<std::uint64_t>((seed + k) % 4);
            auto p = co_await b.take(n);
            {
                std::lock_guard lk(mu);
                inside += p.count();
                most = std::max(most, inside);
            }
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            {
                std::lock_guard lk(mu);
                inside -= p.count();
            }
            // Given back in two steps, as a run gives back its pipes before its process handle.
            p.give_back(1);
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        std::lock_guard lk(mu);
        ++done;
    };
    for (int i = 0; i < 8; ++i) asio::co_spawn(io, worker(i), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done, 8);
    EXPECT_LE(most, 5u);
    EXPECT_EQ(b.in_use(), 0u);
}

TEST(Budget, ACancelledTakeLeavesTheQueueAndLetsTheOnesBehindItThrough) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    Budget b(2);
    std::optional<Budget::Permit> held;
    bool cancelled = false, small_served = false;
    auto hold = [&]() -> asio::awaitable<void> { held = co_await b.take(1); };
    auto give_up = [&]() -> asio::awaitable<void> {
        try {
            // Waits for two while one is held; its caller stops waiting after 20 ms.
            auto r = co_await (b.take(2) || pause_ms(20));
            EXPECT_EQ(r.index(), 1u);
            cancelled = true;
        } catch (const std::exception&) {
            ADD_FAILURE() << "the race ends the take, it does not throw to the caller";
        }
    };
    auto small = [&]() -> asio::awaitable<void> {
        auto p = co_await b.take(1);
        small_served = true;
        EXPECT_EQ(b.in_use(), 2u);
    };
    asio::co_spawn(io, hold(), asio::detached);
    asio::co_spawn(io, give_up(), asio::detached);
    asio::co_spawn(io, small(), asio::detached);
    io.run();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(small_served);
    EXPECT_EQ(b.waiting(), 0u);
    held.reset();
    EXPECT_EQ(b.in_use(), 0u);
}

TEST(Budget, AHolderOfIdleUnitsIsAskedToGiveThemBackWhenATakeWaits) {
    asio::io_context io;
    Budget b(3);
    // Two units kept for reuse (an idle connection, say), given back when asked.
    std::optional<Budget::Permit> idle = b.try_take(2);
    ASSERT_EQ(idle->count(), 2u);
    int asked = 0;
    auto reg = b.on_short([&] {
        ++asked;
        EXPECT_EQ(b.waiting(), 1u) << "the take is queued before the holders are asked";
        idle.reset();
    });
    bool got = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto p = co_await b.take(3);
        got = p.count() == 3;
    }, asio::detached);
    io.run();
    EXPECT_TRUE(got);
    EXPECT_EQ(asked, 1);
    // Once its handle is dropped it is asked no more.
    reg.reset();
    auto all = b.try_take(3);
    io.restart();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { auto p = co_await b.take(1); }, asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(b.waiting(), 1u);
    all.reset();
    io.run();
    EXPECT_EQ(b.waiting(), 0u);
}

TEST(Budget, CountsWithoutACapacityAndServesTheWaitersOfANewOne) {
    asio::io_context io;
    Budget b;
    EXPECT_FALSE(b.capacity());
    auto many = b.try_take(1000);
    EXPECT_EQ(many.count(), 1000u);
    EXPECT_EQ(b.in_use(), 1000u);
    b.set_capacity(1001);
    EXPECT_EQ(b.try_take(2).count(), 0u) << "the units in use count against the new capacity";
    bool got = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto p = co_await b.take(2);
        got = true;
    }, asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got);
    b.set_capacity(1002);
    io.run();
    EXPECT_TRUE(got);
    many.give_back(400);
    EXPECT_EQ(many.count(), 600u);
    EXPECT_EQ(b.in_use(), 600u);
    many.reset();
    EXPECT_EQ(b.in_use(), 0u);
    EXPECT_EQ(b.try_take(0).count(), 0u);
}

TEST(Budget, ARuntimeTornDownWithHoldersAndWaitersEndsCleanly) {
    // The daemon's stop drops the tasks still running with the runtime: a holder's units go back
    // while the waiters behind it, and the runtime's own services, are being destroyed.
    for (int round = 0; round < 20; ++round) {
        auto b = std::make_shared<Budget>(2);
        {
            asio::io_context io(2);
            auto hold = [](std::shared_ptr<Budget> b, int ms) -> asio::awaitable<void> {
                auto p = co_await b->take(1);
                co_await pause_ms(ms);
            };
            for (int i = 0; i < 6; ++i) asio::co_spawn(io, hold(b, 10000), asio::detached);
            std::thread t([&] { io.run_for(std::chrono::milliseconds(30)); });
            io.run_for(std::chrono::milliseconds(30));
            t.join();
            io.stop();
            if (round % 2) b.reset();  // the last share may go with the tasks
        }
        if (b) {
            EXPECT_EQ(b->in_use(), 0u);
            EXPECT_EQ(b->waiting(), 0u);
        }
    }
}

}  // namespace
