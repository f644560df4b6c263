/*
 * Implements the first-in-first-out lock as a std::mutex guarding a `locked` flag and a queue of
 * waiters, each with its own Bell. lock() takes a free lock at once, or else queues a Waiter and
 * sleeps on its bell. release() hands the lock to the oldest waiter by setting `granted` and
 * ringing, while `locked` stays true, so no newcomer slips in between. Guard calls release() on
 * unlock or destruction, and a moved-from Guard holds nothing.
 */
#include "kavo_core/async_mutex.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "kavo_core/bell.hpp"

namespace kavo_core {

namespace asio = boost::asio;

namespace {
struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : bell(ex) {}
    Bell bell;
    // Set only by release(); it tells a woken waiter whether it was handed the lock or woken by
    // cancellation.
    bool granted = false;  // under Impl::mu
};
}  // namespace

struct AsyncMutex::Impl {
    std::mutex mu;
    bool locked = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        // Gives up whatever this guard held before taking o's lock, so assigning over a held guard
        // cannot leak the lock.
        unlock();
        m_ = o.m_;
        o.m_ = nullptr;
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (m_) {
        m_->release();
        m_ = nullptr;
    }
}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lk(impl_->mu);
    // While anyone is queued `locked` stays true, so try_lock never jumps ahead of a waiter.
    if (impl_->locked) return Guard();
    impl_->locked = true;
    return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    // Asked before the std::mutex is taken: no co_await may run while it is held.
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lk(impl_->mu);
        if (!impl_->locked) {
            impl_->locked = true;
            co_return Guard(this);
        }
        w = std::make_shared<Waiter>(ex);
        impl_->waiters.push_back(w);
    }
    // A non-zero code means the wait was cancelled rather than rung.
    const boost::system::error_code ec = co_await w->bell.wait();
    bool granted;
    {
        std::lock_guard lk(impl_->mu);
        granted = w->granted;
        // A waiter that was not granted is still queued, because release() pops before granting; a
        // granted one is already gone.
        if (!granted) {
            for (auto it = impl_->waiters.begin(); it != impl_->waiters.end(); ++it)
                if (*it == w) {
                    impl_->waiters.erase(it);
                    break;
                }
        }
    }
    if (ec && granted) {
        // Cancelled just as the lock arrived: pass it on rather than keep it.
        release();
    }
    // The cancellation reaches the caller as an exception, and no Guard is made for it.
    if (ec) throw boost::system::system_error(ec);
    co_return Guard(this);
}

void AsyncMutex::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->waiters.empty()) {
            impl_->locked = false;
            return;
        }
        next = impl_->waiters.front();
        impl_->waiters.pop_front();
        next->granted = true;  // the lock stays taken: ownership moves to `next`
    }
    // The ring happens after `mu` is dropped, so the bell's send never runs under the std::mutex.
    next->bell.ring();
}

}  // namespace kavo_core
