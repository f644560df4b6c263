// The message task, and the road of an owner's message from the routing to the reply, on
// the real layers with a scripted model and a fake open platform.
#include "kavo_channel/msg_task.hpp"

#include <new>

#include <gtest/gtest.h>

#include "kavo_channel/ws.hpp"
#include "kavo_channel/ws_test_support.hpp"
#include "kavo_core/log.hpp"
#include "kavo_testing/fake_open_platform.hpp"
#include "kavo_testing/layers.hpp"

namespace {

using kavo_channel::ws::Links;
using kavo_channel::ws::testing::data_frame;
using kavo_channel::ws::testing::message_event;
using kavo_channel::ws::testing::RecordingSink;
using kavo_core::events::Event;
using kavo_core::log::Level;
using kavo_testing::FakeBrain;
using kavo_testing::FakeOpenPlatform;
using kavo_testing::FakeReply;

// Contains 熔断, so a model failure with this text takes the alert path as well as the fallback.
constexpr const char* kBreaker = "全部模型档熔断中(欠费/断供), 任务暂停";

// Each test gets fresh layers, a fake platform that records every send, a bus whose receiver is
// read by events(), and a log capture searched by message.
class MessageTask : public ::testing::Test {
protected:
    kavo_testing::Layers L;
    FakeOpenPlatform feishu;
    std::pair<kavo_core::events::EventBus, kavo_core::events::Receiver> bus = kavo_core::events::EventBus::create();
    kavo_core::log::Capture cap;

    void SetUp() override {
        L.open();
        // The client config built in links() takes this file's path as its secret source.
        L.dir.write("feishu.secret", "s3cret");
    }

    // Each call builds a new client aimed at the fake platform and gives the task the fixture's
    // bus sender and L's shared layers.
    Links links(std::vector<std::string> allow = {"ou_owner"}) {
        kavo_channel::FeishuCfg cfg{"cli", (L.dir / "feishu.secret").string(), "ws", true, std::move(allow)};
        auto client = std::make_shared<kavo_channel::FeishuClient>(cfg, feishu.base_url());
        return Links{std::move(cfg), client, bus.first, L.brain, L.memory, L.exec, L.care, L.skills};
    }

    void task(const std::string& text, std::vector<std::string> allow = {"ou_owner"}, std::string from = "ou_owner") {
        // The checks after each call also expect the detached alert fan-out's sends, so they rely
        // on L.run returning only after that work has finished.
        L.run(kavo_channel::ws::message_task(std::move(from), text, links(std::move(allow))));
    }

    // try_next drains without waiting, so each call returns only the events emitted since the
    // previous call.
    std::vector<Event> events() {
        std::vector<Event> out;
        while (auto e = bus.second.try_next()) out.push_back(std::move(*e));
        return out;
    }

    // (receiver, text) of every message sent, in order.
    std::vector<std::pair<std::string, std::string>> sent() const {
        std::vector<std::pair<std::string, std::string>> out;
        // Every attempted send is listed, including those the platform answered with an error
        // code.
        for (const auto& m : feishu.messages()) out.emplace_back(m.receive_id, m.text);
        return out;
    }
};

TEST_F(MessageTask, GatesAnswerWithoutTheModel) {
    task("惦记清单");
    // The surrounding spaces still reach the exec gate, and neither gate makes a model chat.
    task("  指令清单 ");
    EXPECT_EQ(sent(), (std::vector<std::pair<std::string, std::string>>{{"ou_owner", "我心里还没有惦记的事。"},
                                                                         {"ou_owner", "注册指令 0 条:\n"}}));
    EXPECT_EQ(L.brain->count(FakeBrain::Op::chat), 0u);
}

TEST_F(MessageTask, TheModelsAnswerGoesBackToTheSender) {
    L.brain->push(FakeBrain::Op::chat, FakeBrain::answer("好的, 记住了"));
    // Sender ou_b is the second allow-list entry, and the reply goes to the sender, not to the
    // first owner.
    task("帮我记一下", {"ou_owner", "ou_b"}, "ou_b");
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].first, "ou_b");
    // A prefix check: the reply must begin with the model's answer.
    EXPECT_EQ(s[0].second.rfind("好的, 记住了", 0), 0u) << s[0].second;
    ASSERT_EQ(L.brain->count(FakeBrain::Op::chat), 1u);
    EXPECT_NE(L.brain->prompts(FakeBrain::Op::chat)[0].find("帮我记一下"), std::string::npos);
}

TEST_F(MessageTask, AModelErrorGivesTheFallbackReply) {
    // alert says whether an Alert event is expected, and alerts lists the fan-out's sends in
    // order. The cases are an error without 熔断, a breaker with two owners, a breaker with an empty
    // allow list (Alert on the bus but no sends), and a list with ou_b twice, which is sent to
    // twice in list order.
    struct Case {
        const char* error;
        std::vector<std::string> allow;
        bool alert;
        std::vector<std::pair<std::string, std::string>> alerts;  // fan-out sends, in order
    };
    // The newline and the quotes check that the echo keeps the text byte for byte.
    const std::string text = "第一行\n第二行 \"引号\"";
    const std::string alert = std::string("🚨欠费报警: ") + kBreaker;
    const Case cases[] = {
        {"模型超时", {"ou_owner", "ou_b"}, false, {}},
        {kBreaker, {"ou_owner", "ou_b"}, true, {{"ou_owner", alert}, {"ou_b", alert}}},
        {kBreaker, {}, true, {}},
        {"manager 档熔断", {"ou_b", "ou_owner", "ou_b"}, true,
         {{"ou_b", "🚨欠费报警: manager 档熔断"}, {"ou_owner", "🚨欠费报警: manager 档熔断"}, {"ou_b", "🚨欠费报警: manager 档熔断"}}},
    };
    std::size_t before = 0;
    for (const auto& c : cases) {
        cap.clear();
        L.brain->push(FakeBrain::Op::chat, FakeBrain::failure(c.error));
        task(text, c.allow);
        const auto s = sent();
        // The platform's record grows across cases, so only the sends after before belong to this
        // case; before then moves to the new end.
        std::vector<std::pair<std::string, std::string>> mine(s.begin() + static_cast<std::ptrdiff_t>(before), s.end());
        before = s.size();
        // The fallback goes to ou_owner because task() sends from ou_owner by default.
        const std::pair<std::string, std::string> fallback{
            "ou_owner", "⚠ " + std::string(c.error) + "(小松鼠已断粮, 先回显: " + text + ")"};
        // The fallback and the fan-out run side by side; each keeps its own order.
        std::vector<std::pair<std::string, std::string>> fan;
        bool got_fallback = false;
        for (const auto& m : mine) {
            // Only the first send equal to the fallback is taken as the fallback. Every other
            // send, in arrival order, must match the expected fan-out.
            if (m == fallback && !got_fallback)
                got_fallback = true;
            else
                fan.push_back(m);
        }
        EXPECT_TRUE(got_fallback) << c.error;
        EXPECT_EQ(fan, c.alerts) << c.error;

        const auto warn = cap.find("大脑不可用");
        ASSERT_EQ(warn.size(), 1u) << c.error;
        EXPECT_EQ(warn[0].level, Level::warn);
        EXPECT_EQ(warn[0].target, "kavo_channel::ws");
        // For these one-level errors, the logged chain is just the error text.
        EXPECT_EQ(*warn[0].field("error"), c.error);

        const auto evs = events();
        if (c.alert) {
            ASSERT_EQ(evs.size(), 1u) << c.error;
            const auto* a = std::get_if<Event::Alert>(&evs[0].v);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->level, "critical");
            // The bus message is the same text the fan-out sends: the alert prefix plus the top
            // message.
            EXPECT_EQ(a->msg, "🚨欠费报警: " + std::string(c.error));
        } else {
            EXPECT_TRUE(evs.empty()) << c.error;
        }
    }
}

TEST_F(MessageTask, ABreakerAlertStillGoesOutWhenTheBusIsClosedOrAnOwnerFails) {
    bus.second = kavo_core::events::EventBus::create().second;  // the old receiver is gone: emits fail
    L.brain->push(FakeBrain::Op::chat, FakeBrain::failure(kBreaker));
    // The fallback and the first alert race for the first scripted answer; whichever gets it
    // fails, and everything else still goes out.
    feishu.message().push(FakeReply(200, R"({"code":230001,"msg":"no"})"));
    // With two owners, one fallback plus two alerts makes three attempts, and one of them draws
    // the scripted failure.
    task("hi", {"ou_owner", "ou_b"});
    EXPECT_EQ(feishu.messages().size(), 3u) << "the fallback and two alerts were all attempted";
}

TEST_F(MessageTask, SendFailures) {
    // The pipeline's reply: WARN with the whole error.
    L.brain->push(FakeBrain::Op::chat, FakeBrain::answer("x"));
    // A 200 response with a nonzero code still counts as a failed send, and its code and msg
    // appear in the logged chain.
    feishu.message().push(FakeReply(200, R"({"code":230001,"msg":"no"})"));
    task("你好");
    const auto w = cap.find("飞书回复发送失败");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, Level::warn);
    EXPECT_EQ(*w[0].field("error"), R"(飞书发送失败: code=230001 msg="no")");

    // A gate's reply: nothing at all is logged by the task.
    cap.clear();
    feishu.message().push(FakeReply(200, R"({"code":230001,"msg":"no"})"));
    task("惦记清单");
    // Records under other targets are not checked.
    for (const auto& r : cap.records()) EXPECT_NE(r.target, "kavo_channel::ws") << r.message;
}

// A model whose every call runs out of memory.
struct StarvedBrain final : kavo_core::traits::Brain {
    // chat is not a coroutine, so the throw happens at the call itself. The other entry points
    // forward to it, so every model call fails the same way.
    kavo_core::traits::Task<std::string> chat(std::string) override { throw std::bad_alloc(); }
    kavo_core::traits::Task<std::string> chat_econ(std::string p) override { return chat(std::move(p)); }
    kavo_core::traits::Task<std::string> distill(std::string p) override { return chat(std::move(p)); }
    kavo_core::traits::Task<std::string> review(std::string p) override { return chat(std::move(p)); }
};

// Memory that runs out while a message is answered ends that message's task only: the owner
// gets a ⚠ with the cause, and an ERROR line says what happened.
TEST_F(MessageTask, MemoryRunningOutTellsTheOwner) {
    Links l = links();
    // Only the brain is replaced: the gates still work, and "你好" passes them to the model.
    l.brain = std::make_shared<StarvedBrain>();
    L.run(kavo_channel::ws::message_task("ou_owner", "你好", l));
    // The expected text follows the standard library's what() for std::bad_alloc. The notice is
    // the only send, with no fallback before it.
    EXPECT_EQ(sent(), (std::vector<std::pair<std::string, std::string>>{{"ou_owner", "⚠ 内部错误: std::bad_alloc"}}));
    const auto logged = cap.find("飞书消息任务异常");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, Level::error);
    EXPECT_EQ(*logged[0].field("error"), "std::bad_alloc");
}

// ---- the road from the routing ----------------------------------------------------------------

TEST_F(MessageTask, MessageContentAndTheAllowList) {
    // open_id and content go into a message event inside a data frame, which passes through
    // ack_and_process the way a live connection's frame would.
    struct Case {
        const char* name;
        std::string open_id;
        std::string content;  // the JSON of "content"
        std::vector<std::string> allow;
        std::string text;  // the message text; meaningful when accepted
        const char* warn;  // nullptr: accepted
    };
    // Content may be JSON text holding JSON, or an object. Content that is not JSON, or has no
    // text, is accepted with empty text. The allow-list match is exact and case-sensitive. An
    // empty sender is accepted only when the list holds an empty entry, and an empty list refuses
    // everyone with the discovery warning.
    const Case cases[] = {
        {"content as JSON text", "ou_owner", R"("{\"text\":\"hi\"}")", {"ou_owner"}, "hi", nullptr},
        {"content as object", "ou_owner", R"({"text":"hi"})", {"ou_owner"}, "hi", nullptr},
        {"content text not JSON", "ou_owner", R"("plain words")", {"ou_owner"}, "", nullptr},
        {"picture message", "ou_owner", R"("{\"image_key\":\"img_1\"}")", {"ou_owner"}, "", nullptr},
        {"second owner", "ou_b", R"({"text":"嗨"})", {"ou_owner", "ou_b"}, "嗨", nullptr},
        {"stranger", "ou_x", R"({"text":"hi"})", {"ou_owner"}, "", "非白名单用户, 已拒收"},
        {"case differs", "OU_OWNER", R"({"text":"hi"})", {"ou_owner"}, "", "非白名单用户, 已拒收"},
        {"no sender", "", R"({"text":"hi"})", {"ou_owner"}, "", "非白名单用户, 已拒收"},
        {"no sender, empty entry listed", "", R"({"text":"hi"})", {"ou_owner", ""}, "hi", nullptr},
        {"discovery mode serves nobody", "ou_new", R"({"text":"hi"})", {},
         "", "白名单未配置(发现模式), 请把此 open_id 填入 config.toml"},
    };
    // Every chat answers 答 unless scripted otherwise, so each accepted case, even one with empty
    // text, gets a reply starting with it.
    L.brain->otherwise(FakeBrain::Op::chat, FakeBrain::answer("答"));
    for (const auto& c : cases) {
        cap.clear();
        RecordingSink sink;
        // Counted before the call, so the checks look only at this case's messages and chats.
        const auto before = feishu.messages().size();
        const auto chats = L.brain->count(FakeBrain::Op::chat);
        const Links l = links(c.allow);
        auto r = L.run(kavo_channel::ws::ack_and_process(data_frame(1, message_event(c.open_id, c.content)), sink, l));
        ASSERT_TRUE(r) << c.name;
        // One acknowledgement frame is written even for a refused sender.
        EXPECT_EQ(sink.bytes().size(), 1u) << c.name << ": every event is acknowledged";
        const auto evs = events();
        const auto msgs = feishu.messages();
        if (c.warn) {
            const auto w = cap.find(c.warn);
            ASSERT_EQ(w.size(), 1u) << c.name;
            EXPECT_EQ(w[0].level, Level::warn);
            EXPECT_EQ(*w[0].field("open_id"), c.open_id) << c.name;
            EXPECT_TRUE(evs.empty()) << c.name;
            EXPECT_EQ(msgs.size(), before) << c.name << ": no task, no reply";
            EXPECT_EQ(L.brain->count(FakeBrain::Op::chat), chats) << c.name;
            continue;
        }
        ASSERT_EQ(evs.size(), 1u) << c.name;
        // An accepted message is published once as an InMsg from channel feishu, with the sender
        // as actor.
        const auto* in = std::get_if<Event::InMsg>(&evs[0].v);
        ASSERT_NE(in, nullptr) << c.name;
        EXPECT_EQ(in->channel, "feishu");
        EXPECT_EQ(in->actor, c.open_id);
        EXPECT_EQ(in->text, c.text) << c.name;
        // The task started by the routing has replied by the time L.run returns.
        ASSERT_EQ(msgs.size(), before + 1) << c.name << ": the message task answered";
        EXPECT_EQ(msgs.back().receive_id, c.open_id);
        EXPECT_EQ(msgs.back().text.rfind("答", 0), 0u) << c.name;
    }
}

}  // namespace
