// The acknowledgement and routing of complete events (ack_and_process).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kavo_channel/ws.hpp"
#include "kavo_channel/ws_test_support.hpp"
#include "kavo_core/log.hpp"
#include "kavo_testing/async.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavo_channel::ws::Frame;
using kavo_channel::ws::Header;
using kavo_channel::ws::Links;
using kavo_channel::ws::testing::card_event;
using kavo_channel::ws::testing::data_frame;
using kavo_channel::ws::testing::Env;
using kavo_channel::ws::testing::RecordingSink;
using kavo_core::events::Event;
using kavo_core::log::Level;

// Parameters, not captures: the task outlives the expression that starts it.
asio::awaitable<void> ask(std::shared_ptr<kavo_exec::Exec> exec, std::optional<kavo_core::Result<bool>>* out) {
    *out = co_await exec->ask_approval("重启", 10s);
}

// route acknowledges and processes one data frame through a RecordingSink, with the given allow
// list. results picks the ApprovalResult events out of everything the bus received.
class Routing : public ::testing::Test {
protected:
    Env env;
    RecordingSink sink;
    kavo_core::log::Capture cap;

    // The payload is optional so that a frame with no payload can be told apart from an empty one.
    // A failed ASSERT here returns only from route, not from the calling test.
    void route(std::optional<std::string> payload, std::vector<std::string> allow = {"ou_owner"}) {
        Frame f = data_frame(1, "");
        f.payload = std::move(payload);
        const Links links = env.links(std::move(allow));
        auto r = kavo_testing::run_async(kavo_channel::ws::ack_and_process(std::move(f), sink, links), 2);
        ASSERT_TRUE(r) << r.error().chain();
    }
    std::vector<Event::ApprovalResult> results() {
        std::vector<Event::ApprovalResult> out;
        for (auto& e : env.events())
            if (auto* r = std::get_if<Event::ApprovalResult>(&e.v)) out.push_back(*r);
        return out;
    }
};

// The acknowledgement repeats every field of the frame and replaces only the payload. {"code":200}
// is 12 characters: braces 2, quoted key 6, colon 1, digits 3.
TEST_F(Routing, TheAcknowledgementCopiesTheFrame) {
    Frame f;
    f.seq_id = 7;
    f.log_id = 99;
    f.service = 3;
    f.method = 1;
    f.headers = {{"type", "event"}, {"message_id", "m"}, {"sum", "2"}, {"seq", "1"}};
    f.payload_encoding = "";
    f.log_id_new = "L-1";
    f.payload = "whatever the event";
    const Frame ack = kavo_channel::ws::ack_frame(f);
    Frame expected = f;
    expected.payload = R"({"code":200})";
    EXPECT_EQ(ack, expected);
    EXPECT_EQ(ack.payload->size(), 12u);

    const Links links = env.links();
    // "whatever the event" is not JSON, so processing only logs a warning. The acknowledgement
    // still goes out, because it is sent before parsing.
    ASSERT_TRUE(kavo_testing::run_async(kavo_channel::ws::ack_and_process(f, sink, links)));
    ASSERT_EQ(sink.frames().size(), 1u);
    EXPECT_EQ(sink.frames()[0], expected);
    // Compares the exact bytes written, not only the decoded frame.
    EXPECT_EQ(sink.bytes()[0], kavo_channel::ws::encode(expected));
}

// Every case gets its acknowledgement and exactly one log line. A missing payload and an empty one
// both parse an empty view and fail. A non-string event_type, and a top-level array that has no
// members, both give "" through text_at. The type match is case-sensitive.
TEST_F(Routing, EventsThatAreNotActedOnAreStillAcknowledged) {
    struct Case {
        std::optional<std::string> payload;
        const char* message;  // the one log line it gives
        Level level;
        const char* event_type;  // its field, when it has one
    };
    const Case cases[] = {
        {std::nullopt, "事件 JSON 解析失败", Level::warn, nullptr},
        {"", "事件 JSON 解析失败", Level::warn, nullptr},
        {"{not json", "事件 JSON 解析失败", Level::warn, nullptr},
        {R"({"header":{"event_type":7}})", "非消息事件, 忽略", Level::debug, ""},
        {R"({"header":{"event_type":"im.chat.updated_v1"}})", "非消息事件, 忽略", Level::debug, "im.chat.updated_v1"},
        {R"({"header":{"event_type":"IM.MESSAGE.RECEIVE_V1"}})", "非消息事件, 忽略", Level::debug, "IM.MESSAGE.RECEIVE_V1"},
        {R"([1,2])", "非消息事件, 忽略", Level::debug, ""},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        cap.clear();
        route(c.payload);
        // The sink keeps frames across cases, so its count grows by one each time.
        EXPECT_EQ(sink.bytes().size(), ++n);
        const auto recs = cap.records();
        ASSERT_EQ(recs.size(), 1u) << c.message;
        EXPECT_EQ(recs[0].message, c.message);
        EXPECT_EQ(recs[0].level, c.level);
        EXPECT_EQ(recs[0].target, "kavo_channel::ws");
        if (c.event_type) {
            EXPECT_EQ(*recs[0].field("event_type"), c.event_type);
        }
    }
    // No case puts anything on the bus.
    EXPECT_TRUE(env.events().empty());
}

// "true" as a text gives false, because approved must be a boolean. A number under
// operator.open_id falls back to operator_id.open_id. An empty allow list refuses every click,
// since on_card has no discovery mode. The kavo marker is compared exactly, so "Confirm" is
// ignored.
TEST_F(Routing, CardClicks) {
    struct Case {
        const char* name;
        std::string value;
        std::string op;
        std::vector<std::string> allow;
        // What follows: the bus event (approved flag and id), the reply, or the WARN.
        bool emits;
        bool approved;
        std::string id;
        std::string reply_to;
        std::string reply;
        std::string warn;
    };
    // The operator fragment for the owner. It is compared below to choose the expected open_id of
    // a warning.
    const std::string by_owner = R"("operator":{"open_id":"ou_owner"})";
    const Case cases[] = {
        {"late click", R"({"kavo":"confirm","id":"APPR-1","approved":true})", by_owner, {"ou_owner"}, true, true,
         "APPR-1", "ou_owner", "⚠ 审批单 APPR-1 不存在或已结束", ""},
        {"true as a text refuses", R"({"kavo":"confirm","id":"APPR-1","approved":"true"})", by_owner, {"ou_owner"},
         true, false, "APPR-1", "ou_owner", "⚠ 审批单 APPR-1 不存在或已结束", ""},
        {"no id, nothing in flight", R"({"kavo":"confirm","approved":false})", by_owner, {"ou_owner"}, true, false, "",
         "ou_owner", "⚠ 当前没有在途审批单", ""},
        {"operator_id fallback", R"({"kavo":"confirm","id":"X"})", R"("operator":{"open_id":7},"operator_id":{"open_id":"ou_owner"})",
         {"ou_owner"}, true, false, "X", "ou_owner", "⚠ 审批单 X 不存在或已结束", ""},
        {"Confirm in other case", R"({"kavo":"Confirm","id":"X","approved":true})", by_owner, {"ou_owner"}, false,
         false, "", "", "", ""},
        {"no kavo member", R"({"id":"X","approved":true})", by_owner, {"ou_owner"}, false, false, "", "", "", ""},
        {"value not an object", R"("confirm")", by_owner, {"ou_owner"}, false, false, "", "", "", ""},
        {"stranger", R"({"kavo":"confirm","id":"X","approved":true})", R"("operator":{"open_id":"ou_x"})",
         {"ou_owner"}, false, false, "", "", "", "非白名单用户点审批按钮, 已忽略"},
        {"discovery mode refuses every click", R"({"kavo":"confirm","id":"X","approved":true})", by_owner, {}, false,
         false, "", "", "", "非白名单用户点审批按钮, 已忽略"},
    };
    for (const auto& c : cases) {
        cap.clear();
        const auto before = env.feishu.messages().size();
        route(card_event(c.value, c.op), c.allow);
        const auto events = results();
        ASSERT_EQ(events.size(), c.emits ? 1u : 0u) << c.name;
        if (c.emits) {
            EXPECT_EQ(events[0].request_id, c.id) << c.name;
            EXPECT_EQ(events[0].who, "ou_owner") << c.name;
            EXPECT_EQ(events[0].channel, "feishu_card") << c.name;
            EXPECT_EQ(events[0].approved, c.approved) << c.name;
        }
        const auto msgs = env.feishu.messages();
        // A reply adds exactly one message to the fake Feishu client. Cases without a reply must
        // add none.
        ASSERT_EQ(msgs.size(), before + (c.reply.empty() ? 0 : 1)) << c.name;
        if (!c.reply.empty()) {
            EXPECT_EQ(msgs.back().receive_id, c.reply_to) << c.name;
            EXPECT_EQ(msgs.back().text, c.reply) << c.name;
        }
        // Without an expected warning, no record at all may be at warning level.
        if (c.warn.empty()) {
            for (const auto& r : cap.records()) {
                EXPECT_NE(r.level, Level::warn) << c.name << ": " << r.message;
            }
        } else {
            const auto w = cap.find(c.warn);
            ASSERT_EQ(w.size(), 1u) << c.name;
            EXPECT_EQ(*w[0].field("open_id"), c.op == by_owner ? "ou_owner" : "ou_x") << c.name;
        }
    }
}

// The operator has only user_id, so the raw event is logged. Every "token" member at any depth is
// masked, including one whose value is an object. The keys come out sorted, as the expected text
// shows. No bus event and no reply follow.
TEST_F(Routing, AClickWithoutOperatorLogsTheEventWithTokensMasked) {
    route(R"({"schema":"2.0","token":"v-top","header":{"event_type":"card.action.trigger","token":"v-head"},)"
          R"("event":{"action":{"value":{"kavo":"confirm","id":"X"},"list":[{"token":{"deep":"v-deep"}}]},)"
          R"("operator":{"user_id":"u"}}})");
    const auto w = cap.find("卡片回调 operator 结构未知, 原始事件已落日志");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, Level::warn);
    EXPECT_EQ(*w[0].field("json"),
              R"({"event":{"action":{"list":[{"token":"***"}],"value":{"id":"X","kavo":"confirm"}},"operator":{"user_id":"u"}},)"
              R"("header":{"event_type":"card.action.trigger","token":"***"},"schema":"2.0","token":"***"})");
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(env.feishu.messages().empty());
}

// A detached ask opens an approval, and the loop polls under approvals_mu every millisecond until
// the request appears. A card click carrying that id then answers it, once approving and once
// refusing.
TEST_F(Routing, AClickAnswersTheApprovalInFlight) {
    for (const bool approve : {true, false}) {
        std::optional<kavo_core::Result<bool>> verdict;
        const Links links = env.links();
        kavo_testing::run_async(
            [&]() -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                asio::co_spawn(ex, ask(env.exec, &verdict), asio::detached);
                std::string id;
                asio::steady_timer t(ex);
                while (id.empty()) {
                    t.expires_after(1ms);
                    co_await t.async_wait(asio::use_awaitable);
                    std::lock_guard lock(env.approvals_mu);
                    if (!env.approvals.empty()) id = env.approvals.back().id;
                }
                const std::string value = std::string(R"({"approved":)") + (approve ? "true" : "false") +
                                          R"(,"id":")" + id + R"(","kavo":"confirm"})";
                (void)co_await kavo_channel::ws::ack_and_process(
                    data_frame(2, card_event(value, R"("operator":{"open_id":"ou_owner"})")), sink, links);
            }(),
            2);
        // The verdict must be set and successful, and its value must match the click.
        ASSERT_TRUE(verdict && *verdict);
        EXPECT_EQ(**verdict, approve);
        const auto msgs = env.feishu.messages();
        ASSERT_FALSE(msgs.empty());
        // The id is read again under the lock to build the expected reply.
        std::string id;
        {
            std::lock_guard lock(env.approvals_mu);
            id = env.approvals.back().id;
        }
        EXPECT_EQ(msgs.back().text, std::string("✅ 已") + (approve ? "批准" : "拒绝") + " " + id);
        EXPECT_EQ(msgs.back().receive_id, "ou_owner");
    }
}

}  // namespace
