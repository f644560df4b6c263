/*
 * Answers model calls from a script. Tests queue Steps for each Op with push, or set a repeating
 * fallback with otherwise. chat, chat_econ, distill and review each go through run, which records
 * the call and takes the Step that decides the answer, its delay and whether it fails. mu_ guards
 * the queues, the fallbacks and the call log, so scripts can be added and calls inspected from
 * other threads while coroutines run.
 */
#include "kavo_testing/fake_brain.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo_testing {

namespace asio = boost::asio;

void FakeBrain::push(Op op, Step step) {
    std::lock_guard lock(mu_);
    queues_[op].push_back(std::move(step));
}

void FakeBrain::otherwise(Op op, Step step) {
    std::lock_guard lock(mu_);
    fallbacks_[op] = std::move(step);
}

std::vector<FakeBrain::Call> FakeBrain::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<std::string> FakeBrain::prompts(Op op) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_)
        if (c.op == op) out.push_back(c.prompt);
    return out;
}

std::size_t FakeBrain::count(Op op) const { return prompts(op).size(); }

// A step is chosen in this order: the op's queued steps first, one per call; then a copy of the
// fallback, so it repeats; otherwise a failure. The lock is released before the delay, so other
// calls are not blocked while this one waits.
kavo_core::traits::Task<std::string> FakeBrain::run(Op op, std::string prompt) {
    Step step;
    {
        std::lock_guard lock(mu_);
        calls_.push_back({op, prompt});
        auto& q = queues_[op];
        if (!q.empty()) {
            step = std::move(q.front());
            q.pop_front();
        } else if (auto it = fallbacks_.find(op); it != fallbacks_.end()) {
            step = it->second;
        } else {
            step = failure("fake brain: no scripted answer");
        }
    }
    if (step.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, step.delay);
        boost::system::error_code ec;
        // redirect_error puts a cancelled or failed wait into ec instead of throwing, and ec is
        // not checked, so the step still yields its text.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // A failing step hands its text to kavo_core::fail as the error instead of returning it as the
    // answer.
    if (!step.ok) co_return kavo_core::fail(std::move(step.text));
    co_return std::move(step.text);
}

kavo_core::traits::Task<std::string> FakeBrain::chat(std::string prompt) { return run(Op::chat, std::move(prompt)); }
kavo_core::traits::Task<std::string> FakeBrain::chat_econ(std::string prompt) {
    return run(Op::chat_econ, std::move(prompt));
}
kavo_core::traits::Task<std::string> FakeBrain::distill(std::string prompt) {
    return run(Op::distill, std::move(prompt));
}
kavo_core::traits::Task<std::string> FakeBrain::review(std::string prompt) {
    return run(Op::review, std::move(prompt));
}

}  // namespace kavo_testing
