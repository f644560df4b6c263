#pragma once
// The three interfaces through which the channels reach the model router, the memory and
// the execution layer. Every operation is asynchronous and reports failures as values.
// Texts are taken by value: a coroutine keeps its own copy, so a caller may start an
// operation in the background with a temporary and never leave it dangling.
#include <string>
#include <vector>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/error.hpp"

namespace kavo_core::traits {

template <class T>
using Task = kavo_core::Awaitable<Result<T>>;

class Brain {
public:
    virtual ~Brain() = default;
    virtual Task<std::string> chat(std::string prompt) = 0;
    virtual Task<std::string> chat_econ(std::string prompt) = 0;
    virtual Task<std::string> distill(std::string prompt) = 0;
    virtual Task<std::string> review(std::string prompt) = 0;
};

class MemoryStore {
public:
    virtual ~MemoryStore() = default;
    virtual Task<std::vector<std::string>> recall(std::string query) = 0;
};

class Executor {
public:
    virtual ~Executor() = default;
    virtual Task<std::string> dispatch(std::string name, std::string args_json) = 0;
};

}  // namespace kavo_core::traits
