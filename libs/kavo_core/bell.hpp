#pragma once
// A wake-up for one waiting coroutine, safe to ring from any thread. It holds one ring: a
// ring with nobody waiting wakes the next wait at once, and rings that come before a wait
// count as one. A ring never runs the waiter on the ringing thread (its wake-up is posted to
// the waiter's executor), so it may be rung with a lock held that the waiter takes. Every
// such wake-up in the system is this one type, so the Asio channel behind it is compiled in
// one file instead of in each of its users.
#include <memory>

#include <boost/system/error_code.hpp>

#include "kavo_core/asio_fwd.hpp"

namespace kavo_core {

class Bell {
public:
    // Completions run on the waiter's own executor; `ex` only owns the bell's state.
    explicit Bell(const boost::asio::any_io_executor& ex);
    ~Bell();
    Bell(const Bell&) = delete;
    Bell& operator=(const Bell&) = delete;

    void ring();
    // Empty when rung; an error when the waiting coroutine was cancelled, after which the
    // bell holds no ring and can be waited on again.
    Awaitable<boost::system::error_code> wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavo_core
