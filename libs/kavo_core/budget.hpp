#pragma once
// An asynchronous counting semaphore: units are taken in any number at once and given back
// in any number, and a take that finds too few waits its turn instead of failing. Waiters are
// served strictly in arrival order, so a large take is never passed over by small ones behind
// it; a wait holds no lock, and a waiter that is cancelled leaves the queue (what it had just
// been granted goes back).
//
// A few units may be kept back (`set_reserve`) for takes that start a child process: other
// takes leave them free, and a waiting start is served before every other waiter, so a
// command's start never waits behind calls that hold their units for minutes.
//
// The process's descriptors are counted with one (`descriptor_budget`): what the daemon opens
// beyond what it holds for good and what its connection slots may hold takes its units first
// (http.hpp says how the whole limit is shared out).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/error.hpp"

namespace kavo_core {

class Budget {
public:
    // Units taken and not yet given back; they go back when it ends.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& o) noexcept : b_(o.b_), n_(o.n_), starts_(o.starts_) { o.b_ = nullptr, o.n_ = 0; }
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
        Permit(Budget* b, std::uint64_t n, bool starts = false) : b_(n ? b : nullptr), n_(n), starts_(starts) {}
        Budget* b_ = nullptr;
        std::uint64_t n_ = 0;
        bool starts_ = false;  // taken by a child's start, counted against the reserve
    };

    // What a take serves: named in the log, bounded by the deadline of that work.
    struct Need {
        std::string what;  // for instance "命令 date 启动", "HTTP 连接 127.0.0.1:80"
        // Past it the take gives up; the work then fails rather than wait on.
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
        // A child's start (a command's run, an MCP server's): it may take the reserve.
        bool starts_child = false;
        // A wait longer than this is logged once, at WARN "描述符不足, 排队等候" with `what`
        // and `n` (the units it waits for).
        std::chrono::milliseconds warn_after{std::chrono::seconds(1)};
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
    // `take` for the work `need` names: at its deadline a take still waiting leaves the queue
    // and gives the error "等待 {n} 个描述符超时" (a take that is served as the deadline passes
    // keeps its units). A start of a child is served before every other waiter and may use
    // the reserve; the others leave it free. Cancelled, it throws as `take` does. Pass the
    // need as a named object, moved: g++ 12 destroys a temporary argument of a coroutine twice.
    Awaitable<Result<Permit>> take_for(std::uint64_t n, Need need);
    // Takes `n` units only when they are free and nobody waits; an empty permit otherwise.
    Permit try_take(std::uint64_t n);

    // A new capacity (none: no bound); units taken beyond it are given back before anyone
    // else is served.
    void set_capacity(std::optional<std::uint64_t> capacity);
    std::optional<std::uint64_t> capacity() const;
    // Units that only the start of a child may take (at most all of the capacity but one, so
    // that the other takes always have one).
    void set_reserve(std::uint64_t units);
    std::uint64_t reserve() const;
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
    void give_started(std::uint64_t n);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The deadline of a take for file work that serves no call or command of its own (a
// distillation's card, the usage feedback, the Feishu secret read for a token): as long as a
// call may take.
inline constexpr std::chrono::seconds kFileWorkWait{300};

// Now plus `d` on the steady clock: a deadline for `Budget::Need`; the clock's end when that
// is past what it can represent.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds d);

// The need of such file work, named `what`, with kFileWorkWait from now.
Budget::Need file_work(std::string what);

// The process's descriptor budget. Without a capacity (until the daemon sets one from its
// descriptor limit) it counts and never waits. Never destroyed.
Budget& descriptor_budget();

}  // namespace kavo_core
