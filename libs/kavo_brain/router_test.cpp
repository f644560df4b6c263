/*
 * Tests the router against two fake servers, one per tier, with a clock the test moves by hand
 * through Seams. It covers the marker search and tag stripping alone, the tier call's tagging and
 * counting, and the breaker's counts and deadlines. It also covers chat's order of tiers and
 * degrade rules, chat_econ's bypass of the breaker, concurrent calls and cancellation. Captured
 * logs show which decision lines were written and in what order.
 */
#include "kavo_brain/router.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "kavo_brain/provider.hpp"
#include "kavo_core/log.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/fake_http_server.hpp"

namespace {

using kavo_brain::EndpointCfg;
using kavo_brain::RouterCfg;
using kavo_brain::router::Router;
using kavo_testing::FakeHttpServer;
using kavo_testing::FakeReply;
using namespace std::chrono_literals;

// Written out as literals, so the tests compare against the exact texts rather than the router's
// constants.
constexpr const char* kAllOpen = "全部模型档熔断中(欠费/断供), 任务暂停";
constexpr const char* kTripLog = "该档不可用, 熔断 5 分钟, 期间直接降级";
constexpr const char* kDegradeLog = "主力失败, 本次降级";
constexpr const char* kOkLog = "路由决策: 本档成功";

// Builds a compact chat-completions body with one choice, with tokens as usage.total_tokens.
std::string answer(std::string_view content, std::string_view finish = "stop", int tokens = 7) {
    kavo_core::json::Json v;
    v["choices"] = kavo_core::json::Json::array(
        {{{"finish_reason", finish}, {"message", {{"content", content}, {"role", "assistant"}}}}});
    v["usage"] = {{"total_tokens", tokens}};
    return kavo_core::json::dump(v);
}

FakeReply ok(std::string_view content) { return FakeReply(200, answer(content)); }
// read_response fails with the error member's JSON, so the code lands in the top message that chat
// searches for markers.
FakeReply model_error(std::string_view code) {
    return FakeReply(500, R"({"error":{"code":")" + std::string(code) + R"("}})");
}

// Two endpoints on two fake servers, a clock the test moves by hand.
class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        ::setenv("KAVO_TEST_MANAGER_KEY", "k-m", 1);
        ::setenv("KAVO_TEST_FALLBACK_KEY", "k-f", 1);
        RouterCfg cfg;
        cfg.manager = {manager.base_url(), "m-1", "KAVO_TEST_MANAGER_KEY"};
        // The fallback address ends in "/", so its requests go to "//chat/completions".
        cfg.fallback = {fallback.base_url() + "/", "m-2", "KAVO_TEST_FALLBACK_KEY"};
        kavo_brain::router::Seams seams;
        // The lambda reads clock on every call, so advance takes effect at once. The count is
        // atomic because chats may run on several threads.
        seams.now = [this] { return kavo_brain::router::Instant(std::chrono::nanoseconds(clock.load())); };
        router = std::make_unique<Router>(std::move(cfg), std::move(seams));
    }
    ~RouterTest() override {
        ::unsetenv("KAVO_TEST_MANAGER_KEY");
        ::unsetenv("KAVO_TEST_FALLBACK_KEY");
    }

    void advance(std::chrono::nanoseconds d) { clock += d.count(); }

    kavo_core::Result<std::string> chat(std::string prompt = "hi") {
        return kavo_testing::run_async(router->chat(prompt));
    }
    kavo_core::Result<std::string> chat_econ(std::string prompt = "hi") {
        return kavo_testing::run_async(router->chat_econ(prompt));
    }

    // The exact tag try_tier appends, with its two leading newlines.
    static std::string tag(std::string_view tier, std::string_view model) {
        return "\n\n[本次由 " + std::string(tier) + " 档 " + std::string(model) + " 作答]";
    }

    std::atomic<std::int64_t> clock{std::chrono::nanoseconds(1000h).count()};
    FakeHttpServer manager;
    FakeHttpServer fallback;
    std::unique_ptr<Router> router;
    kavo_core::log::Capture logs;
};

TEST(IsUnpayable, MarkersAreSubstringsOfTheWholeText) {
    // The cases show the rules: a marker anywhere in the text counts, case matters, and "111"
    // alone matches none.
    const std::pair<const char*, bool> cases[] = {
        {"模型报错: {\"code\":\"1113\"}", true},
        {"1110", true},
        {"HTTP 401 Unauthorized", true},
        {"port 34017", true},  // no word boundaries
        {"账户欠费", true},
        {"account in arrearage", true},
        {"insufficient_quota", true},
        {"Insufficient", false},  // case-sensitive
        {"ARREARAGE", false},
        {"模型返回空正文(finish=stop)", false},
        {"HTTP 连接失败", false},
        {"", false},
        {"111", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(kavo_brain::router::is_unpayable(text), want) << text;
}

TEST(StripEchoedTags, RemovesOnlyTagsPastTheMiddle) {
    using kavo_brain::router::strip_echoed_tags;
    const std::string t1 = "\n[本次由 fallback 档 m-2 作答]";
    const std::string long_text(80, 'x');
    // t1 is 36 bytes. In the last case the second tag starts at 106 of 142 and goes. The first is
    // then followed by z's rather than "]", so the loop stops.
    const std::pair<std::string, std::string> cases[] = {
        {long_text + t1, long_text},
        {long_text + "  \n" + t1 + " \n", long_text},
        {long_text + t1 + t1, long_text},                             // both past the middle of what remains
        {"短" + t1, "短" + t1},                                       // begins in the first half
        {long_text + t1 + " 后记", long_text + t1 + " 后记"},         // does not end with "]"
        {long_text + "\n[本次由 x" + t1, long_text + "\n[本次由 x"},  // the remaining text ends without "]"
        {long_text + "\n[本次由] tail]" + t1, long_text},             // anything that ends with "]" counts
        {"abc", "abc"},
        {std::string(60, 'y') + t1 + std::string(10, 'z') + t1, std::string(60, 'y') + t1 + std::string(10, 'z')},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(strip_echoed_tags(in), want) << in;
}

TEST_F(RouterTest, TierCallTrimsStripsAndTags) {
    // Two earlier failures show that any reply resets the count.
    router->note_fail("manager");
    router->note_fail("manager");
    manager.push(ok("\n  好的 \n"));
    // try_tier alone, outside chat: the reply's blanks are trimmed and the tag appended.
    auto r = kavo_testing::run_async(router->try_tier("manager", router->cfg().manager, "q"));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "好的" + tag("manager", "m-1"));
    EXPECT_EQ(router->fail_count("manager"), 0u);
    auto recs = logs.find(kOkLog);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, kavo_core::log::Level::info);
    EXPECT_EQ(recs[0].target, "kavo_brain::router");
    EXPECT_EQ(*recs[0].field("tier"), "manager");
    EXPECT_EQ(*recs[0].field("model"), "m-1");
    // tokens comes from usage.total_tokens, which answer() sets to 7.
    EXPECT_EQ(*recs[0].field("tokens"), "7");

    // After read_answer trims the trailing newline, the text is 76 bytes with the marker at 40,
    // and 80 > 76, so the echoed tag goes.
    const std::string echoed = std::string(40, 'a') + "\n[本次由 fallback 档 m-2 作答]\n";
    manager.push(ok(echoed));
    auto r2 = kavo_testing::run_async(router->try_tier("manager", router->cfg().manager, "q"));
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, std::string(40, 'a') + tag("manager", "m-1"));
}

TEST_F(RouterTest, EmptyAnswerCountsAsSuccessThenOneFailure) {
    // With 0 and with 2 earlier failures, the count ends at 1: the reply resets it, then the empty
    // answer counts once.
    for (int before : {0, 2}) {
        logs.clear();
        for (int i = 0; i < before; ++i) router->note_fail("fallback");
        fallback.push(FakeReply(200, R"({"choices":[]})"));
        auto r = chat_econ();
        ASSERT_FALSE(r);
        // No choice means no finish reason, so the parentheses stay empty.
        EXPECT_EQ(r.error().top(), "模型返回空正文(finish=)");
        EXPECT_EQ(router->fail_count("fallback"), 1u) << "count before: " << before;
        auto recs = logs.find(kOkLog);
        ASSERT_EQ(recs.size(), 1u);
        // The success line is still written, with 0 tokens since the body had no usage.
        EXPECT_EQ(*recs[0].field("tokens"), "0");
    }
    // Blank content trims to empty, and the message names the finish reason.
    fallback.push(FakeReply(200, answer("  ", "length")));
    auto r = chat_econ();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "模型返回空正文(finish=length)");
}

TEST_F(RouterTest, BreakerCountsAndCoolsDown) {
    router->note_fail("manager");
    router->note_fail("manager");
    EXPECT_EQ(router->fail_count("manager"), 2u);
    EXPECT_FALSE(router->in_cooldown("manager"));
    EXPECT_FALSE(logs.contains(kTripLog));
    router->note_fail("manager");  // the third consecutive failure opens the tier
    EXPECT_EQ(router->fail_count("manager"), 0u);
    EXPECT_TRUE(router->in_cooldown("manager"));
    auto trips = logs.find(kTripLog);
    ASSERT_EQ(trips.size(), 1u);
    EXPECT_EQ(trips[0].level, kavo_core::log::Level::warn);
    EXPECT_EQ(*trips[0].field("tier"), "manager");
    EXPECT_FALSE(router->in_cooldown("fallback"));

    // The trip at 299 s sets the deadline to 599 s. Checks at 300 s and one nanosecond before 599
    // s still find the tier cooling.
    advance(299s);
    EXPECT_TRUE(router->in_cooldown("manager"));
    router->trip("manager");  // a later trip moves the deadline
    advance(1s);
    EXPECT_TRUE(router->in_cooldown("manager"));
    advance(299s - 1ns);
    EXPECT_TRUE(router->in_cooldown("manager"));
    advance(1ns);  // exactly at the deadline the tier is closed again
    EXPECT_FALSE(router->in_cooldown("manager"));

    // fail, ok, fail, fail leaves a count of 2, one short of a trip.
    router->note_fail("fallback");
    router->note_ok("fallback");
    router->note_fail("fallback");
    router->note_fail("fallback");
    EXPECT_FALSE(router->in_cooldown("fallback")) << "a success resets the run of failures";
}

TEST_F(RouterTest, ChatAnswersFromTheManager) {
    manager.push(ok("主力"));
    auto r = chat("问题");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "主力" + tag("manager", "m-1"));
    // A manager answer means the fallback is never contacted.
    EXPECT_TRUE(fallback.requests().empty());
    EXPECT_EQ(fallback.connections(), 0u);
}

TEST_F(RouterTest, EveryCallOpensAConnectionOfItsOwn) {
    manager.push(ok("一"));
    manager.push(ok("二"));
    // Both calls run on one io_context, and the manager must still see two connections.
    boost::asio::io_context io;
    auto first = kavo_testing::run_on(io, router->chat("a"));
    auto second = kavo_testing::run_on(io, router->chat("b"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*second, "二" + tag("manager", "m-1"));
    EXPECT_EQ(manager.requests().size(), 2u);
    EXPECT_EQ(manager.connections(), 2u) << "nothing of one call carries over to the next";
}

TEST_F(RouterTest, ThreeManagerFailuresOpenItForFiveMinutes) {
    // Each round the manager fails without a marker and the fallback answers. The third round's
    // note_fail trips the manager.
    for (int i = 0; i < 3; ++i) {
        manager.push(model_error("boom"));
        fallback.push(ok("备用"));
        auto r = chat();
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(*r, "备用" + tag("fallback", "m-2"));
    }
    auto degrade = logs.find(kDegradeLog);
    ASSERT_EQ(degrade.size(), 3u);
    EXPECT_EQ(degrade[0].level, kavo_core::log::Level::warn);
    EXPECT_EQ(*degrade[0].field("error"), R"(模型报错: {"code":"boom"})");
    // The trip comes before the third "degraded" line.
    const auto all = logs.records();
    std::vector<std::string> order;
    for (const auto& rec : all)
        if (rec.message == kTripLog || rec.message == kDegradeLog) order.push_back(rec.message);
    EXPECT_EQ(order, (std::vector<std::string>{kDegradeLog, kDegradeLog, kTripLog, kDegradeLog}));
    EXPECT_TRUE(router->in_cooldown("manager"));

    logs.clear();
    // 299 s after the trip the manager still cools, so chat goes straight to the fallback and
    // writes no degrade line.
    advance(299s);
    fallback.push(ok("备用"));
    ASSERT_TRUE(chat());
    EXPECT_EQ(manager.requests().size(), 3u) << "a cooling manager is not asked";
    EXPECT_FALSE(logs.contains(kDegradeLog));

    // At 300 s the deadline is reached and the manager answers again. The fallback has served four
    // calls in all.
    advance(1s);
    manager.push(ok("主力回来了"));
    auto r = chat();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "主力回来了" + tag("manager", "m-1"));
    EXPECT_EQ(fallback.requests().size(), 4u);
}

TEST_F(RouterTest, UnpayableManagerOpensAtOnceAndFallbackAnswers) {
    // Code 1113 is a marker, so one failure trips the manager at once. No degrade line is written,
    // since that branch logs only the trip.
    manager.push(model_error("1113"));
    fallback.push(ok("备用"));
    auto r = chat();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "备用" + tag("fallback", "m-2"));
    EXPECT_TRUE(router->in_cooldown("manager"));
    EXPECT_FALSE(logs.contains(kDegradeLog));
    ASSERT_EQ(logs.find(kTripLog).size(), 1u);
}

TEST_F(RouterTest, UnpayableFallbackStopsEverything) {
    manager.push(model_error("boom"));
    // The message holds "insufficient", so the fallback trips and the call fails with the all-open
    // message and no causes. The manager failed once without a marker, so it is not cooling.
    fallback.push(FakeReply(402, R"({"error":"insufficient balance"})"));
    auto r = chat();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), kAllOpen);
    EXPECT_EQ(r.error().causes().size(), 0u);
    EXPECT_TRUE(router->in_cooldown("fallback"));
    EXPECT_FALSE(router->in_cooldown("manager"));

    // With both tiers cooling, chat fails without sending any request.
    router->trip("manager");
    auto r2 = chat();
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().top(), kAllOpen);
    EXPECT_EQ(manager.requests().size(), 1u);
    EXPECT_EQ(fallback.requests().size(), 1u);
}

TEST_F(RouterTest, CoolingFallbackIsNotAskedAfterAManagerFailure) {
    // With the fallback cooling, one failed manager request ends the call with the all-open
    // message.
    router->trip("fallback");
    manager.push(model_error("boom"));
    auto r = chat();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), kAllOpen);
    EXPECT_EQ(manager.requests().size(), 1u);
    EXPECT_EQ(fallback.connections(), 0u);
}

TEST_F(RouterTest, FallbackFailureWithoutMarkerIsGivenUnchangedAndCounted) {
    manager.push(model_error("boom"));
    // The HTML body fails while decoding and holds no marker. It is returned unchanged with its
    // causes, and each tier counts one failure.
    fallback.push(FakeReply(200, "<html>oops</html>"));
    auto r = chat();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "HTTP 响应正文不是有效的 JSON");
    EXPECT_FALSE(r.error().causes().empty());
    EXPECT_EQ(router->fail_count("fallback"), 1u);
    EXPECT_EQ(router->fail_count("manager"), 1u);
}

TEST_F(RouterTest, ChatEconIgnoresTheBreaker) {
    // Although the fallback was tripped, chat_econ sends the request, and its error is not
    // counted.
    router->trip("fallback");
    fallback.push(model_error("boom"));
    auto r = chat_econ();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), R"(模型报错: {"code":"boom"})");
    EXPECT_EQ(router->fail_count("fallback"), 0u) << "chat_econ does not count failures";

    // The reply clears the count set here, while the cool-down from the earlier trip remains.
    router->note_fail("fallback");
    fallback.push(ok("经济"));
    auto r2 = chat_econ();
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, "经济" + tag("fallback", "m-2"));
    EXPECT_EQ(router->fail_count("fallback"), 0u);
    EXPECT_EQ(manager.connections(), 0u);
    EXPECT_TRUE(router->in_cooldown("fallback"));

    // Nor does it test failures for markers: an account in arrears opens nothing here.
    advance(300s);
    logs.clear();
    // A 1113 error through chat_econ trips nothing, since no marker test runs there.
    fallback.push(model_error("1113"));
    auto r3 = chat_econ();
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().top(), R"(模型报错: {"code":"1113"})");
    EXPECT_FALSE(router->in_cooldown("fallback"));
    EXPECT_FALSE(logs.contains(kTripLog));
}

TEST_F(RouterTest, EmptyManagerAnswersInChat) {
    // Reset, one added in the tier call, one more in chat: always 2.
    router->note_fail("manager");
    manager.push(FakeReply(200, answer("", "stop")));
    fallback.push(ok("备用"));
    ASSERT_TRUE(chat());
    EXPECT_EQ(router->fail_count("manager"), 2u);
    // Repeated empty answers never take the count past 2. Only a further failure, like the
    // note_fail below, reaches the third.
    for (int i = 0; i < 3; ++i) {
        manager.push(FakeReply(200, answer("", "stop")));
        fallback.push(ok("备用"));
        ASSERT_TRUE(chat());
        EXPECT_EQ(router->fail_count("manager"), 2u);
        EXPECT_FALSE(router->in_cooldown("manager")) << "empty answers alone never open a tier";
    }
    router->note_fail("manager");
    EXPECT_TRUE(router->in_cooldown("manager"));

    // The finish reason is part of the tested message.
    advance(300s);
    // The empty-body message holds finish=insufficient_quota, a marker, so chat trips the manager
    // at once.
    manager.push(FakeReply(200, answer("", "insufficient_quota")));
    fallback.push(ok("备用"));
    ASSERT_TRUE(chat());
    EXPECT_TRUE(router->in_cooldown("manager"));
}

TEST_F(RouterTest, OnlyTheOutermostMessageIsSearchedForMarkers) {
    // A closed port whose number holds "401": the transport error names it only in a cause.
    boost::asio::io_context io;
    std::uint16_t port = 0;
    // Looks for a local port between 40100 and 40199 whose number holds "401" and that binds. The
    // acceptor is destroyed at the end of each pass, so nothing listens there when the manager
    // connects.
    for (std::uint16_t p = 40100; p < 40200 && !port; ++p) {
        boost::asio::ip::tcp::acceptor a(io);
        boost::system::error_code ec;
        a.open(boost::asio::ip::tcp::v4(), ec);
        a.bind({boost::asio::ip::make_address_v4("127.0.0.1"), p}, ec);
        if (!ec) port = p;
    }
    ASSERT_NE(port, 0);
    RouterCfg cfg = router->cfg();
    cfg.manager.base_url = "http://127.0.0.1:" + std::to_string(port);
    // This Router has default Seams, so it uses the real clock and default HTTP settings.
    Router r(cfg);
    fallback.push(ok("备用"));
    auto out = kavo_testing::run_async(r.chat("hi"));
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_FALSE(r.in_cooldown("manager"));
    // The port number appears only in a cause, not in the top message, so the manager is counted
    // once rather than tripped.
    EXPECT_EQ(r.fail_count("manager"), 1u);
    auto degrade = logs.find(kDegradeLog);
    ASSERT_EQ(degrade.size(), 1u);
    EXPECT_NE(degrade[0].field("error")->find(std::to_string(port)), std::string::npos) << *degrade[0].field("error");
    EXPECT_EQ(degrade[0].field("error")->rfind("HTTP 连接失败: ", 0), 0u);
}

TEST_F(RouterTest, DistillAndReviewPutTheirInstructionFirst) {
    manager.push(ok("要旨"));
    // The bodies below show each instruction before the text, joined by a newline.
    auto d = kavo_testing::run_async(router->distill("记录"));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, "要旨" + tag("manager", "m-1"));
    manager.push(ok("同意"));
    ASSERT_TRUE(kavo_testing::run_async(router->review("判断")));
    const auto reqs = manager.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(
        reqs[0].body,
        R"({"max_tokens":4096,"messages":[{"content":"提炼以下记录的要旨(情境/核心/教训), 输出精简中文:\n记录","role":"user"}],"model":"m-1"})");
    EXPECT_EQ(
        reqs[1].body,
        R"({"max_tokens":4096,"messages":[{"content":"请复核以下安全判断, 给出 同意/拒绝/存疑 与一句理由:\n判断","role":"user"}],"model":"m-1"})");
    EXPECT_EQ(*reqs[0].header("Authorization"), "Bearer k-m");

    // Through chat: the fallback endpoint's trailing slash gives "//".
    router->trip("manager");
    fallback.push(ok("x"));
    ASSERT_TRUE(chat());
    EXPECT_EQ(fallback.requests().at(0).target, "//chat/completions");
    EXPECT_EQ(*fallback.requests().at(0).header("Authorization"), "Bearer k-f");
}

TEST_F(RouterTest, ConcurrentChatsOnSeveralThreads) {
    constexpr int n = 12;
    for (int i = 0; i < n; ++i) manager.push(ok("并发"));
    std::atomic<int> good{0};
    // `chat` refers to its argument until it ends: the prompts outlive the calls.
    std::vector<std::string> prompts;
    for (int i = 0; i < n; ++i) prompts.push_back("p" + std::to_string(i));
    // Twelve chats run on one io_context driven by four threads. Each must return its tagged
    // answer, and the manager must receive exactly the twelve bodies request_body builds for these
    // prompts, in any order.
    boost::asio::io_context io(4);
    for (const auto& p : prompts)
        boost::asio::co_spawn(io, router->chat(p), [&](std::exception_ptr e, kavo_core::Result<std::string> r) {
            if (!e && r && *r == "并发" + tag("manager", "m-1")) ++good;
        });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), n);
    std::multiset<std::string> sent, want;
    for (const auto& r : manager.requests()) sent.insert(r.body);
    for (const auto& p : prompts)
        want.insert(kavo_brain::provider::request_body(router->cfg().manager, p, 4096));
    EXPECT_EQ(sent, want);
}

TEST_F(RouterTest, ACallGivenUpOnEndsThereAndCountsAgainstNoTier) {
    // The caller stops waiting while the tier it asks never answers. The call ends with the
    // cancellation: its connection is closed, no further tier is asked, and the cancelled
    // call is no failure of the tier (the caller's doing, not the tier's).
    struct Case {
        const char* name;
        bool econ;  // chat_econ, else chat
        bool manager_cooling;
    } cases[] = {
        {"chat while the manager hangs", false, false},
        {"chat while the manager cools down and the fallback hangs", false, true},
        {"chat_econ while the fallback hangs", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer manager_peer;
        FakeHttpServer fallback_peer;
        RouterCfg cfg;
        cfg.manager = {manager_peer.base_url(), "m-1", "KAVO_TEST_MANAGER_KEY"};
        cfg.fallback = {fallback_peer.base_url(), "m-2", "KAVO_TEST_FALLBACK_KEY"};
        Router r(std::move(cfg));
        if (c.manager_cooling) r.trip("manager");
        // The hung server is the manager, unless chat_econ is used or the manager is cooling.
        const bool manager_asked = !c.econ && !c.manager_cooling;
        FakeHttpServer& hung = manager_asked ? manager_peer : fallback_peer;
        // The hung server's reply is an empty raw one, so the call is still waiting when it is
        // cancelled.
        hung.push(FakeReply::raw(""));
        fallback_peer.push(ok("不该有人问我"));
        logs.clear();
        boost::asio::io_context io;
        // The callback returns once the hung server holds the request, and the call is cancelled
        // after that.
        auto res = kavo_testing::run_cancelled(io, c.econ ? r.chat_econ("hi") : r.chat("hi"),
                                               [&] { ASSERT_TRUE(hung.wait_for_requests(1)); });
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().top(), "HTTP 请求已取消") << res.error().chain();
        EXPECT_TRUE(hung.wait_for_ended(1)) << "the call closed its connection";
        EXPECT_EQ(manager_peer.requests().size() + fallback_peer.requests().size(), 1u) << "no other tier asked";
        // Neither tier counts a failure, and the fallback is not cooling.
        EXPECT_EQ(r.fail_count("manager"), 0u);
        EXPECT_EQ(r.fail_count("fallback"), 0u);
        EXPECT_FALSE(logs.contains(kDegradeLog));
        EXPECT_FALSE(r.in_cooldown("fallback"));
    }
}

}  // namespace
