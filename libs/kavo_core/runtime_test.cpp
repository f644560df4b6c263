#include "kavo_core/runtime.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "kavo_core/log.hpp"

namespace {

namespace asio = boost::asio;
namespace lg = kavo_core::log;

TEST(Runtime, AFaultInOneHandlerIsLoggedAndTheOthersStillRun) {
    struct Case {
        const char* name;
        void (*raise)();
        const char* logged;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("坏了"); }, "坏了"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"anything else", [] { throw 42; }, "未知异常"},
    };
    for (const auto& c : cases) {
        lg::Capture cap;
        asio::io_context io;
        int after = 0;
        asio::post(io, [&] { ++after; });
        asio::post(io, c.raise);
        asio::post(io, [&] { ++after; });
        asio::post(io, [&] { ++after; });
        kavo_core::runtime::run_worker(io);
        EXPECT_EQ(after, 3) << c.name;
        const auto recs = cap.find("工作线程捕获未处理的异常, 继续运行");
        ASSERT_EQ(recs.size(), 1u) << c.name;
        EXPECT_EQ(recs[0].level, lg::Level::error) << c.name;
        EXPECT_EQ(recs[0].target, "kavo") << c.name;
        ASSERT_NE(recs[0].field("error"), nullptr) << c.name;
        EXPECT_EQ(*recs[0].field("error"), c.logged) << c.name;
    }
}

TEST(Runtime, EveryWorkerOfAPoolSurvivesFaults) {
    lg::Capture cap;
    asio::io_context io(4);
    constexpr int faults = 40;
    std::atomic<int> done{0};
    for (int i = 0; i < faults; ++i) {
        asio::post(io, [] { throw std::runtime_error("x"); });
        asio::post(io, [&] { ++done; });
    }
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { kavo_core::runtime::run_worker(io); });
    for (auto& t : pool) t.join();
    EXPECT_EQ(done.load(), faults);
    EXPECT_EQ(cap.find("工作线程捕获未处理的异常, 继续运行").size(), static_cast<std::size_t>(faults));
}

TEST(Runtime, StopEndsTheWorker) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    asio::post(io, [&] { io.stop(); });
    kavo_core::runtime::run_worker(io);  // returns instead of waiting on the guard's work
    EXPECT_TRUE(io.stopped());
}

// After a handler a worker keeps polling for a moment before it sleeps: work that another
// thread posts meanwhile, in bursts and pauses, is all run, and the worker still returns once
// the last of it is done.
TEST(Runtime, WorkArrivingWhileAWorkerLingersIsAllRun) {
    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    std::atomic<int> ran{0};
    std::thread worker([&] { kavo_core::runtime::run_worker(io); });
    int posted = 0;
    for (int i = 0; i < 200; ++i) {
        for (int j = 0; j <= i % 3; ++j, ++posted) asio::post(io, [&] { ++ran; });
        // Gaps shorter and longer than the worker's linger.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 4 == 0 ? 200 : 5));
    }
    guard.reset();
    worker.join();
    EXPECT_EQ(ran.load(), posted);
    EXPECT_TRUE(io.stopped());
}

}  // namespace
