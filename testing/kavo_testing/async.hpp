#pragma once
// Runs coroutines to completion in tests.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kavo_testing {

// Runs `aw` on a fresh io_context driven by `threads` threads and returns its value once
// the context has run out of work. The context is not stopped early: work handed to other
// threads (a file-writing pool, say) may still hold a tracked reference to it, and the
// context must outlive that. Exceptions escaping the coroutine are rethrown here.
template <class T>
T run_async(boost::asio::awaitable<T> aw, int threads = 1) {
    boost::asio::io_context io(threads);
    std::optional<T> out;
    std::exception_ptr err;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        if (e) err = e;
        else out.emplace(std::move(v));
    });
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    if (err) std::rethrow_exception(err);
    if (!out) throw std::runtime_error("coroutine did not finish");
    return std::move(*out);
}

// Runs `aw` on a context that outlives the call (one whose objects, such as child pipes,
// must stay bound to it between runs) until the context runs out of work.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
    std::optional<T> out;
    std::exception_ptr err;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        if (e) err = e;
        else out.emplace(std::move(v));
    });
    io.restart();
    io.run();
    if (err) std::rethrow_exception(err);
    if (!out) throw std::runtime_error("coroutine did not finish");
    return std::move(*out);
}

inline void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> aw) {
    auto wrap = [](boost::asio::awaitable<void> a) -> boost::asio::awaitable<bool> {
        co_await std::move(a);
        co_return true;
    };
    run_on<bool>(io, wrap(std::move(aw)));
}

inline void run_async(boost::asio::awaitable<void> aw, int threads = 1) {
    auto wrap = [](boost::asio::awaitable<void> a) -> boost::asio::awaitable<bool> {
        co_await std::move(a);
        co_return true;
    };
    run_async<bool>(wrap(std::move(aw)), threads);
}

}  // namespace kavo_testing
