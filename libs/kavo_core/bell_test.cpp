#include "kavo_core/bell.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using kavo_core::Bell;
using namespace std::chrono_literals;

namespace {

// A coroutine on `io` that waits for one ring and then sets `woke`.
void spawn_waiter(asio::io_context& io, Bell& bell, bool& woke) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            EXPECT_FALSE(co_await bell.wait());
            woke = true;
        },
        asio::detached);
}

}  // namespace

TEST(Bell, KeepsOneRingForTheNextWait) {
    // Rung three times before anyone waits: the first wait returns at once, the second waits
    // for the ring the timer gives later.
    asio::io_context io;
    Bell bell(io.get_executor());
    bell.ring();
    bell.ring();
    bell.ring();
    std::vector<std::string> seen;
    asio::steady_timer later(io, 30ms);
    later.async_wait([&](boost::system::error_code) {
        seen.push_back("timer rings");
        bell.ring();
    });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            EXPECT_FALSE(co_await bell.wait());
            seen.push_back("first wait");
            EXPECT_FALSE(co_await bell.wait());
            seen.push_back("second wait");
        },
        asio::detached);
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"first wait", "timer rings", "second wait"}));
}

TEST(Bell, ARingFromAnotherThreadWakesTheWaiter) {
    asio::io_context io;
    Bell bell(io.get_executor());
    bool woke = false;
    spawn_waiter(io, bell, woke);
    std::thread ringer([&] {
        std::this_thread::sleep_for(20ms);
        bell.ring();
    });
    io.run();  // returns only once the waiter has finished
    ringer.join();
    EXPECT_TRUE(woke);
}

TEST(Bell, ARingNeverRunsTheWaiterOnTheRingingThread) {
    // The event bus rings while it holds a lock that the woken waiter takes. Rung from the
    // waiter's own context, where a dispatch would run the waiter at once.
    asio::io_context io;
    Bell bell(io.get_executor());
    bool woke = false;
    spawn_waiter(io, bell, woke);
    io.poll();  // the wait is now pending
    bool woke_inside_ring = false;
    asio::post(io, [&] {
        bell.ring();
        woke_inside_ring = woke;
    });
    io.run();
    EXPECT_FALSE(woke_inside_ring);
    EXPECT_TRUE(woke);
}

TEST(Bell, ACancelledWaitSaysSoAndTheBellStillRingsAfterwards) {
    asio::io_context io;
    Bell bell(io.get_executor());
    asio::cancellation_signal cancel;
    boost::system::error_code first, second;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { first = co_await bell.wait(); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();  // the wait is now pending
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();
    EXPECT_TRUE(first) << "a cancelled wait must not look like a ring";

    // Asio's channel alone would refuse this ring, and the wait below would never end.
    bell.ring();
    bool woke = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            second = co_await bell.wait();
            woke = true;
        },
        asio::detached);
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(woke);
    EXPECT_FALSE(second);
}
