#pragma once
// Waiting for a task for a while only, and ending what is given up on. Included only by files
// that use Asio themselves.
//
// A wait that gives up must not leave its task running: a model call left to its own 300 s
// limit keeps a socket, and a run of such calls exhausts the descriptors the daemon has. So
// the task runs as a coroutine of its own, on a strand of its own, with a cancellation signal
// that the waiter emits (on that strand) the moment it stops waiting. Terminal cancellation
// reaches the operation the task is awaiting; the HTTP client then closes its connection at
// once. The task is spawned with `throw_if_cancelled` off, so the layers above the cancelled
// call see an error value, not an exception, and can decide not to go on (the router, for
// one, asks no further tier).
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kavo_core/bell.hpp"
#include "kavo_core/strand.hpp"

namespace kavo_core::net {

namespace within_detail {

template <class T>
struct Race {
    Race(const boost::asio::any_io_executor& strand_ex, const boost::asio::any_io_executor& waiter)
        : strand(strand_ex), timer(strand_ex), bell(waiter) {}

    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;  // on the strand
    boost::asio::steady_timer timer;          // on the strand
    bool done = false;                        // on the strand
    bool given_up = false;                    // on the strand

    std::mutex mu;
    std::optional<T> result;  // under mu
    kavo_core::Bell bell;     // rung when the task ended or the limit passed

    // On the strand. Once the task has ended, its completion has left the signal's slot
    // unused: emitting then would reach nothing, and is skipped.
    void give_up() {
        if (done || given_up) return;
        given_up = true;
        signal.emit(boost::asio::cancellation_type::terminal);
    }
};

template <class T>
boost::asio::awaitable<void> run(std::shared_ptr<Race<T>> race, boost::asio::awaitable<T> task) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    T value = co_await std::move(task);
    // Back on the strand. What a task gives once it was given up on (cancelled calls may still
    // answer something) is not taken: the waiter has gone.
    if (race->given_up) co_return;
    std::lock_guard lk(race->mu);
    race->result.emplace(std::move(value));
}

}  // namespace within_detail

// The task's result, or nothing when `limit` passed first or the waiting coroutine was
// cancelled meanwhile; in both cases the task is cancelled at once. A result that came
// together with the end of the time still counts. A limit of `milliseconds::max()` means
// no limit: only the waiter's own cancellation gives up. Exceptions of the task give nothing.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> task, std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    using Race = within_detail::Race<T>;
    const auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(new_strand(ex), ex);
    // Set up from the strand, so that the signal's slot is only ever touched there.
    asio::post(race->strand, [race, limit, task = std::move(task)]() mutable {
        asio::co_spawn(race->strand, within_detail::run<T>(race, std::move(task)),
                       asio::bind_cancellation_slot(race->signal.slot(),
                                                    asio::bind_executor(race->strand, [race](std::exception_ptr) {
                                                        race->done = true;
                                                        race->timer.cancel();
                                                        race->bell.ring();
                                                    })));
        if (limit == std::chrono::milliseconds::max()) return;
        race->timer.expires_after(std::clamp(limit, std::chrono::milliseconds::zero(),
                                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::hours(24 * 365))));
        race->timer.async_wait([race](const boost::system::error_code& ec) {
            if (ec) return;
            race->give_up();
            race->bell.ring();
        });
    });
    // An error here: the waiter itself was cancelled, and what it waited for ends with it.
    (void)co_await race->bell.wait();
    std::optional<T> out;
    {
        std::lock_guard lk(race->mu);
        if (race->result) out = std::move(race->result);
    }
    // Nothing (and nothing late) is taken from the task from here on.
    if (!out) asio::post(race->strand, [race] { race->give_up(); });
    co_return out;
}

}  // namespace kavo_core::net
