#pragma once
// An asynchronous counting semaphore: units are taken in any number at once and given back
// in any number, and a take that finds too few waits its turn instead of failing. Waiters are
// served strictly in arrival order, so a large take is never passed over by small ones behind
// it; a wait holds no lock, and a waiter that is cancelled leaves the queue (what it had just
// been granted goes back).
//
// The process's descriptors are counted with one (`descriptor_budget`): what the daemon opens
// beyond what it holds for good and what its connection slots may hold takes its units first
// (http.hpp says how the whole limit is shared out).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kavo_core/asio_fwd.hpp"

namespace kavo_core {

class Budget {
public:
    // Units taken and not yet given back; they go back when it ends.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& o) noexcept : b_(o.b_), n_(o.n_) { o.b_ = nullptr, o.n_ = 0; }
        Permit& operator=(Permit&& o) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { reset(); }

        std::uint64_t count() const { return n_; }
        // Gives back `n` of its units (all it holds, when it holds fewer).
        void give_back(std::uint64_t n);
        void reset() { give_back(n_); }
        // Moves `n` of its units (all it holds, when it holds fewer) into a permit of their own.
        Permit split(std::uint64_t n);

    private:
        friend class Budget;
        Permit(Budget* b, std::uint64_t n) : b_(n ? b : nullptr), n_(n) {}
        Budget* b_ = nullptr;
        std::uint64_t n_ = 0;
    };

    // Without a capacity every take is granted at once, and counted, until one is set.
    Budget();
    explicit Budget(std::uint64_t capacity);
    // Outlives its permits and its waiters.
    ~Budget();
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Waits until `n` units are free and every earlier waiter has been served, and takes them.
    // A take of more than the whole capacity takes the whole capacity. Cancelled while it
    // waits, it throws boost::system::system_error (operation_aborted) and holds nothing.
    Awaitable<Permit> take(std::uint64_t n);
    // Takes `n` units only when they are free and nobody waits; an empty permit otherwise.
    Permit try_take(std::uint64_t n);

    // A new capacity (none: no bound); units taken beyond it are given back before anyone
    // else is served.
    void set_capacity(std::optional<std::uint64_t> capacity);
    std::optional<std::uint64_t> capacity() const;
    std::uint64_t in_use() const;
    // Takes waiting right now.
    std::size_t waiting() const;

    // Holders of units that could give some back at once (idle connections kept for reuse)
    // register here: whenever a take has to wait, each is called, outside every lock of the
    // budget, after the take has joined the queue. It may give units back, never take any.
    // Called until the returned handle is dropped.
    [[nodiscard]] std::shared_ptr<void> on_short(std::function<void()> reclaim);

private:
    void give(std::uint64_t n);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's descriptor budget. Without a capacity (until the daemon sets one from its
// descriptor limit) it counts and never waits. Never destroyed.
Budget& descriptor_budget();

}  // namespace kavo_core
