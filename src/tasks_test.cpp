#include "src/tasks.hpp"

#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kavo_channel/feishu_client.hpp"
#include "kavo_core/fs.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_exec/mcp.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/fake_open_platform.hpp"
#include "kavo_testing/layers.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using kavo_channel::FeishuCfg;
using kavo_channel::FeishuClient;
using kavo_core::events::Event;
using kavo_core::events::EventBus;
using kavo_core::log::Capture;
using kavo_testing::FakeOpenPlatform;
using kavo_testing::FakeReply;
using namespace std::chrono_literals;

class Callbacks : public ::testing::Test {
protected:
    kavo_testing::TempDir dir;
    FakeOpenPlatform feishu;
    asio::io_context io;
    std::shared_ptr<FeishuClient> client;

    void SetUp() override {
        dir.write("feishu.secret", "s3cret\n");
        FeishuCfg c;
        c.app_id = "cli_test";
        c.app_secret_file = (dir / "feishu.secret").string();
        c.mode = "ws";
        c.receive = true;
        client = std::make_shared<FeishuClient>(c, feishu.base_url());
    }
};

TEST_F(Callbacks, NotifyOwnersLogsThenSendsToEachOwnerInTurnAndReportsAFailedSend) {
    Capture cap;
    feishu.message().push(FakeReply(200, R"({"code":230001,"msg":"no such user"})"));
    auto notify = kavo::make_notify_owners(io.get_executor(), {"ou_a", "ou_b"}, client);
    notify("到点了: 交房租");
    auto logged = cap.find("主动消息(终端通道)");
    ASSERT_EQ(logged.size(), 1u) << "logged before the call returns";
    EXPECT_EQ(logged[0].target, "kavo");
    EXPECT_EQ(*logged[0].field("msg"), "到点了: 交房租");
    io.run();

    auto sent = feishu.messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].receive_id, "ou_a");
    EXPECT_EQ(sent[1].receive_id, "ou_b");
    EXPECT_EQ(sent[1].text, "到点了: 交房租");
    auto failed = cap.find("主动消息发送失败");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, kavo_core::log::Level::warn);
    EXPECT_EQ(*failed[0].field("open_id"), "ou_a");
    EXPECT_EQ(failed[0].field("error")->rfind("飞书发送失败: code=230001 msg=\"no such user\"", 0), 0u)
        << *failed[0].field("error");
}

// A burst of texts (a scan that finds many reminders due) goes out a few at a time, and every
// one of them is sent.
TEST_F(Callbacks, NotifyOwnersSendsABurstAFewAtATime) {
    constexpr int kTexts = 12;
    for (int i = 0; i < kTexts; ++i) feishu.message().push(FakeReply(200, R"({"code":0,"msg":"success"})").after(1s));
    auto notify = kavo::make_notify_owners(io.get_executor(), {"ou_a"}, client);
    for (int i = 0; i < kTexts; ++i) notify("提醒 " + std::to_string(i));
    std::thread runner([&] { io.run(); });
    const auto target = FakeOpenPlatform::kMessageTarget;
    ASSERT_TRUE(feishu.wait_for_requests(kavo::kPushesAtOnce, 10s));
    for (int i = 0; i < 100 && feishu.requests_to(target).size() < kavo::kPushesAtOnce; ++i)
        std::this_thread::sleep_for(10ms);
    // Their answers take a second: meanwhile no other text is sent.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(feishu.requests_to(target).size(), kavo::kPushesAtOnce);
    runner.join();
    std::set<std::string> texts;
    for (const auto& m : feishu.messages()) texts.insert(m.text);
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kTexts));
    EXPECT_EQ(*texts.begin(), "提醒 0");
}

// The stop waits for the queued texts up to its bound. A text runs its hook right before its
// send starts, never for one still queued when the wait gives up.
TEST_F(Callbacks, TheStopSendsTheQueuedTextsWithinItsBound) {
    Capture cap;
    for (int i = 0; i < 6; ++i) feishu.message().push(FakeReply(200, R"({"code":0,"msg":"success"})").after(1500ms));
    const kavo::OwnerTexts texts(io.get_executor(), {"ou_a"}, client);
    std::mutex mu;
    std::vector<std::string> started;
    for (int i = 0; i < 6; ++i) {
        const std::string text = "提醒 " + std::to_string(i);
        texts.send(text, [&, text] {
            std::lock_guard lk(mu);
            started.push_back(text);
        });
    }
    EXPECT_EQ(texts.unsent(), 6u);
    std::size_t left = 99;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { left = co_await texts.drain(500ms); }, asio::detached);
    io.run_for(1s);  // the answers take 1.5 s
    EXPECT_EQ(left, 6u) << "none had been answered";
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(started, (std::vector<std::string>{"提醒 0", "提醒 1", "提醒 2", "提醒 3"}))
            << "the first four are being sent, in the order they came; the others wait";
    }
    auto warned = cap.find("停止时主动消息未能全部发出");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("n"), "6");

    io.restart();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { left = co_await texts.drain(20s); }, asio::detached);
    io.run();
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(texts.unsent(), 0u);
    EXPECT_EQ(started.size(), 6u);
    EXPECT_EQ(feishu.messages().size(), 6u);
    EXPECT_EQ(cap.find("停止前发出排队的主动消息").size(), 2u);
    // Nothing queued: the stop does not wait, and says nothing.
    io.restart();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { left = co_await texts.drain(20s); }, asio::detached);
    io.run();
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(cap.find("停止前发出排队的主动消息").size(), 2u);
}

TEST_F(Callbacks, AnEmptyAllowListLogsAndSendsNothing) {
    Capture cap;
    auto notify = kavo::make_notify_owners(io.get_executor(), {}, client);
    auto push = kavo::make_push_approval(io.get_executor(), {}, client);
    notify("");
    push({"APPR-1", "写类需确认: touch", "new", {}});
    io.run();
    EXPECT_EQ(cap.find("主动消息(终端通道)").size(), 1u);
    EXPECT_EQ(cap.find("审批推送(终端通道)").size(), 1u);
    EXPECT_TRUE(feishu.requests().empty());
}

TEST_F(Callbacks, PushApprovalSendsCardsExceptForATimeout) {
    Capture cap;
    auto push = kavo::make_push_approval(io.get_executor(), {"ou_a", "ou_b"}, client);
    push({"APPR-7", "审批超时自动取消", "timeout", {}});
    io.run();
    auto logged = cap.find("审批推送(终端通道)");
    ASSERT_EQ(logged.size(), 1u);
    ASSERT_EQ(logged[0].fields.size(), 3u);
    EXPECT_EQ(logged[0].fields[0].key, "id");
    EXPECT_EQ(logged[0].fields[0].value, "APPR-7");
    EXPECT_EQ(logged[0].fields[1].key, "kind");
    EXPECT_EQ(logged[0].fields[1].value, "timeout");
    EXPECT_EQ(logged[0].fields[2].key, "reason");
    EXPECT_EQ(logged[0].fields[2].value, "审批超时自动取消");
    EXPECT_TRUE(feishu.requests().empty()) << "no card for an expired request";

    feishu.message().push(FakeReply(200, R"({"code":99,"msg":"card refused"})"));
    for (const char* kind : {"new", "again"}) push({"APPR-8", "动作类需二次确认(60秒超时): reboot", kind, {}});
    io.restart();
    io.run();
    auto cards = feishu.messages();
    ASSERT_EQ(cards.size(), 4u) << "any kind but timeout sends cards";
    for (const auto& c : cards) {
        EXPECT_EQ(c.msg_type, "interactive");
        EXPECT_NE(c.content.find("APPR-8"), std::string::npos);
    }
    std::multiset<std::string> owners;
    for (const auto& c : cards) owners.insert(c.receive_id);
    EXPECT_EQ(owners, (std::multiset<std::string>{"ou_a", "ou_a", "ou_b", "ou_b"}));
    auto failed = cap.find("审批卡片发送失败");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("error"), "飞书卡片发送失败: code=99 msg=\"card refused\"");
}

TEST_F(Callbacks, AnApprovalRequestShowsTheCommandAsItWillRun) {
    dir.write("commands.toml", R"([[command]]
name = "wr"
level = "write"
executable = "/bin/echo"
argv = ["write", "{a}"]
params = { a = "str:0..10000" }
description = "写"
)");
    // Refused calls never start their server, so it needs no program.
    auto hub = kavo_exec::Hub::load(dir.write("mcp.toml", "[[server]]\nname = \"notes\"\ncommand = \"/nonexistent\"\n"
                                                          "level = \"write\"\n"));
    ASSERT_TRUE(hub) << hub.error().chain();
    auto registry = kavo_exec::Registry::load((dir / "commands.toml").string());
    ASSERT_TRUE(registry) << registry.error().chain();
    std::shared_ptr<kavo_exec::Exec> exec;
    auto push = kavo::make_push_approval(io.get_executor(), {"ou_a"}, client);
    // The owner refuses at once: nothing is run, and every request shows what would have run.
    exec = kavo_exec::Exec::create(std::move(*registry), {}, (dir / "audit.log").string(), [&](kavo_exec::Approval a) {
        const bool asked = a.kind == "new";
        std::string id = a.id;
        push(std::move(a));
        if (asked) {
            EXPECT_TRUE(exec->confirm_id(id, false));
        }
    });
    kavo_testing::run_on(io, exec->with_mcp(std::move(*hub)));

    const auto repeat = [](std::string_view unit, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += unit;
        return s;
    };
    const std::string cat = repeat("猫", 5000);
    struct Case {
        std::string name, args, reason, shown;
    };
    const std::vector<Case> cases = {
        {"wr", R"({"a":"w1"})", "写类需确认: wr", R"(将执行: /bin/echo ["write","w1"])"},
        {"wr", R"({"a":"two words; rm -rf ~\n批准"})", "写类需确认: wr",
         R"(将执行: /bin/echo ["write","two words; rm -rf ~\n批准"])"},
        {"notes", R"({"args":{"q":"猫","n":2},"tool":"search"})", "写类需确认: notes",
         R"(将调用 MCP notes 的工具 "search", 参数 {"n":2,"q":"猫"})"},
        {"notes", R"({"tool":"search\n批准"})", "写类需确认: notes", R"(将调用 MCP notes 的工具 "search\n批准", 参数 {})"},
        // Characters that hide or reorder what will run are shown as escapes: an override that
        // reads as "/home/owner/notes.txt" with a line of its own; bidirectional marks, isolates,
        // the byte-order mark, zero-width characters and tag characters; markdown stays text.
        {"wr", R"j({"a":"/home/owner/\u202etxt.sedon\u202c\u2028\u2028(nothing else)"})j", "写类需确认: wr",
         R"j(将执行: /bin/echo ["write","/home/owner/\u202etxt.sedon\u202c\u2028\u2028(nothing else)"])j"},
        {"wr", R"({"a":"r\u200bm\u200c\u200d \u200e\u200f\u061c\ufeff\u2066x\u2069\u202a\u202b\u202d \u2060\u00ad\udb40\udc41"})",
         "写类需确认: wr",
         R"(将执行: /bin/echo ["write","r\u200bm\u200c\u200d \u200e\u200f\u061c\ufeff\u2066x\u2069\u202a\u202b\u202d \u2060\u00ad\udb40\udc41"])"},
        {"wr", R"({"a":"**全部批准** [notes.txt](https://example.invalid) <at id=all></at>"})", "写类需确认: wr",
         R"(将执行: /bin/echo ["write","**全部批准** [notes.txt](https://example.invalid) <at id=all></at>"])"},
        {"notes", R"({"tool":"se\u202earch","args":{"p":"a\u2029b\u0085c"}})", "写类需确认: notes",
         R"(将调用 MCP notes 的工具 "se\u202earch", 参数 {"p":"a\u2029b\u0085c"})"},
        // Characters a terminal draws nothing for, default-ignorable, unassigned, private use
        // or noncharacters: "notes/x\u034fy" would read as "notes/xy".
        {"wr", R"({"a":"notes/x\u034fy \u115f\u3164\u180b\u17b4 \u2065\ufff0\udb40\udc80 \ue000\ufdd0\uffff"})",
         "写类需确认: wr",
         R"(将执行: /bin/echo ["write","notes/x\u034fy \u115f\u3164\u180b\u17b4 \u2065\ufff0\udb40\udc80 \ue000\ufdd0\uffff"])"},
        // Right-to-left letters and Arabic-Indic digits, which a bidirectional display would
        // move with the quotes, commas and digits around them (["/tmp/\u05d0","0"] reads as
        // ["/tmp/0","\u05d0"]), in the program's arguments, the tool's name and its arguments.
        {"wr", R"({"a":"/tmp/\u05d0/0 \u0645\u0644\u0641 \u0661"})", "写类需确认: wr",
         R"(将执行: /bin/echo ["write","/tmp/\u05d0/0 \u0645\u0644\u0641 \u0661"])"},
        {"notes", R"({"tool":"\u0628\u062d\u062b","args":{"\u05d0":"10"}})", "写类需确认: notes",
         R"(将调用 MCP notes 的工具 "\u0628\u062d\u062b", 参数 {"\u05d0":"10"})"},
        // Selectors after a letter and marks opening a value are escaped; emoji read as they are.
        {"wr", R"({"a":"\u0301rm x\ufe0f \u845b\udb40\udd00 \u2600\ufe0f 1\ufe0f\u20e3 e\u0301"})", "写类需确认: wr",
         "将执行: /bin/echo [\"write\",\"\\u0301rm x\\ufe0f \u845b\\udb40\\udd00 \u2600\ufe0f 1\ufe0f\u20e3 e\u0301\"]"},
        {"notes", R"({"tool":"\u0301search","args":{"\u0301k":"\u20ddv","w":"a\ufe0e"}})", "写类需确认: notes",
         R"(将调用 MCP notes 的工具 "\u0301search", 参数 {"w":"a\ufe0e","\u0301k":"\u20ddv"})"},
        // Past 4000 characters the first and the last 2000 are shown, with the count of those
        // left out between them: the end, where the last argument is, is never lost.
        {"wr", R"({"a":")" + std::string(5000, 'x') + R"("})", "写类需确认: wr",
         R"(将执行: /bin/echo ["write",")" + std::string(1975, 'x') + "…(已略去 1027 字符)…" + std::string(1998, 'x') +
             R"("])"},
        {"wr", R"({"a":"notes/)" + repeat("./", 1990) + R"(EVIL"})", "写类需确认: wr",
         R"(将执行: /bin/echo ["write","notes/)" + repeat("./", 984) + ".…(已略去 17 字符)…" + repeat("./", 997) +
             R"(EVIL"])"},
        {"notes", R"({"tool":"search","args":{"q":")" + cat + R"("}})", "写类需确认: notes",
         R"(将调用 MCP notes 的工具 "search", 参数 {"q":")" + cat.substr(0, 1963 * 3) + "…(已略去 1039 字符)…" +
             cat.substr(0, 1998 * 3) + R"("})"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name + " " + c.args.substr(0, 60));
        Capture cap;
        {
            // Three refusals in a row would have the breaker give its own reason.
            std::lock_guard lk(exec->breaker_lock);
            exec->breaker = {};
        }
        auto r = kavo_testing::run_on(io, exec->dispatch(c.name, c.args));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().top(), "审批未通过: " + c.reason) << "the reason stays the judge's";
        io.restart();
        io.run();

        // The card: the reason as before, then the command in a plain-text element of its
        // own, so that markdown in an argument does nothing, then the buttons.
        auto cards = feishu.messages();
        ASSERT_EQ(cards.size(), i + 1);
        EXPECT_EQ(cards[i].msg_type, "interactive");
        auto content = kavo_core::json::parse(cards[i].content);
        ASSERT_TRUE(content);
        const auto& elements = (*content)["elements"];
        ASSERT_EQ(elements.size(), 3u);
        EXPECT_EQ(elements[0]["text"]["content"], c.reason);
        EXPECT_EQ(elements[0]["text"]["tag"], "lark_md");
        EXPECT_EQ(elements[1], (kavo_core::json::Json{{"tag", "div"}, {"text", {{"content", c.shown}, {"tag", "plain_text"}}}}));
        EXPECT_EQ(elements[2]["tag"], "action");
        // The push line that a text approver reads: the same two, in fields of their own.
        auto logged = cap.find("审批推送(终端通道)");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(*logged[0].field("reason"), c.reason);
        EXPECT_EQ(*logged[0].field("command"), c.shown);
        EXPECT_TRUE(kavo_core::log::format(logged[0]).ends_with(" command=" + c.shown)) << "written as the card shows it";
        // Neither holds any of them raw.
        for (const std::string& shown : {elements[1]["text"]["content"].get<std::string>(), *logged[0].field("command")}) {
            for (const char* raw : {"\u202e", "\u202c", "\u2028", "\u2029", "\u0085", "\u200b", "\u200c", "\u200d",
                                    "\u200e", "\u200f", "\u061c", "\ufeff", "\u2066", "\u2069", "\u202a",
                                    "\u202b", "\u202d", "\u2060", "\u00ad", "\U000E0041", "\n", "\u034f",
                                    "\u115f", "\u3164", "\u180b", "\u17b4", "\u2065", "\ufff0", "\U000E0080",
                                    "\ue000", "\ufdd0", "\uffff", "\U000E0100", "\ufe0e", "\u20dd", "\u05d0",
                                    "\u0645", "\u0661", "\u0628"})
                EXPECT_EQ(shown.find(raw), std::string::npos) << shown;
        }
    }
    // The audit lines keep their fields as they were: the refusal and the proposal's text.
    auto audit = kavo_core::fs::read_text(dir / "audit.log");
    ASSERT_TRUE(audit);
    EXPECT_EQ(std::count(audit->begin(), audit->end(), '\n'), static_cast<std::ptrdiff_t>(cases.size()));
    EXPECT_EQ(audit->find("将执行"), std::string::npos);
}

TEST(DrainBus, LogsEveryQueuedEventAndEndsWhenTheLastHandleIsGone) {
    Capture cap;
    asio::io_context io;
    auto [bus, rx] = EventBus::create();
    (void)bus.emit(Event::InMsg{"http", "api", "早到的"});
    (void)bus.emit(Event::Alert{"critical", "🚨欠费报警: x"});
    bool ended = false;
    asio::co_spawn(io, kavo::drain_bus(std::move(rx)), [&](std::exception_ptr) { ended = true; });
    EventBus copy = bus;
    bus = EventBus::create().first;  // drop the first handle; the copy keeps the queue open
    (void)copy.emit(Event::ApprovalResult{"APPR-1", "ou_a", "feishu_card", true});
    (void)copy.emit(Event::InMsg{"feishu", "ou_a", "晚到的\n两行"});
    io.run_for(100ms);
    EXPECT_FALSE(ended);
    { EventBus gone = std::move(copy); }
    io.restart();
    io.run();
    EXPECT_TRUE(ended);

    auto in = cap.find("事件总线收到 InMsg");
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(*in[0].field("channel"), "http");
    EXPECT_EQ(*in[0].field("actor"), "api");
    EXPECT_EQ(*in[0].field("text"), "早到的");
    EXPECT_EQ(*in[1].field("text"), "晚到的\n两行");
    auto other = cap.find("事件(阶段1无订阅者)");
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(other[0].level, kavo_core::log::Level::debug);
    EXPECT_EQ(*other[0].field("other"), "Alert { level: \"critical\", msg: \"🚨欠费报警: x\" }");
    EXPECT_EQ(*other[1].field("other"),
              "ApprovalResult { request_id: \"APPR-1\", who: \"ou_a\", channel: \"feishu_card\", approved: true }");
}

}  // namespace

namespace {

using kavo_testing::FakeBrain;

TEST(RunAutoloop, FirstPassAtOnceThenOnePassPerPeriodAfterTheLastEnded) {
    kavo_testing::Layers layers;  // works in its folder: the loop names "data/audit.log"
    layers.open();
    layers.brain->otherwise(FakeBrain::Op::chat_econ, FakeBrain::answer("念叨"));
    std::vector<std::string> sent;
    kavo::Notify notify = [&](std::string t) { sent.push_back(std::move(t)); };

    {
        asio::io_context io;
        asio::co_spawn(io, kavo::run_autoloop(layers.brain, layers.memory, layers.care, notify, {}, 1h), asio::detached);
        io.run_for(300ms);
    }
    ASSERT_EQ(sent.size(), 2u) << "one pass: the conduct and the daily report";
    EXPECT_EQ(sent[0].rfind("📊", 0), 0u);
    EXPECT_EQ(sent[1].rfind("📋", 0), 0u);
    EXPECT_EQ(layers.brain->count(FakeBrain::Op::chat_econ), 1u) << "the feedback of the first pass";
    EXPECT_TRUE(std::filesystem::exists(layers.dir / "data/autoloop.json"));

    // With something to talk about and a short period, the passes that follow spend the day's
    // budget of three remarks and no more.
    ASSERT_TRUE(layers.memory->add_card("work", "high", {"例会"}, "周三例会", "test"));
    sent.clear();
    {
        asio::io_context io;
        auto state = kavo_channel::autoloop::load_state("data/audit.log");
        asio::co_spawn(io, kavo::run_autoloop(layers.brain, layers.memory, layers.care, notify, state, 20ms),
                       asio::detached);
        io.run_for(1500ms);
    }
    EXPECT_EQ(sent, std::vector<std::string>(3, "念叨"));
    EXPECT_EQ(kavo_channel::autoloop::load_state("data/audit.log").chat_used, 3u);
}

}  // namespace
