#include "kavo_core/budget.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "kavo_core/bell.hpp"
#include "kavo_core/log.hpp"

namespace kavo_core {

namespace asio = boost::asio;

namespace {
struct Taker {
    Taker(const asio::any_io_executor& ex, std::uint64_t want, bool starts) : bell(ex), want(want), starts(starts) {}
    Bell bell;
    const std::uint64_t want;
    const bool starts;  // a child's start
    std::uint64_t granted = 0;  // under Impl::mu; nonzero once served
};
}  // namespace

struct Budget::Impl {
    mutable std::mutex mu;
    std::optional<std::uint64_t> capacity;
    std::uint64_t used = 0;
    std::uint64_t reserve = 0;
    std::uint64_t used_by_starts = 0;  // of `used`: held by permits of children's starts
    std::deque<std::shared_ptr<Taker>> waiters;
    std::vector<std::weak_ptr<std::function<void()>>> reclaimers;

    // What the takes that start no child may hold in all: the capacity less the reserve,
    // one unit at least.
    std::optional<std::uint64_t> others_capacity() const {
        if (!capacity || *capacity == 0) return capacity;
        return *capacity - std::min(reserve, *capacity - 1);
    }
    // What a take of `want` gets: what its kind may hold at most, one unit at least.
    std::uint64_t grant_for(std::uint64_t want, bool starts = false) const {
        const auto cap = starts ? capacity : others_capacity();
        return cap ? std::max<std::uint64_t>(1, std::min(want, *cap)) : want;
    }
    bool fits(std::uint64_t n, bool starts = false) const {
        if (!capacity) return true;
        if (used > *capacity || n > *capacity - used) return false;
        if (starts) return true;
        const std::uint64_t others = used - std::min(used_by_starts, used);
        return others <= *others_capacity() && n <= *others_capacity() - others;
    }
    // A take that may go at once: nobody it must let go first is waiting.
    bool none_before(bool starts) const {
        if (!starts) return waiters.empty();
        return std::none_of(waiters.begin(), waiters.end(), [](const auto& w) { return w->starts; });
    }
    void grant(std::uint64_t n, bool starts) {
        used += n;
        if (starts) used_by_starts += n;
    }

    // Serves the waiters that fit now, the starts of children first and then the others, each
    // kind in arrival order; gives the ones to wake. No other take passes a start that waits.
    std::vector<std::shared_ptr<Taker>> serve() {
        std::vector<std::shared_ptr<Taker>> woken;
        for (const bool starts : {true, false}) {
            for (auto it = waiters.begin(); it != waiters.end();) {
                const auto& w = *it;
                if (w->starts != starts) {
                    ++it;
                    continue;
                }
                const std::uint64_t n = grant_for(w->want, starts);
                if (!fits(n, starts)) return woken;
                grant(n, starts);
                w->granted = n;
                woken.push_back(w);
                it = waiters.erase(it);
            }
        }
        return woken;
    }
};

Budget::Budget() : impl_(std::make_unique<Impl>()) {}
Budget::Budget(std::uint64_t capacity) : Budget() { impl_->capacity = capacity; }
Budget::~Budget() = default;

Budget::Permit& Budget::Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        reset();
        b_ = o.b_;
        n_ = o.n_;
        starts_ = o.starts_;
        o.b_ = nullptr;
        o.n_ = 0;
    }
    return *this;
}

void Budget::Permit::give_back(std::uint64_t n) {
    n = std::min(n, n_);
    if (!b_ || n == 0) return;
    n_ -= n;
    Budget* b = b_;
    if (n_ == 0) b_ = nullptr;
    if (starts_)
        b->give_started(n);
    else
        b->give(n);
}

Budget::Permit Budget::Permit::split(std::uint64_t n) {
    n = std::min(n, n_);
    Permit part(b_, n, starts_);
    n_ -= n;
    if (n_ == 0) b_ = nullptr;
    return part;
}

void Budget::give(std::uint64_t n) {
    std::vector<std::shared_ptr<Taker>> woken;
    {
        std::lock_guard lk(impl_->mu);
        impl_->used -= std::min(n, impl_->used);
        woken = impl_->serve();
    }
    for (auto& w : woken) w->bell.ring();
}

void Budget::give_started(std::uint64_t n) {
    {
        std::lock_guard lk(impl_->mu);
        impl_->used_by_starts -= std::min(n, impl_->used_by_starts);
    }
    give(n);
}

Budget::Permit Budget::try_take(std::uint64_t n) {
    if (n == 0) return Permit();
    std::lock_guard lk(impl_->mu);
    const std::uint64_t g = impl_->grant_for(n);
    if (!impl_->waiters.empty() || !impl_->fits(g)) return Permit();
    impl_->used += g;
    return Permit(this, g);
}

asio::awaitable<Budget::Permit> Budget::take(std::uint64_t n) {
    // Without a deadline it is never refused. (The need is a named object: g++ 12 destroys
    // an aggregate temporary passed to a coroutine twice.)
    Need forever;
    forever.warn_after = std::chrono::milliseconds::max();
    auto p = co_await take_for(n, std::move(forever));
    co_return std::move(*p);
}

asio::awaitable<Result<Budget::Permit>> Budget::take_for(std::uint64_t n, Need need) {
    using Clock = std::chrono::steady_clock;
    if (n == 0) co_return Permit();
    const bool starts = need.starts_child;
    // Asked before the std::mutex is taken: no co_await may run while it is held.
    const auto ex = co_await asio::this_coro::executor;
    const auto since = Clock::now();
    std::shared_ptr<Taker> w;
    std::vector<std::shared_ptr<std::function<void()>>> reclaim;
    {
        std::lock_guard lk(impl_->mu);
        const std::uint64_t g = impl_->grant_for(n, starts);
        if (impl_->none_before(starts) && impl_->fits(g, starts)) {
            impl_->grant(g, starts);
            co_return Permit(this, g, starts);
        }
        if (need.deadline <= since) co_return fail("等待 " + std::to_string(n) + " 个描述符超时");
        w = std::make_shared<Taker>(ex, n, starts);
        impl_->waiters.push_back(w);
        // Queued first: a holder that keeps units for reuse from now on sees the waiter
        // (`waiting`) and gives them back instead.
        auto& rs = impl_->reclaimers;
        rs.erase(std::remove_if(rs.begin(), rs.end(), [](const auto& r) { return r.expired(); }), rs.end());
        for (const auto& r : rs)
            if (auto f = r.lock()) reclaim.push_back(std::move(f));
    }
    // A wait that never resumes (its task destroyed with the runtime at the daemon's stop) still
    // leaves the queue, and what it had been granted goes back: the budget outlives runtimes.
    struct Leave {
        Budget* b;
        std::shared_ptr<Taker> w;
        ~Leave() {
            if (!b) return;
            std::uint64_t granted = 0;
            {
                std::lock_guard lk(b->impl_->mu);
                std::swap(granted, w->granted);
                auto& q = b->impl_->waiters;
                q.erase(std::remove(q.begin(), q.end(), w), q.end());
            }
            // Serves the ones it held back, even when it was granted nothing.
            if (w->starts)
                b->give_started(granted);
            else
                b->give(granted);
        }
    } leave{this, w};
    for (const auto& f : reclaim) (*f)();
    reclaim.clear();

    // The timer rings the waiter's own bell: first when the wait has become long enough to be
    // logged, then at the deadline. Whatever rang, the grant is looked at under the lock.
    // Compared in milliseconds: milliseconds::max() ("never") does not fit the clock's unit.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - since);
    const auto warn_at = need.warn_after >= room ? Clock::time_point::max() : since + need.warn_after;
    bool warned = warn_at == Clock::time_point::max();
    asio::steady_timer timer(ex);
    auto arm = [&] {
        const auto at = warned ? need.deadline : std::min(warn_at, need.deadline);
        if (at == Clock::time_point::max()) return;
        timer.expires_at(at);
        timer.async_wait([w](const boost::system::error_code& e) {
            if (!e) w->bell.ring();
        });
    };
    arm();
    boost::system::error_code ec;
    std::uint64_t granted = 0;
    for (;;) {
        ec = co_await w->bell.wait();
        bool warn = false;
        {
            std::lock_guard lk(impl_->mu);
            granted = w->granted;
            const auto now = Clock::now();
            if (granted || ec || now >= need.deadline) break;
            warn = !warned && now >= warn_at;
        }
        if (warn) {
            warned = true;
            log::warn("kavo_core::budget", "描述符不足, 排队等候", {{"what", need.what}, {"n", n}});
            arm();
        }
    }
    leave.b = nullptr;
    std::vector<std::shared_ptr<Taker>> woken;
    {
        std::lock_guard lk(impl_->mu);
        granted = w->granted;
        if (!granted) {
            auto& q = impl_->waiters;
            q.erase(std::remove(q.begin(), q.end(), w), q.end());
            // It may have held back smaller takes behind it.
            woken = impl_->serve();
        }
    }
    for (auto& o : woken) o->bell.ring();
    Permit p(this, granted, starts);
    if (ec) {
        // Cancelled just as its units came: they go on to the next (with the permit).
        throw boost::system::system_error(ec);
    }
    if (granted) co_return p;
    co_return fail("等待 " + std::to_string(n) + " 个描述符超时");
}

void Budget::set_capacity(std::optional<std::uint64_t> capacity) {
    std::vector<std::shared_ptr<Taker>> woken;
    {
        std::lock_guard lk(impl_->mu);
        impl_->capacity = capacity;
        woken = impl_->serve();
    }
    for (auto& w : woken) w->bell.ring();
}

void Budget::set_reserve(std::uint64_t units) {
    std::vector<std::shared_ptr<Taker>> woken;
    {
        std::lock_guard lk(impl_->mu);
        impl_->reserve = units;
        woken = impl_->serve();
    }
    for (auto& w : woken) w->bell.ring();
}

std::uint64_t Budget::reserve() const {
    std::lock_guard lk(impl_->mu);
    return impl_->reserve;
}

std::optional<std::uint64_t> Budget::capacity() const {
    std::lock_guard lk(impl_->mu);
    return impl_->capacity;
}

std::uint64_t Budget::in_use() const {
    std::lock_guard lk(impl_->mu);
    return impl_->used;
}

std::size_t Budget::waiting() const {
    std::lock_guard lk(impl_->mu);
    return impl_->waiters.size();
}

std::shared_ptr<void> Budget::on_short(std::function<void()> reclaim) {
    auto f = std::make_shared<std::function<void()>>(std::move(reclaim));
    std::lock_guard lk(impl_->mu);
    impl_->reclaimers.push_back(f);
    return f;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds d) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + std::max(d, std::chrono::milliseconds::zero());
}

Budget::Need file_work(std::string what) {
    Budget::Need need;
    need.what = std::move(what);
    need.deadline = deadline_after(kFileWorkWait);
    return need;
}

Budget& descriptor_budget() {
    static Budget* const b = new Budget();
    return *b;
}

}  // namespace kavo_core
