#pragma once
// A named pipe put where the daemon expects one of its files, and a bound on a call that must
// never wait on it: a call that does wait fails the test instead of hanging it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kavo_testing {

// A named pipe made at `path` (mode 0666). Nobody is at either end unless the test asks: with
// hold_reader() the test keeps a reading end open, so that writers can open it.
class NamedPipe {
public:
    explicit NamedPipe(std::filesystem::path path);
    ~NamedPipe();
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void hold_reader();
    // What has been written into the pipe so far (taken out of it; only while a reader is held).
    std::string taken();
    // Lets a call that waits at the pipe go on: holds a reader (a writer's open goes on), takes
    // out what is in it (a full pipe's writer goes on), and opens and closes a writer (a reader's
    // open goes on, and its read sees the end).
    void unstick();

private:
    std::filesystem::path path_;
    int reader_ = -1;
    std::string taken_;
};

// Runs `call` on a thread of its own and gives its result. When it has not returned within
// `limit`, the test fails and `unstick` is called every 20 ms until it returns.
template <class F>
auto within(std::chrono::milliseconds limit, const std::function<void()>& unstick, F&& call) {
    auto done = std::async(std::launch::async, std::forward<F>(call));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited longer than " << limit.count() << " ms";
        while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) unstick();
    }
    return done.get();
}

}  // namespace kavo_testing
