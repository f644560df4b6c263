#pragma once
// A scripted model for tests of everything that talks to the Brain: it records every
// prompt it is given and answers each operation from a queue of scripted steps.
//
// Each operation (chat, chat_econ, distill, review) has its own queue. A call takes the
// next step of its operation's queue; when that queue is empty it takes the operation's
// fallback step (set with otherwise(); at first an error "fake brain: no scripted answer").
// A step answers a text or fails with an error message, optionally after a delay that runs
// on a timer of the caller's executor (so other tasks go on meanwhile). Every call is
// recorded, in call order, before its delay starts. Safe to use from several threads.
//
//     auto brain = std::make_shared<kavo_testing::FakeBrain>();
//     brain->push(FakeBrain::Op::chat, FakeBrain::answer("好的"));
//     brain->push(FakeBrain::Op::chat, FakeBrain::failure("全部模型档熔断中", 50ms));
//     brain->otherwise(FakeBrain::Op::chat_econ, FakeBrain::answer("[]"));
//     ... code under test ...
//     brain->prompts(FakeBrain::Op::chat)  // every chat prompt, in order
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavo_core/traits.hpp"

namespace kavo_testing {

class FakeBrain final : public kavo_core::traits::Brain {
public:
    enum class Op { chat, chat_econ, distill, review };

    struct Step {
        bool ok = true;
        std::string text;  // the answer, or the error message when !ok
        std::chrono::milliseconds delay{0};
    };
    static Step answer(std::string text, std::chrono::milliseconds delay = {}) { return {true, std::move(text), delay}; }
    static Step failure(std::string message, std::chrono::milliseconds delay = {}) {
        return {false, std::move(message), delay};
    }

    struct Call {
        Op op;
        std::string prompt;
    };

    // Queues one step for `op`.
    void push(Op op, Step step);
    // The step `op` takes whenever its queue is empty.
    void otherwise(Op op, Step step);

    // Every call so far, in call order.
    std::vector<Call> calls() const;
    // The prompts of one operation, in call order.
    std::vector<std::string> prompts(Op op) const;
    std::size_t count(Op op) const;

    kavo_core::traits::Task<std::string> chat(std::string prompt) override;
    kavo_core::traits::Task<std::string> chat_econ(std::string prompt) override;
    kavo_core::traits::Task<std::string> distill(std::string prompt) override;
    kavo_core::traits::Task<std::string> review(std::string prompt) override;

private:
    kavo_core::traits::Task<std::string> run(Op op, std::string prompt);

    mutable std::mutex mu_;
    std::map<Op, std::deque<Step>> queues_;
    std::map<Op, Step> fallbacks_;
    std::vector<Call> calls_;
};

}  // namespace kavo_testing
