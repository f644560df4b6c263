#include "kavo_core/runtime.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/toml_map.hpp"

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

namespace {

// Runs `body` on a thread whose stack of `size` bytes was painted first, and gives how many
// bytes of it the thread touched.
std::size_t stack_used(std::size_t size, void (*body)()) {
    void* stack = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) throw std::runtime_error("mmap");
    std::memset(stack, 0xA5, size);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, size);
    pthread_t t;
    const int rc = pthread_create(
        &t, &attr, [](void* f) -> void* { reinterpret_cast<void (*)()>(f)(); return nullptr; },
        reinterpret_cast<void*>(body));
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("pthread_create");
    pthread_join(t, nullptr);
    // The stack grows down: the lowest byte that is no longer painted marks the deepest use.
    const auto* bytes = static_cast<const unsigned char*>(stack);
    std::size_t untouched = 0;
    while (untouched < size && bytes[untouched] == 0xA5) ++untouched;
    ::munmap(stack, size);
    return size - untouched;
}

// The deepest work a thread of the daemon does: TOML (the configuration and command files, an
// MCP server file) and JSON from peers, both nested to the depth bound, read and written.
void deepest_documents() {
    std::string toml = "a = ";
    for (std::size_t i = 1; i < kavo_core::toml_map::kMaxDepth; ++i) toml += "[";
    toml += "1";
    for (std::size_t i = 1; i < kavo_core::toml_map::kMaxDepth; ++i) toml += "]";
    toml += "\n";
    if (!kavo_core::toml_map::parse(toml)) throw std::runtime_error("toml at the depth bound refused");
    std::string json(kavo_core::json::kMaxDepth, '[');
    json += std::string(kavo_core::json::kMaxDepth, ']');
    auto doc = kavo_core::json::parse(json);
    if (!doc) throw std::runtime_error("json at the depth bound refused");
    auto copy = *doc;
    if (kavo_core::json::dump(copy) != json) throw std::runtime_error("json not written back");
}

// A thread's stack is kThreadStack; what the deepest documents take of it (about 114 KiB,
// mostly TOML) leaves a wide margin, and the handlers of chats and commands take about 32 KiB.
TEST(Runtime, TheDeepestDocumentsTakeHalfAThreadsStackAtMost) {
    const std::size_t used = stack_used(kavo_core::runtime::kThreadStack, deepest_documents);
    std::printf("stack used by the deepest documents: %zu KiB of %zu KiB\n", used / 1024,
                kavo_core::runtime::kThreadStack / 1024);
    EXPECT_GT(used, 0u);
    EXPECT_LT(used, kavo_core::runtime::kThreadStack / 2);
}

// Set at the start, before any thread: every thread started afterwards, through the
// standard library or Asio, gets kThreadStack (a fresh one: glibc may also hand a new thread
// the cached stack of one that ended, up to four times as large, which the daemon has none of
// before its first thread).
TEST(Runtime, ThreadsStartedAfterReserveLittleGetTheModestStack) {
    EXPECT_EXIT(
        {
            kavo_core::runtime::reserve_little();
            pthread_attr_t a;
            std::size_t by_default = 0;
            pthread_getattr_default_np(&a);
            pthread_attr_getstacksize(&a, &by_default);
            pthread_attr_destroy(&a);
            std::size_t got = 0;
            auto t = kavo_core::runtime::start_thread([&] {
                pthread_attr_t mine;
                pthread_getattr_np(pthread_self(), &mine);
                pthread_attr_getstacksize(&mine, &got);
                pthread_attr_destroy(&mine);
            });
            if (!t) std::_Exit(2);
            t->join();
            const auto want = kavo_core::runtime::kThreadStack;
            std::_Exit(by_default == want && got >= want && got <= 4 * want ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A fault that escapes a thread's body is logged and ends that thread only.
TEST(Runtime, AFaultEscapingAThreadsBodyIsLogged) {
    lg::Capture cap;
    auto t = kavo_core::runtime::start_thread([] { throw std::bad_alloc(); });
    ASSERT_TRUE(t);
    t->join();
    const auto recs = cap.find("线程因未处理的异常结束");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, lg::Level::error);
    EXPECT_EQ(*recs[0].field("error"), "std::bad_alloc");
}

// The threads of a Threads run what is posted to them, go on after a fault, and finish
// everything posted before they are joined.
TEST(Runtime, ThreadsRunTheirWorkThroughFaultsAndFinishItBeforeTheyGo) {
    lg::Capture cap;
    std::atomic<int> done{0};
    {
        kavo_core::runtime::Threads threads(2);
        auto io = threads.ready();
        ASSERT_TRUE(io);
        EXPECT_EQ(*threads.ready(), *io);
        for (int i = 0; i < 20; ++i) {
            asio::post(**io, [] { throw std::bad_alloc(); });
            asio::post(**io, [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++done;
            });
        }
    }
    EXPECT_EQ(done.load(), 20);
    EXPECT_EQ(cap.find("工作线程捕获未处理的异常, 继续运行").size(), 20u);
}

}  // namespace
