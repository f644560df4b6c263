/*
 * Drives a type-erased awaitable<void> to completion on an io_context and turns its outcome into a
 * return or a rethrown exception. spawn attaches a completion handler that records any exception
 * escaping the coroutine. Each run function spawns the coroutine, runs the context until it has no
 * work left, and then rethrows what was recorded. mark wraps the void case and sets a flag once
 * the awaited coroutine returns, so run_async and run_on can tell a normal finish from a context
 * that emptied without the coroutine ending.
 */
#include "kavo_testing/async.hpp"

#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace kavo_testing {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> mark(asio::awaitable<void> aw, bool& done) {
    co_await std::move(aw);
    done = true;
}

// Starts `aw` on `io` and notes how it ended.
void spawn(asio::io_context& io, asio::awaitable<void> aw, std::exception_ptr& err) {
    // The handler captures err by reference, so err must outlive the run; every caller keeps it on
    // its stack until io.run() has returned.
    asio::co_spawn(io, std::move(aw), [&err](std::exception_ptr e) {
        if (e) err = e;
    });
}

}  // namespace

namespace detail {

void run_erased(asio::awaitable<void> aw, int threads) {
    asio::io_context io(threads);
    std::exception_ptr err;
    spawn(io, std::move(aw), err);
    std::vector<std::thread> extra;
    // The calling thread is one of the runners, so threads - 1 extra threads are started; with
    // threads of 1 or less, none are.
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    if (err) std::rethrow_exception(err);
}

void run_erased_on(asio::io_context& io, asio::awaitable<void> aw) {
    std::exception_ptr err;
    spawn(io, std::move(aw), err);
    // A context that ran out of work earlier stays stopped, and without restart, run would return
    // at once without running the new coroutine.
    io.restart();
    io.run();
    if (err) std::rethrow_exception(err);
}

void run_cancelled_erased(asio::io_context& io, asio::awaitable<void> aw, const std::function<void()>& before) {
    std::exception_ptr err;
    asio::cancellation_signal signal;  // touched on the context's thread only
    asio::co_spawn(io, std::move(aw), asio::bind_cancellation_slot(signal.slot(), [&err](std::exception_ptr e) {
                       if (e) err = e;
                   }));
    io.restart();
    std::thread runner([&] { io.run(); });
    before();
    // When the coroutine has already ended, the context has stopped and this never runs.
    asio::post(io, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    runner.join();
    if (err) std::rethrow_exception(err);
}

}  // namespace detail

void run_async(asio::awaitable<void> aw, int threads) {
    bool done = false;
    detail::run_erased(mark(std::move(aw), done), threads);
    if (!done) throw std::runtime_error("coroutine did not finish");
}

void run_on(asio::io_context& io, asio::awaitable<void> aw) {
    bool done = false;
    detail::run_erased_on(io, mark(std::move(aw), done));
    if (!done) throw std::runtime_error("coroutine did not finish");
}

}  // namespace kavo_testing
