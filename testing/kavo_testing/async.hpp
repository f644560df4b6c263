#pragma once
// Runs coroutines to completion in tests.
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace kavo_testing {

namespace detail {

// The runs themselves are compiled once (async.cpp): a test file instantiates only the small
// coroutine that keeps the value, not the spawning machinery for every result type.
void run_erased(boost::asio::awaitable<void> aw, int threads);
void run_erased_on(boost::asio::io_context& io, boost::asio::awaitable<void> aw);
void run_cancelled_erased(boost::asio::io_context& io, boost::asio::awaitable<void> aw,
                          const std::function<void()>& before);

template <class T>
boost::asio::awaitable<void> keep(boost::asio::awaitable<T> aw, std::optional<T>& out) {
    out.emplace(co_await std::move(aw));
}

template <class T>
T kept(std::optional<T>& out) {
    if (!out) throw std::runtime_error("coroutine did not finish");
    return std::move(*out);
}

}  // namespace detail

// Runs `aw` on a fresh io_context driven by `threads` threads and returns its value once
// the context has run out of work. The context is not stopped early: work handed to other
// threads (a file-writing pool, say) may still hold a tracked reference to it, and the
// context must outlive that. Exceptions escaping the coroutine are rethrown here.
template <class T>
T run_async(boost::asio::awaitable<T> aw, int threads = 1) {
    std::optional<T> out;
    detail::run_erased(detail::keep(std::move(aw), out), threads);
    return detail::kept(out);
}

void run_async(boost::asio::awaitable<void> aw, int threads = 1);

// Runs `aw` on a context that outlives the call (one whose objects, such as child pipes,
// must stay bound to it between runs) until the context runs out of work.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
    std::optional<T> out;
    detail::run_erased_on(io, detail::keep(std::move(aw), out));
    return detail::kept(out);
}

void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> aw);

// Runs `aw` on `io`, driven by a thread of its own, while the calling thread runs `before`
// (typically a wait until a fake server has the request); then cancels `aw` the way a caller
// that stops waiting does (terminal cancellation, emitted on the context's thread) and gives
// its result once the context has run out of work. `io` must be run by no other thread.
template <class T>
T run_cancelled(boost::asio::io_context& io, boost::asio::awaitable<T> aw, const std::function<void()>& before) {
    std::optional<T> out;
    detail::run_cancelled_erased(io, detail::keep(std::move(aw), out), before);
    return detail::kept(out);
}

}  // namespace kavo_testing
