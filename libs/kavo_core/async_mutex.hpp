#pragma once
// An asynchronous first-in-first-out lock for coroutines: the one lock that may be held
// across waits (the MCP pool). Waiters are served strictly in arrival order, and a lock
// released while others wait passes straight to the oldest of them.
#include <memory>

#include "kavo_core/asio_fwd.hpp"

namespace kavo_core {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
        Guard& operator=(Guard&& o) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock();
        bool owns() const { return m_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock in arrival order. A waiter cancelled while queued leaves the
    // queue (or passes the lock on when it had just been handed over).
    kavo_core::Awaitable<Guard> lock();
    // Takes the lock only when it is free and nobody waits.
    Guard try_lock();

private:
    void release();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavo_core
