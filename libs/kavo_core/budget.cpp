#include "kavo_core/budget.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "kavo_core/bell.hpp"

namespace kavo_core {

namespace asio = boost::asio;

namespace {
struct Taker {
    Taker(const asio::any_io_executor& ex, std::uint64_t want) : bell(ex), want(want) {}
    Bell bell;
    const std::uint64_t want;
    std::uint64_t granted = 0;  // under Impl::mu; nonzero once served
};
}  // namespace

struct Budget::Impl {
    mutable std::mutex mu;
    std::optional<std::uint64_t> capacity;
    std::uint64_t used = 0;
    std::deque<std::shared_ptr<Taker>> waiters;
    std::vector<std::weak_ptr<std::function<void()>>> reclaimers;

    // What a take of `want` gets: the whole capacity at most, one unit at least.
    std::uint64_t grant_for(std::uint64_t want) const {
        return capacity ? std::max<std::uint64_t>(1, std::min(want, *capacity)) : want;
    }
    bool fits(std::uint64_t n) const { return !capacity || (used <= *capacity && n <= *capacity - used); }

    // Serves the waiters at the head that fit now; gives the ones to wake.
    std::vector<std::shared_ptr<Taker>> serve() {
        std::vector<std::shared_ptr<Taker>> woken;
        while (!waiters.empty()) {
            const auto& w = waiters.front();
            const std::uint64_t n = grant_for(w->want);
            if (!fits(n)) break;
            used += n;
            w->granted = n;
            woken.push_back(w);
            waiters.pop_front();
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
    b->give(n);
}

Budget::Permit Budget::Permit::split(std::uint64_t n) {
    n = std::min(n, n_);
    Permit part(b_, n);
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

Budget::Permit Budget::try_take(std::uint64_t n) {
    if (n == 0) return Permit();
    std::lock_guard lk(impl_->mu);
    const std::uint64_t g = impl_->grant_for(n);
    if (!impl_->waiters.empty() || !impl_->fits(g)) return Permit();
    impl_->used += g;
    return Permit(this, g);
}

asio::awaitable<Budget::Permit> Budget::take(std::uint64_t n) {
    if (n == 0) co_return Permit();
    // Asked before the std::mutex is taken: no co_await may run while it is held.
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Taker> w;
    std::vector<std::shared_ptr<std::function<void()>>> reclaim;
    {
        std::lock_guard lk(impl_->mu);
        const std::uint64_t g = impl_->grant_for(n);
        if (impl_->waiters.empty() && impl_->fits(g)) {
            impl_->used += g;
            co_return Permit(this, g);
        }
        w = std::make_shared<Taker>(ex, n);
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
            b->give(granted);  // serves the ones it held back, even when it was granted nothing
        }
    } leave{this, w};
    for (const auto& f : reclaim) (*f)();
    reclaim.clear();

    const boost::system::error_code ec = co_await w->bell.wait();
    leave.b = nullptr;
    std::uint64_t granted = 0;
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
    Permit p(this, granted);
    if (ec) {
        // Cancelled just as its units came: they go on to the next (with the permit).
        throw boost::system::system_error(ec);
    }
    co_return p;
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

Budget& descriptor_budget() {
    static Budget* const b = new Budget();
    return *b;
}

}  // namespace kavo_core
