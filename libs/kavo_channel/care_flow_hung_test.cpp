// Care extraction against a hung economy tier, through the real router and HTTP client, under
// a low limit on open descriptors: every extraction given up on must close its connection, or
// the descriptors run out and the episodes after them are lost.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "kavo_brain/router.hpp"
#include "kavo_channel/memory_flow.hpp"
#include "kavo_core/fs.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/strand.hpp"
#include "kavo_testing/fake_http_server.hpp"
#include "kavo_testing/layers.hpp"

namespace {

namespace asio = boost::asio;
namespace mf = kavo_channel::memory_flow;
using kavo_testing::FakeHttpServer;
using kavo_testing::FakeReply;
using namespace std::chrono_literals;

// How long each exchange waits for the economy model: the seam that stands for the 20 s.
constexpr auto kLimit = 20ms;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n - 1;  // the directory's own
}

// Lowers the soft limit on open descriptors for the test's span.
struct DescriptorLimit {
    rlimit before{};
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &before);
        rlimit now = before;
        now.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &now), 0);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &before); }
};

std::string model_answer(std::string_view content) {
    kavo_core::json::Json v;
    v["choices"] = kavo_core::json::Json::array(
        {{{"finish_reason", "stop"}, {"message", {{"content", content}, {"role", "assistant"}}}}});
    return kavo_core::json::dump(v);
}

std::size_t lines_of(const std::filesystem::path& p) {
    auto text = kavo_core::fs::read_text(p);
    if (!text) return 0;
    std::size_t n = 0;
    for (char c : *text) n += c == '\n';
    return n;
}

// The exchanges' replies, filled on the runtime's thread, awaited by the test's.
struct Replies {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<kavo_core::Result<std::string>> all;

    void add(kavo_core::Result<std::string> r) {
        {
            std::lock_guard lk(mu);
            all.push_back(std::move(r));
        }
        cv.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 60s, [&] { return all.size() >= n; });
    }
};

// Several owners at once, each with one message, each task on a strand of its own. Only the
// replies are awaited, as a client would: whatever an exchange leaves running goes on.
void wave(kavo_testing::Layers& L, const std::shared_ptr<kavo_core::traits::Brain>& brain, int clients, int first,
          std::chrono::milliseconds care_limit, const std::shared_ptr<Replies>& replies) {
    for (int i = 0; i < clients; ++i) {
        asio::co_spawn(kavo_core::net::new_strand(L.io.get_executor()),
                       mf::mem_answer("api", "明天下午" + std::to_string(first + i) + "点开会", brain, L.memory, L.care,
                                      L.exec, L.skills, care_limit),
                       [replies](std::exception_ptr e, kavo_core::Result<std::string> r) {
                           replies->add(e ? kavo_core::fail("exception") : std::move(r));
                       });
    }
}

TEST(CareExtractionHungTier, EachExtractionGivenUpOnClosesItsConnectionAndNoEpisodeIsLost) {
    ::setenv("KAVO_TEST_MANAGER_KEY", "k-m", 1);
    ::setenv("KAVO_TEST_FALLBACK_KEY", "k-f", 1);
    FakeHttpServer manager;
    manager.set_router([](const kavo_testing::RecordedRequest&) { return FakeReply(200, model_answer("好的")); });
    // The economy tier takes every request and never answers.
    FakeHttpServer economy;
    economy.set_router([](const kavo_testing::RecordedRequest&) { return FakeReply::raw(""); });
    kavo_brain::RouterCfg cfg;
    cfg.manager = {manager.base_url(), "m-1", "KAVO_TEST_MANAGER_KEY"};
    cfg.fallback = {economy.base_url(), "m-2", "KAVO_TEST_FALLBACK_KEY"};
    kavo_brain::router::Seams seams;
    // Longer than the test takes: only the extraction's own limit ends a call in time.
    seams.http.total_limit = 30s;
    auto brain = std::make_shared<kavo_brain::Router>(std::move(cfg), std::move(seams));

    kavo_testing::Layers L;
    L.open();
    kavo_core::log::Capture logs;
    auto replies = std::make_shared<Replies>();
    // The runtime's thread, ended (once out of work) however the test ends.
    struct Runtime {
        asio::io_context& io;
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread{[this] { io.run(); }};
        void finish() {
            work.reset();
            if (thread.joinable()) thread.join();
        }
        ~Runtime() { finish(); }
    } runtime{L.io};
    // One exchange first, so that what the runtime opens once (its reactor) is in the baseline.
    wave(L, brain, 1, 0, kLimit, replies);
    ASSERT_TRUE(replies->wait_for(1));

    // Room for the exchanges of one wave, each holding at most a model call (both ends of the
    // connection are in this process) and a file, and not much more: an extraction that kept
    // its connection past its limit would use up the room within a few waves.
    constexpr int kClients = 8;
    constexpr int kWaves = 12;
    const std::size_t baseline = open_descriptors();
    const DescriptorLimit limit(baseline + 6 * kClients);
    std::size_t most = 0;
    const std::size_t chats = 1 + kClients * kWaves;
    for (int w = 0; w < kWaves; ++w) {
        wave(L, brain, kClients, 1 + w * kClients, kLimit, replies);
        const bool answered = replies->wait_for(1 + (w + 1) * kClients);
        most = std::max(most, open_descriptors());
        ASSERT_TRUE(answered);
    }
    ASSERT_TRUE(replies->wait_for(chats));
    runtime.finish();

    ASSERT_EQ(replies->all.size(), chats);
    for (const auto& r : replies->all) {
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->find("📝"), std::string::npos) << "no note without the economy model's answer";
    }
    EXPECT_EQ(lines_of(L.episode_file()), chats) << "every exchange is on disk";
    EXPECT_FALSE(logs.contains("L1 落盘失败!"));
    // Every connection the extractions opened has been closed by the daemon's side.
    for (int i = 0; i < 500 && (economy.ended() < economy.connections() || open_descriptors() > baseline); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(economy.connections(), 0u) << "the economy tier was asked";
    EXPECT_EQ(economy.ended(), economy.connections());
    EXPECT_LE(open_descriptors(), baseline);
    EXPECT_LE(most, baseline + 6 * kClients);
    ::unsetenv("KAVO_TEST_MANAGER_KEY");
    ::unsetenv("KAVO_TEST_FALLBACK_KEY");
}

}  // namespace
