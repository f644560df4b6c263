/*
 * Tests the long connection at several levels. The pure rules are the service id read from the
 * URL, the ping period and the back-off. The data-frame step is tested with its split-payload
 * table, and single connections run against a fake WebSocket server. The supervisor reconnects and
 * stops. Connection tests run connect_once on a thread of its own while the test drives the fake.
 * Supervisor tests run on a two-thread Runtime and end every run with stop, so nothing outlives
 * the test. Log lines are matched by their exact text through a log capture.
 */
#include "kavo_channel/ws.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kavo_channel/ws_test_support.hpp"
#include "kavo_core/log.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/fake_ws_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavo_channel::ws::Frame;
using kavo_channel::ws::Header;
using kavo_channel::ws::Links;
using kavo_channel::ws::Seams;
using kavo_channel::ws::SplitTable;
using kavo_channel::ws::testing::card_event;
using kavo_channel::ws::testing::data_frame;
using kavo_channel::ws::testing::Env;
using kavo_channel::ws::testing::RecordingSink;
using kavo_core::log::Level;
using kavo_testing::FakeReply;
using kavo_testing::FakeWsServer;

// ---- pure rules ---------------------------------------------------------------------------

TEST(LongConnectionRules, ServiceIdComesFromTheUrl) {
    struct Case {
        const char* url;
        std::int32_t id;
    };
    // Anything that is not a whole int32 gives 0: letters, empty, 99999999999, a leading space or
    // a doubled sign. A single sign is accepted, and the first of two service_id keys wins. A key
    // that only ends in service_id still matches. The minimum is written -2147483647 - 1 so the
    // literal stays an int.
    const Case cases[] = {
        {"wss://h/ws?device_id=1&service_id=33&x=1", 33},
        {"wss://h/ws?device_id=1", 0},
        {"wss://h/ws?service_id=abc", 0},
        {"wss://h/ws?service_id=", 0},
        {"wss://h/ws?service_id=99999999999", 0},
        {"wss://h/ws?service_id=+7", 7},
        {"wss://h/ws?service_id=-5&a=1", -5},
        {"wss://h/ws?service_id=2147483647", 2147483647},
        {"wss://h/ws?service_id=-2147483648", -2147483647 - 1},
        {"wss://h/ws?service_id=+-5", 0},
        {"wss://h/ws?service_id= 5", 0},
        {"wss://h/ws?service_id=4&service_id=9", 4},
        {"wss://h/ws?xservice_id=12", 12},
    };
    for (const auto& c : cases) EXPECT_EQ(kavo_channel::ws::service_id_of(c.url), c.id) << c.url;
}

TEST(LongConnectionRules, PingPeriodFromPingInterval) {
    struct Case {
        std::int64_t interval;
        std::uint64_t period;
    };
    // Intervals under 20 are raised to 20, so 5, 0, 19 and any negative all give 20, while 21
    // stays 21.
    const Case cases[] = {
        {120, 120}, {5, 20}, {-3, 20}, {0, 20}, {19, 20}, {20, 20}, {21, 21}, {86400, 86400},
        // Beyond a day counts as a day, so that three periods and the deadline never overflow.
        {86401, 86400}, {9223372036854775807, 86400}, {-9223372036854775807 - 1, 20},
    };
    for (const auto& c : cases) EXPECT_EQ(kavo_channel::ws::ping_period_secs(c.interval), c.period) << c.interval;
}

TEST(LongConnectionRules, BackoffDoublesToSixtySeconds) {
    std::vector<long> seen;
    std::chrono::seconds b(5);
    // Each call doubles until the cap: 40 doubled is 80, which is held at 60, and 60 stays 60.
    for (int i = 0; i < 7; ++i) {
        seen.push_back(b.count());
        b = kavo_channel::ws::next_backoff(b);
    }
    EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 60, 60, 60}));
}

// ---- the data-frame step ------------------------------------------------------------------

class DataFrameStep : public ::testing::Test {
protected:
    Env env;
    // ou_owner is the only allowed operator, so every click in these tests is refused and logged,
    // which is how refused() sees what reached the routing.
    Links links = env.links({"ou_owner"});
    // One table serves all the steps of a test, so parts given in separate steps join.
    SplitTable table;
    RecordingSink sink;
    kavo_core::log::Capture cap;

    void step(Frame f) {
        // Each step runs handle_data_frame to its end and must succeed; send failures are tested
        // on their own in ASendFailureEndsTheStep.
        auto r = kavo_testing::run_async(kavo_channel::ws::handle_data_frame(std::move(f), table, sink, links));
        ASSERT_TRUE(r) << r.error().chain();
    }
    // A part of a split payload.
    static Frame part(std::uint64_t seq_id, const std::string& id, const std::string& sum, const std::string& seq,
                      std::string payload) {
        std::vector<Header> h;
        // An empty id means no message_id header at all. sum and seq always go in as raw strings,
        // so tests can give ones that do not parse.
        if (!id.empty()) h.push_back({"message_id", id});
        h.push_back({"sum", sum});
        h.push_back({"seq", seq});
        return data_frame(seq_id, std::move(payload), std::move(h));
    }
    // The operators whose card clicks were refused, in order: each one names the event that
    // reached the routing, so a joined payload shows up here.
    std::vector<std::string> refused() const {
        std::vector<std::string> out;
        for (const auto& r : cap.find("非白名单用户点审批按钮, 已忽略")) out.push_back(*r.field("open_id"));
        return out;
    }
    static std::string click_by(const std::string& op) {
        // A confirm click for approval A; the open_id of `op` is what the refusal log carries back
        // to refused().
        return card_event(R"({"kavo":"confirm","id":"A","approved":true})", R"("operator":{"open_id":")" + op + "\"}");
    }
};

TEST_F(DataFrameStep, OnlyEventAndCardFramesAreAcknowledged) {
    struct Case {
        const char* type;  // nullptr: no type header
        bool acked;
    };
    // Only the exact lowercase event and card types earn a reply. Capitalised, ping, empty and
    // absent types are all left unanswered.
    const Case cases[] = {{"event", true}, {"card", true}, {"Event", false}, {"ping", false},
                          {"", false},     {nullptr, false}};
    std::size_t acks = 0;
    for (const auto& c : cases) {
        step(data_frame(1, "x", {}, c.type ? c.type : ""));
        acks += c.acked;
        // The ack count only grows with acknowledged types: after event and card it is 2 and stays
        // 2.
        EXPECT_EQ(sink.bytes().size(), acks) << (c.type ? c.type : "no type");
    }
    // The payload "x" is not JSON, so each routed frame logs one parse failure. Two failures show
    // that only the two acknowledged frames were routed.
    EXPECT_EQ(cap.find("事件 JSON 解析失败").size(), 2u) << "only acknowledged frames are routed";
}

TEST_F(DataFrameStep, FramesThatAreNotSplitGoOnAtOnce) {
    // None of these sums marks a frame as split: one, zero, signed, non-numeric, empty, negative
    // and fractional all count as whole.
    const char* sums[] = {"1", "0", "+1", "x", "", "-2", "1.0"};
    for (const char* s : sums) {
        // A distinct operator per sum makes each routed frame leave its own refusal.
        step(data_frame(3, click_by(std::string("ou_") + s), {{"sum", s}, {"seq", "5"}}));
    }
    step(data_frame(4, click_by("ou_nosum")));
    EXPECT_EQ(sink.bytes().size(), std::size(sums) + 1);
    // One refusal per frame, the frame without a sum header included, shows each was routed at
    // once rather than held in the table.
    EXPECT_EQ(refused().size(), std::size(sums) + 1);
    EXPECT_EQ(table.ids(), 0u);
}

TEST_F(DataFrameStep, SplitPartsAreJoinedInSlotOrder) {
    const std::string whole = click_by("ou_joined");
    // The pieces are the first 10 characters, the next 20 and the rest. They arrive slot 2 first,
    // then slot 0 twice.
    const std::string p0 = whole.substr(0, 10), p1 = whole.substr(10, 20), p2 = whole.substr(30);
    step(part(12, "m1", "3", "2", p2));
    // The second part for slot 0 replaces this one, so the garbage never shows up in the joined
    // payload.
    step(part(10, "m1", "3", "0", "garbage that a later copy replaces"));
    step(part(10, "m1", "3", "0", p0));
    // With two of the three slots filled, the entry waits.
    EXPECT_TRUE(sink.bytes().empty()) << "nothing is acknowledged before the last part";
    EXPECT_EQ(table.ids(), 1u);
    step(part(11, "m1", "3", "1", p1));

    const auto acks = sink.frames();
    ASSERT_EQ(acks.size(), 1u);
    // seq_id 11 is the frame that filled the last empty slot, not the first part sent nor the one
    // with the highest seq.
    EXPECT_EQ(acks[0].seq_id, 11u) << "the frame that completed the payload is the one handed on";
    EXPECT_EQ(acks[0].get_header("seq"), "1");
    // The joined text parses as the click by ou_joined, so the pieces were put together 0, 1, 2,
    // not in arrival order.
    EXPECT_EQ(refused(), std::vector<std::string>{"ou_joined"});
    // Completing a payload removes its entry and frees the bytes it held.
    EXPECT_EQ(table.ids(), 0u);
    EXPECT_EQ(table.stored_bytes(), 0u);
}

TEST_F(DataFrameStep, PartsOutsideTheirSlotsAreNotStored) {
    // seq 5 of sum 3: not stored, but the entry stays with three empty slots.
    step(part(1, "bad", "3", "5", "x"));
    // The entry's slot count comes from the first sum seen for the id, 3.
    EXPECT_EQ(table.slots("bad"), 3u);
    // A later part with a larger sum and a seq past the entry's slots is not stored either.
    step(part(2, "bad", "9", "4", "y"));
    EXPECT_EQ(table.slots("bad"), 3u);
    EXPECT_EQ(table.stored_bytes(), 0u);

    // Another message id is unaffected; parts without a message id share the empty one.
    const std::string whole = click_by("ou_other");
    // With no message_id header the parts are filed under the empty id and join like any other:
    // slot 1 then slot 0 gives back the whole click.
    step(part(3, "", "2", "1", whole.substr(5)));
    step(part(4, "", "2", "0", whole.substr(0, 5)));
    EXPECT_EQ(refused(), std::vector<std::string>{"ou_other"});
    // A seq that does not parse counts as 0.
    step(part(5, "z", "2", "?", "a"));
    step(part(6, "z", "2", "1", "b"));
    // Two acks: the empty-id message and z. The entry for bad never completes.
    EXPECT_EQ(sink.bytes().size(), 2u);
    EXPECT_EQ(cap.find("事件 JSON 解析失败").size(), 1u) << "\"ab\" was routed";
    // The one id left is bad, with its three empty slots.
    EXPECT_EQ(table.ids(), 1u);
}

TEST_F(DataFrameStep, ASendFailureEndsTheStep) {
    sink.fail_sends();
    auto r = kavo_testing::run_async(kavo_channel::ws::handle_data_frame(data_frame(1, "{}"), table, sink, links));
    // The sink refuses the ack, and the error from the send becomes the step's result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "WS 发送失败");
}

TEST(SplitTableBounds, NoSequenceOfPartsGrowsItWithoutBound) {
    kavo_core::log::Capture cap;
    SplitTable t;
    // A sum beyond 1024: dropped, no entry.
    EXPECT_FALSE(t.add("big", 1025, 0, "x"));
    EXPECT_FALSE(t.add("big", 18446744073709551615ull, 0, "x"));
    EXPECT_EQ(t.ids(), 0u);
    EXPECT_EQ(cap.find("分片数超过上限, 已丢弃").size(), 2u);
    EXPECT_EQ(*cap.find("分片数超过上限, 已丢弃")[0].field("message_id"), "big");
    EXPECT_EQ(cap.find("分片数超过上限, 已丢弃")[0].level, Level::warn);
    // 1024 is the largest sum accepted, and seq 1023 is its last slot. The result is still empty
    // because only one of the 1024 slots is filled.
    EXPECT_FALSE(t.add("edge", 1024, 1023, "x")) << "1024 parts are still accepted";
    EXPECT_EQ(t.slots("edge"), 1024u);

    // At most 64 message ids.
    for (int i = 1; i < 64; ++i) EXPECT_FALSE(t.add("m" + std::to_string(i), 2, 0, "x"));
    EXPECT_EQ(t.ids(), 64u);
    // The 65th id gets no entry and one warning.
    EXPECT_FALSE(t.add("m64", 2, 0, "x"));
    EXPECT_EQ(t.ids(), 64u);
    EXPECT_FALSE(t.slots("m64"));
    EXPECT_EQ(cap.find("分片消息数超过上限, 已丢弃").size(), 1u);
    // Known ids still complete.
    EXPECT_EQ(t.add("m1", 2, 1, "y"), "xy");
    EXPECT_EQ(t.ids(), 63u);
}

TEST(SplitTableBounds, StoredBytesAreCapped) {
    kavo_core::log::Capture cap;
    SplitTable t;
    const std::size_t half = SplitTable::kMaxBytes / 2;
    // Two halves fill kMaxBytes exactly, as the next check confirms.
    EXPECT_FALSE(t.add("a", 3, 0, std::string(half, 'a')));
    EXPECT_FALSE(t.add("a", 3, 1, std::string(half, 'b')));
    EXPECT_EQ(t.stored_bytes(), SplitTable::kMaxBytes);
    // One more byte anywhere is refused, also as the first part of a new id (no entry made).
    EXPECT_FALSE(t.add("a", 3, 2, "c"));
    EXPECT_FALSE(t.add("b", 2, 0, "c"));
    EXPECT_FALSE(t.slots("b"));
    EXPECT_EQ(cap.find("分片缓存超过上限, 已丢弃").size(), 2u);
    // Replacing a part counts only the difference.
    EXPECT_FALSE(t.add("a", 3, 1, std::string(half - 1, 'b')));
    auto joined = t.add("a", 3, 2, "c");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->size(), SplitTable::kMaxBytes);
    EXPECT_EQ(t.stored_bytes(), 0u);
    // An empty part fills its slot.
    EXPECT_FALSE(t.add("e", 2, 0, ""));
    EXPECT_EQ(t.add("e", 2, 1, ""), "");
}

TEST(SplitTableBounds, TheMessageIdsKeptAreCappedToo) {
    // Parts that are never stored still leave their message id behind: 64 ids as long as a
    // whole message must not hold a GiB for the life of the connection.
    kavo_core::log::Capture cap;
    SplitTable t;
    const std::size_t half = SplitTable::kMaxBytes / 2;
    const std::string k(half, 'k'), l(half, 'l');
    // Two ids, each half of kMaxBytes long, whose seq lies past their slots. No part bytes are
    // stored, but the ids themselves are kept.
    EXPECT_FALSE(t.add(k, 2, 5, ""));
    EXPECT_FALSE(t.add(l, 2, 5, ""));
    // The ids' own lengths count toward kMaxBytes: k and l together reach it, so no room is left
    // for another id.
    EXPECT_EQ(t.ids(), 2u) << "ids up to the limit are kept";
    EXPECT_EQ(t.stored_bytes(), 0u);

    struct Case {
        const char* why;
        std::uint64_t sum, seq;
        const char* part;
    };
    const Case cases[] = {{"a part that is stored", 2, 0, "x"}, {"a part outside its slots", 2, 7, "x"}};
    for (const auto& c : cases) {
        cap.clear();
        // Both a storable part and an out-of-range one are refused for the new id m, with one
        // warning each.
        EXPECT_FALSE(t.add("m", c.sum, c.seq, c.part)) << c.why;
        EXPECT_FALSE(t.slots("m")) << c.why << ": no entry beyond the limit";
        const auto warns = cap.find("分片缓存超过上限, 已丢弃");
        ASSERT_EQ(warns.size(), 1u) << c.why;
        EXPECT_EQ(warns[0].level, Level::warn);
        EXPECT_EQ(*warns[0].field("message_id"), "m");
    }
    EXPECT_EQ(t.ids(), 2u);

    // A completed entry gives its id's room back; known ids still take their parts.
    EXPECT_FALSE(t.add(k, 2, 0, "a"));
    EXPECT_EQ(t.add(k, 2, 1, "b"), "ab");
    EXPECT_FALSE(t.add("m", 2, 0, "x"));
    EXPECT_EQ(t.slots("m"), 2u);
    EXPECT_EQ(t.add("m", 2, 1, "y"), "xy");
}

// ---- one connection over a real WebSocket ----------------------------------------------------

class Connection : public ::testing::Test {
protected:
    Env env;
    FakeWsServer ws;
    // seams.second sets how long one protocol second lasts, so the second-based limits run in
    // milliseconds here.
    Seams seams;
    kavo_core::log::Capture cap;
    // Built only in start, after the fake endpoint is set.
    std::optional<Links> links;

    // Runs connect_once on threads of its own; the test talks to the fake meanwhile.
    std::future<kavo_core::Error> start(std::int64_t ping_interval, std::string query = "service_id=7",
                                        std::vector<std::string> allow = {"ou_owner"}) {
        // The fake platform hands out the fake server's URL with this query, together with the
        // ping interval.
        env.feishu.set_ws_endpoint(ws.url(query), ping_interval);
        links.emplace(env.links(std::move(allow)));
        // The connection runs on its own thread, so the test thread stays free to drive the fake.
        return std::async(std::launch::async, [this] {
            return kavo_testing::run_async(kavo_channel::ws::connect_once(*links, seams), 2);
        });
    }

    static kavo_core::Error finish(std::future<kavo_core::Error>& f) {
        // A connection still running after 20 s fails here, and f.get() then blocks until it does
        // end.
        EXPECT_EQ(f.wait_for(20s), std::future_status::ready) << "the connection did not end";
        return f.get();
    }
};

TEST_F(Connection, PingsOnTimeAndEndsWhenTheLineIsSilent) {
    seams.second = 4ms;  // PingInterval 120 "s" = 480 ms here
    // With pings unanswered nothing comes down, so the idle limit is what ends the connection.
    ws.set_answer_pings(false);
    const auto t0 = std::chrono::steady_clock::now();
    auto f = start(120, "device_id=1&service_id=33&x=1");
    const auto err = finish(f);
    // The idle limit is three periods: 3 × 120 × 4 ms = 1440 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1440ms);
    EXPECT_EQ(err.top(), "360s 无下行数据, 判定链路失活");

    const auto pings = ws.received();
    ASSERT_GE(pings.size(), 2u);
    // Pings go out at 480 ms and 960 ms, and maybe one more at 1440 ms as the limit hits: two or
    // three in all.
    ASSERT_LE(pings.size(), 3u) << "one ping per 120 s, the first 120 s after the connection is up";
    Frame expected;
    expected.service = 33;
    expected.headers = {{"type", "ping"}};
    // Each ping carries only the URL's service id, 33, and a type header of ping.
    for (const auto& p : pings) EXPECT_EQ(kavo_channel::ws::decode(p).value(), expected);
    EXPECT_EQ(ws.targets(), std::vector<std::string>{"/ws?device_id=1&service_id=33&x=1"});

    const auto dialing = cap.find("飞书长连接: 拨号中");
    ASSERT_EQ(dialing.size(), 1u);
    EXPECT_EQ(dialing[0].level, Level::info);
    EXPECT_EQ(dialing[0].target, "kavo_channel::ws");
    EXPECT_EQ(*dialing[0].field("service_id"), "33");
    EXPECT_EQ(cap.find("飞书长连接已建立 ✓").size(), 1u);
    EXPECT_TRUE(ws.wait_for_ended(1)) << "the socket is dropped when the connection ends";
}

TEST_F(Connection, AnyMessageMovesTheIdleDeadline) {
    seams.second = 20ms;  // PingInterval 5 -> period 20 s, idle limit 60 s = 1.2 s here
    ws.set_answer_pings(false);
    const auto t0 = std::chrono::steady_clock::now();
    auto f = start(5);
    ASSERT_TRUE(ws.wait_for_connections(1));
    // Nine messages 200 ms apart, cycling text, a WebSocket ping and a pong frame. Each comes well
    // inside the 1.2 s limit.
    for (int i = 0; i < 9; ++i) {
        std::this_thread::sleep_for(200ms);
        switch (i % 3) {
            case 0: ws.send_text("hello"); break;
            case 1: ws.send_ping(); break;
            default: ws.send_binary(FakeWsServer::frame(0, 7, 0, {{"type", "pong"}})); break;
        }
    }
    const auto err = finish(f);
    // The last message is sent about 1.8 s in, and the 1.2 s idle limit starts again from it.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1800ms) << "text, WebSocket pings and control frames keep it up";
    EXPECT_EQ(err.top(), "60s 无下行数据, 判定链路失活");
}

TEST_F(Connection, ControlFramesAndUnknownKindsCauseNothing) {
    auto f = start(120);
    ASSERT_TRUE(ws.wait_for_connections(1));
    // Kinds 0 and 1 pass quietly here; the frame of kind 2 is the one logged as unknown, even with
    // an event type.
    ws.send_binary(FakeWsServer::frame(1, 7, 0, {{"type", "pong"}}, "{}"));
    ws.send_binary(FakeWsServer::frame(2, 7, 2, {{"type", "event"}}, "{}"));
    ws.send_binary(FakeWsServer::frame(3, 7, 1, {{"type", "other"}}, "{}"));
    ws.send_binary(FakeWsServer::frame(4, 7, 1, {}, "{}"));
    ws.send_text("text is dropped");
    // Only this frame is acknowledged. The reply keeps its seq_id 9, echoes its headers with type
    // event first and carries a 200 code.
    ws.send_binary(FakeWsServer::data_frame(9, "not json", {{"trace", "t-1"}}));
    // The ack to the last frame sent shows the ones before it were read before the close.
    ASSERT_TRUE(ws.wait_for_received(1));
    ws.close();
    const auto err = finish(f);
    EXPECT_EQ(err.top(), "WS 已关闭");

    const auto acks = ws.received();
    ASSERT_EQ(acks.size(), 1u);
    auto ack = kavo_channel::ws::decode(acks[0]);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->seq_id, 9u);
    EXPECT_EQ(ack->headers, (std::vector<Header>{{"type", "event"}, {"trace", "t-1"}}));
    EXPECT_EQ(ack->payload, R"({"code":200})");

    const auto unknown = cap.find("未知帧类型, 忽略");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].level, Level::debug);
    EXPECT_EQ(*unknown[0].field("m"), "2");
    EXPECT_EQ(cap.find("事件 JSON 解析失败").size(), 1u);
    // No other line from this target: the pong, the unknown and missing types, and the text
    // message cause no log line.
    for (const auto& r : cap.records()) {
        if (r.target != "kavo_channel::ws") continue;
        const bool expected = r.message == "飞书长连接: 拨号中" || r.message == "飞书长连接已建立 ✓" ||
                              r.message == "未知帧类型, 忽略" || r.message == "事件 JSON 解析失败";
        EXPECT_TRUE(expected) << "unexpected log line: " << r.message;
    }
}

TEST_F(Connection, HowAConnectionEnds) {
    struct Case {
        const char* name;
        std::function<void(FakeWsServer&)> act;
        std::string top_prefix;
    };
    const Case cases[] = {
        {"closing handshake", [](FakeWsServer& s) { s.close(); }, "WS 已关闭"},
        {"dropped socket", [](FakeWsServer& s) { s.drop(); }, "WS 读错误: "},
        {"garbage frame", [](FakeWsServer& s) { s.send_binary("\xFF\xFF"); }, "帧解码失败: Frame: "},
        {"frame with a bad header", [](FakeWsServer& s) { s.send_binary(std::string("\x2A\x03\x0A\x01\xC3", 5)); },
         "帧解码失败: Frame.headers: Header.key: 文本不是有效的 UTF-8"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        auto f = start(120);
        // The fake counts connections across the whole test, so the nth case waits for n.
        ASSERT_TRUE(ws.wait_for_connections(++n)) << c.name;
        c.act(ws);
        const auto err = finish(f);
        EXPECT_EQ(err.top().rfind(c.top_prefix, 0), 0u) << c.name << ": " << err.top();
    }
}

TEST_F(Connection, DialFailures) {
    struct Case {
        const char* name;
        FakeWsServer::Upgrade upgrade;
        std::string top;
    };
    // With this limit the stalled upgrade ends after 300 ms, though the message still names 15 s.
    seams.dial_limit = 300ms;
    const Case cases[] = {
        {"upgrade refused", FakeWsServer::Upgrade::refuse, "WS 握手失败"},
        {"upgrade never answered", FakeWsServer::Upgrade::stall, "WS 拨号超时: 15s 内未连上"},
        {"connection dropped", FakeWsServer::Upgrade::drop, "WS 握手失败"},
    };
    for (const auto& c : cases) {
        ws.push_upgrade(c.upgrade);
        auto f = start(120);
        EXPECT_EQ(finish(f).top(), c.top) << c.name;
    }
    // None of the three upgrades counts as a connection.
    EXPECT_EQ(ws.connections(), 0u);

    std::string dead;
    {
        // A server destroyed at once leaves a URL nothing listens on, so the TCP connect fails.
        FakeWsServer gone;
        dead = gone.url();
    }
    env.feishu.set_ws_endpoint(dead, 120);
    EXPECT_EQ(kavo_testing::run_async(kavo_channel::ws::connect_once(env.links(), seams)).top(), "WS 连接失败");
    // A URL with an http scheme is refused as an address.
    env.feishu.set_ws_endpoint("http://127.0.0.1:1/ws", 120);
    EXPECT_EQ(kavo_testing::run_async(kavo_channel::ws::connect_once(env.links(), seams)).top(), "WS 地址无效");
}

TEST_F(Connection, HandshakeFailuresEndTheConnectionBeforeDialling) {
    // The endpoint reply has code 0 but no URL in data.
    env.feishu.endpoint().push(FakeReply(200, R"({"code":0,"data":{}})"));
    EXPECT_EQ(kavo_testing::run_async(kavo_channel::ws::connect_once(env.links(), seams)).top(), "握手响应缺 URL");
    // Without the secret file the handshake fails while reading it.
    std::filesystem::remove(env.dir / "feishu.secret");
    const auto err = kavo_testing::run_async(kavo_channel::ws::connect_once(env.links(), seams));
    EXPECT_EQ(err.top().rfind("读取飞书密钥文件失败 ", 0), 0u) << err.top();
    // Neither failure reached the WebSocket server or logged a dial.
    EXPECT_EQ(ws.accepted(), 0u);
    EXPECT_FALSE(cap.contains("飞书长连接: 拨号中"));
}

TEST(ConnectionTls, DialsWssWithTheCertificateChecked) {
    kavo_testing::TempDir certs;
    const auto cert = kavo_testing::make_test_certificate(certs.path(), {}, {"127.0.0.1"});
    kavo_channel::feishu::ClientSeams cs;
    cs.http.extra_ca_file = cert.ca_file;
    Env env(cs);
    FakeWsServer ws(kavo_testing::FakeHttpServer::Tls{cert.cert_file, cert.key_file});
    env.feishu.set_ws_endpoint(ws.url("service_id=3"), 120);
    const Links links = env.links();
    auto f = std::async(std::launch::async,
                        [&] { return kavo_testing::run_async(kavo_channel::ws::connect_once(links), 2); });
    ASSERT_TRUE(ws.wait_for_connections(1));
    // The ack to seq_id 5 shows messages crossing the TLS stream in both directions.
    ws.send_binary(FakeWsServer::data_frame(5, "{}"));
    ASSERT_TRUE(ws.wait_for_received(1));
    EXPECT_EQ(kavo_channel::ws::decode(ws.received()[0])->seq_id, 5u);
    ws.close();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get().top(), "WS 已关闭");

    // Without the test CA the certificate is refused.
    Env untrusting;
    untrusting.feishu.set_ws_endpoint(ws.url("service_id=3"), 120);
    const auto err = kavo_testing::run_async(kavo_channel::ws::connect_once(untrusting.links()));
    EXPECT_EQ(err.top(), "WS TLS 握手失败");
}

// ---- the supervisor -------------------------------------------------------------------------

// An io_context on two threads of its own, for tasks that run until stopped.
class Runtime {
public:
    // The work guard keeps run() from returning while no task is queued.
    Runtime() : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        // Releasing the guard lets run() return once the remaining work has ended. A task that
        // never ends would keep join() waiting.
        guard_.reset();
        for (auto& t : threads_) t.join();
    }
    template <class T>
    std::future<T> spawn(asio::awaitable<T> aw) {
        auto p = std::make_shared<std::promise<T>>();
        auto f = p->get_future();
        // The promise is shared with the completion handler, which sets it on an io thread; an
        // exception from the coroutine reaches the caller through get().
        asio::co_spawn(io, std::move(aw), [p](std::exception_ptr e, T v) {
            if (e) p->set_exception(e);
            else p->set_value(std::move(v));
        });
        return f;
    }
    std::future<void> spawn(asio::awaitable<void> aw) {
        auto p = std::make_shared<std::promise<void>>();
        auto f = p->get_future();
        // The handler for a void coroutine has no value parameter, hence a second overload.
        asio::co_spawn(io, std::move(aw), [p](std::exception_ptr e) {
            if (e) p->set_exception(e);
            else p->set_value();
        });
        return f;
    }
    // Declared before guard_, so it is built before the guard that refers to it and destroyed
    // after it.
    asio::io_context io{2};

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

struct Supervisor : ::testing::Test {
    Env env;
    kavo_core::log::Capture cap;

    // Starts the supervisor with the test's only producer handle of the bus.
    kavo_channel::ws::RunHandle start(Runtime& rt, Seams seams) {
        // The supervisor gets the only producer handle, so bus.second.ended() shows that it let
        // go.
        auto bus = std::move(env.bus.first);
        auto h = rt.spawn(kavo_channel::ws::spawn_run(env.cfg(), env.client(), std::move(bus), nullptr, nullptr,
                                                      env.exec, nullptr, nullptr, std::move(seams)));
        // Waits only for spawn_run to hand back the handle; the supervisor keeps running on rt.
        return h.get();
    }
    // Two stops at once: both return once the supervisor has ended.
    static void stop(Runtime& rt, kavo_channel::ws::RunHandle& h) {
        auto first = rt.spawn(h.stop());
        auto second = rt.spawn(h.stop());
        ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the supervisor did not stop";
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(h.finished());
        // A third stop, made after the end, must not wait.
        auto again = rt.spawn(h.stop());
        EXPECT_EQ(again.wait_for(10s), std::future_status::ready) << "a stop after the end returns at once";
    }
};

TEST_F(Supervisor, BacksOffFiveTenTwentyFortySixtyAndWarnsEachTime) {
    env.feishu.endpoint().push(FakeReply(200, R"({"code":1,"msg":"x"})"));  // then the default: also code 1
    std::mutex mu;
    std::vector<long> waits;
    Seams seams;
    // One protocol second is 1 ms here, so back-offs of 5 to 60 take milliseconds.
    seams.second = 1ms;
    // Called from the io threads, hence the mutex around `waits`.
    seams.on_backoff = [&](std::chrono::seconds s) {
        std::lock_guard lock(mu);
        waits.push_back(s.count());
    };
    {
        Runtime rt;
        auto h = start(rt, seams);
        // Polls for at most about 2.5 s (500 × 5 ms) until seven back-offs are seen.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mu);
                if (waits.size() >= 7) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        stop(rt, h);
    }
    ASSERT_GE(waits.size(), 7u);
    // The first seven waits follow next_backoff's sequence from 5.
    EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + 7), (std::vector<long>{5, 10, 20, 40, 60, 60, 60}));
    const auto warns = cap.find("飞书长连接断开, 稍后重连");
    ASSERT_GE(warns.size(), 7u);
    EXPECT_EQ(warns[0].level, Level::warn);
    EXPECT_EQ(*warns[0].field("error"),
              R"(长连接握手失败: code=1 msg="x" (检查: 应用是否已发布/事件订阅方式是否为长连接))");
    EXPECT_TRUE(env.bus.second.ended()) << "the stopped supervisor released its bus handle";
}

TEST_F(Supervisor, APlatformThatClosesButHoldsTcpOpenIsLeftAtOnce) {
    // The close frame comes and the TCP connection stays open: the connection ends with the
    // close, long before the first ping (6 s here) or the idle limit could end it, and the
    // next one follows the first back-off (250 ms here).
    FakeWsServer ws;
    env.feishu.set_ws_endpoint(ws.url(), 120);
    Seams seams;
    seams.second = 50ms;
    {
        Runtime rt;
        auto h = start(rt, seams);
        // Nothing fatal before the stop: the supervisor would outlive the test.
        EXPECT_TRUE(ws.wait_for_connections(1));
        ws.close_and_hold();
        EXPECT_TRUE(ws.wait_for_ended(1)) << "the client ended the held TCP connection";
        EXPECT_TRUE(ws.wait_for_connections(2)) << "and connected again";
        stop(rt, h);
    }
    const auto warns = cap.find("飞书长连接断开, 稍后重连");
    // Only one disconnection: the second connection is still up when the stop comes.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(*warns[0].field("error"), "WS 已关闭");
}

TEST_F(Supervisor, StopEndsItWhileConnectedAndWhileWaiting) {
    FakeWsServer ws;
    env.feishu.set_ws_endpoint(ws.url(), 120);
    {
        Runtime rt;
        auto h = start(rt, Seams{});
        ASSERT_TRUE(ws.wait_for_connections(1));
        stop(rt, h);
        EXPECT_TRUE(ws.wait_for_ended(1)) << "the connection was dropped";
        EXPECT_TRUE(env.bus.second.ended());
        // A stop while connected is not a disconnection, so there is no reconnect warning.
        EXPECT_FALSE(cap.contains("飞书长连接断开, 稍后重连"));
    }
    // Waiting out a back-off of five hours here: the stop ends the wait.
    Env other;
    other.feishu.endpoint().push(FakeReply(200, R"({"code":1})"));
    {
        Runtime rt;
        auto bus = std::move(other.bus.first);
        // The first Seams field is an hour here, so a back-off of 5 lasts five hours.
        auto h = rt.spawn(kavo_channel::ws::spawn_run(other.cfg(), other.client(), std::move(bus), nullptr, nullptr,
                                                      other.exec, nullptr, nullptr, Seams{1h, 15s, {}}))
                     .get();
        // The warning is logged before the back-off starts, so once it shows the supervisor is
        // waiting.
        for (int i = 0; i < 200 && !cap.contains("飞书长连接断开, 稍后重连"); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(cap.contains("飞书长连接断开, 稍后重连"));
        stop(rt, h);
        EXPECT_TRUE(other.bus.second.ended());
    }
    // While the endpoint handshake waits for the platform's answer: the stop does not wait
    // for it (the answer, when it comes, is dropped).
    cap.clear();
    Env slow;
    // The answer is held back 3 s and names a URL nothing would accept.
    slow.feishu.endpoint().push(FakeReply(200, R"({"code":0,"data":{"URL":"ws://127.0.0.1:1/"}})").after(3s));
    {
        Runtime rt;
        auto bus = std::move(slow.bus.first);
        auto h = rt.spawn(kavo_channel::ws::spawn_run(slow.cfg(), slow.client(), std::move(bus), nullptr, nullptr,
                                                      slow.exec, nullptr, nullptr, Seams{}))
                     .get();
        // The request has reached the fake, so the stop lands while it waits for the answer.
        ASSERT_TRUE(slow.feishu.wait_for_requests(1));
        stop(rt, h);
        EXPECT_TRUE(slow.bus.second.ended());
        EXPECT_FALSE(cap.contains("飞书长连接: 拨号中")) << "stopped before the answer came";
    }
    // Checked again once the runtime's threads have been joined.
    EXPECT_FALSE(cap.contains("飞书长连接: 拨号中")) << "nothing dials after the stop";

    // While the dial waits for the WebSocket upgrade: the stop does not wait out the 15 s.
    FakeWsServer stalling;
    stalling.push_upgrade(FakeWsServer::Upgrade::stall);
    Env dialling;
    dialling.feishu.set_ws_endpoint(stalling.url(), 120);
    {
        Runtime rt;
        auto bus = std::move(dialling.bus.first);
        auto h = rt.spawn(kavo_channel::ws::spawn_run(dialling.cfg(), dialling.client(), std::move(bus), nullptr,
                                                      nullptr, dialling.exec, nullptr, nullptr, Seams{1s, 30s, {}}))
                     .get();
        // accepted counts TCP accepts and connections counts finished upgrades, so one accept and
        // no connection means the stop came during the upgrade.
        for (int i = 0; i < 500 && stalling.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(stalling.accepted(), 1u);
        stop(rt, h);
        EXPECT_TRUE(dialling.bus.second.ended());
        EXPECT_EQ(stalling.connections(), 0u);
    }
}

TEST_F(Supervisor, AHandshakeLeftBehindByAStopEndsAndKeepsItsClientUntilThen) {
    // The platform never answers the endpoint request and holds the connection until the
    // client closes it. The stop ends the wait and the request with it: the connection is
    // closed by the daemon, not left to the HTTP client's 300 s limit. The stopped supervisor
    // lets go of its share of the client at once; the request, which reads the client's
    // members on another thread, holds a share of its own until it has ended.
    env.feishu.endpoint().push(FakeReply::raw(""));
    auto client = env.client();
    // Watches the client without keeping it alive.
    const std::weak_ptr<kavo_channel::FeishuClient> weak = client;
    Runtime rt;
    auto bus = std::move(env.bus.first);
    auto h = rt.spawn(kavo_channel::ws::spawn_run(env.cfg(), std::move(client), std::move(bus), nullptr, nullptr,
                                                  env.exec, nullptr, nullptr, Seams{}))
                 .get();
    ASSERT_TRUE(env.feishu.wait_for_requests(1));
    stop(rt, h);
    EXPECT_TRUE(env.bus.second.ended());
    EXPECT_TRUE(env.feishu.wait_for_ended(1)) << "the request given up on closed its connection";
    // Polls for up to 10 s for the request to drop its own share.
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired()) << "and let go of the client once it ended";
    EXPECT_FALSE(cap.contains("飞书长连接断开, 稍后重连")) << "the ended request is not a disconnection";
}

}  // namespace
