/*
 * Tests the owner gates on a full stack of layers opened with a two-command configuration. The
 * care words run in sequence on shared care state, and every exec_gate form is checked. The audit
 * log shows the exact name and parameters dispatch received. An execution that waits for approval
 * is answered by a second message on the same io context. Gates::exec_gate drives the coroutine to
 * its end through Layers::run, so each case reads as a plain call.
 */
#include "kavo_channel/gates.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kavo_core/fs.hpp"
#include "kavo_core/json.hpp"
#include "kavo_testing/layers.hpp"

namespace {

namespace asio = boost::asio;
namespace mf = kavo_channel::memory_flow;
using namespace std::chrono_literals;
using Reply = std::optional<std::string>;
using kavo_soul::care::Item;

// Two commands: probe, at read level, echoes its out parameter; lamp, at write level, waits for
// approval before it runs.
constexpr std::string_view kCommands = R"(
[[command]]
name = "probe"
level = "read"
executable = "{child}"
argv = ["streams", "{out}", "", "0"]
params = { out = "str:0..300" }
description = "回显探针"

[[command]]
name = "lamp"
level = "write"
executable = "/bin/echo"
argv = ["on"]
description = "开灯"
)";

struct Gates : ::testing::Test {
    kavo_testing::Layers L;
    void SetUp() override { L.open(std::string(kCommands), "", EXEC_CHILD); }
    Reply exec_gate(std::string text) { return L.run(mf::exec_gate(L.exec, std::move(text))); }
};

TEST_F(Gates, CareGateWordsInTurn) {
    // Each step runs on the state the steps before it left.
    struct Step {
        std::string text;
        Reply want;
    };
    const std::string empty_list = "我心里还没有惦记的事。";
    const Step before[] = {
        {"对", std::nullopt},  // nothing to confirm: goes on
        {"取消", std::nullopt},
        {"惦记清单", empty_list},
        {" 你惦记着什么\n", empty_list},
    };
    for (const auto& s : before) EXPECT_EQ(mf::care_gate(*L.care, s.text), s.want) << s.text;

    // The ids come back in the order the items were given, and each care word acts on the newest
    // unconfirmed care, so the steps below walk back from ids[3] to ids[0].
    const auto ids = L.care->add_extracted({Item{"交电费", 1900000000, 0}, Item{"取快递", 1900003600, 0},
                                            Item{"开会", 1900007200, 0}, Item{"体检", 1900010800, 0}},
                                           "chat");
    ASSERT_EQ(ids.size(), 4u);
    const Step after[] = {
        {"对了", std::nullopt},  // not a gate word
        {"对吗", std::nullopt},
        {"  对 \t", "✅ 已记下 " + ids[3] + ", 到点会提醒您"},  // the newest first
        {"对。", "✅ 已记下 " + ids[2] + ", 到点会提醒您"},
        {"不对。", "已撤销 " + ids[1]},
        {"是的\u3000", "✅ 已记下 " + ids[0] + ", 到点会提醒您"},
        {"确认", std::nullopt},  // none left unconfirmed
        {"不对", std::nullopt},
    };
    for (const auto& s : after) EXPECT_EQ(mf::care_gate(*L.care, s.text), s.want) << s.text;
    EXPECT_EQ(mf::care_gate(*L.care, "惦记清单"), L.care->list_text());
    EXPECT_EQ(L.care->list_text(), ids[0] + " [在等] 交电费\n" + ids[1] + " [待确认] 取快递\n" + ids[2] +
                                       " [在等] 开会\n" + ids[3] + " [在等] 体检");

    // A care added later is the newest unconfirmed one, so 取消 cancels it rather than anything left
    // from before.
    const auto more = L.care->add_extracted({Item{"还书", 1900020000, 0}}, "chat");
    EXPECT_EQ(mf::care_gate(*L.care, "取消"), "已撤销 " + more.at(0));
}

TEST_F(Gates, ExecGateForms) {
    const std::string list = mf::command_list_reply(*L.exec);
    EXPECT_TRUE(list.starts_with("注册指令 2 条:\n"));
    EXPECT_NE(list.find("probe [read] 回显探针"), std::string::npos);
    EXPECT_NE(list.find("lamp [write] 开灯"), std::string::npos);
    // Two line feeds: one after the heading and one between the two command lines, none after the
    // last.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2);

    struct Case {
        std::string text;
        Reply want;
    } cases[] = {
        {"", std::nullopt},
        {"abcde", std::nullopt},  // five bytes
        {"   abcde   ", std::nullopt},
        {"对", std::nullopt},
        {"批", std::nullopt},
        {"执", std::nullopt},
        {"hello world", std::nullopt},
        {"批准", "⚠ 当前没有在途审批单"},  // six bytes: long enough
        {" 拒绝 ", "⚠ 当前没有在途审批单"},
        {"批准一下", "⚠ 审批单 一下 不存在或已结束"},
        {"拒绝  APPR-1 ", "⚠ 审批单 APPR-1 不存在或已结束"},
        {"批准指令清单", "⚠ 审批单 指令清单 不存在或已结束"},  // approvals are tested first
        {"执行", "⛔ 未注册指令: "},
        {"执行 nothere", "⛔ 未注册指令: nothere"},
        {"执行 probe {\"out\":\"嗨 你好\"}", "✅ ok: 嗨 你好"},
        {"  执行 PROBE {\"out\":\"1\"}  ", "✅ ok: 1"},
        {"指令清单", list},
        {" 能干什么 ", list},
        {"能干什么?", std::nullopt},
        {"指令清单吧", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_gate(c.text), c.want) << c.text;
}

// Each case is refused by dispatch (its reply starts with ⛔), yet the audit log still records the
// cmd and params it was given, so the split can be checked.
TEST_F(Gates, ExecuteTakesTheArgumentsAfterTheFirstBlankUnchanged) {
    struct Case {
        std::string text;
        std::string cmd, params;
    } cases[] = {
        {"执行 probe  x", "probe", " x"},
        {"执行 probe", "probe", "{}"},
        {"执行 probe {\"out\": 1} 尾巴", "probe", "{\"out\": 1} 尾巴"},
        // The name ends at the first blank and begins after the white space: it never holds a
        // blank nor begins with white space. Other white space stays in it.
        {"执行 rm -rf {}", "rm", "-rf {}"},
        {"执行\u3000 \t rm\u3000 -rf", "rm\u3000", "-rf"},
        {"执行 rm\t-rf", "rm\t-rf", "{}"},
    };
    for (const auto& c : cases) {
        auto r = exec_gate(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_TRUE(r->starts_with("⛔ ")) << *r;
        // The audit line shows what the dispatch was given.
        auto log = kavo_core::fs::read_text(L.dir / "data/audit.log");
        ASSERT_TRUE(log);
        // The log ends with a line feed, so the search for the previous one starts at size() - 2;
        // when there is none, the log holds one line and it starts at 0.
        const std::string last = log->substr(log->rfind('\n', log->size() - 2) == std::string::npos
                                                 ? 0
                                                 : log->rfind('\n', log->size() - 2) + 1);
        auto v = kavo_core::json::parse(last);
        ASSERT_TRUE(v) << last;
        EXPECT_EQ((*v)["cmd"], c.cmd);
        EXPECT_EQ((*v)["params"], c.params);
    }
}

// Answers the approval that `L` is asked for, once it has been announced.
asio::awaitable<Reply> answer_when_asked(kavo_testing::Layers* L, std::size_t nth, std::string answer) {
    // Polls every 2 ms for at most 5000 turns (about 10 seconds) until the nth approval request
    // exists, then puts its id in place of {id}.
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && L->approvals().size() < nth; ++i) {
        t.expires_after(2ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    if (answer.find("{id}") != std::string::npos && L->approvals().size() >= nth)
        answer.replace(answer.find("{id}"), 4, L->approvals()[nth - 1].id);
    co_return co_await mf::exec_gate(L->exec, answer);
}

asio::awaitable<void> store(asio::awaitable<Reply> aw, Reply* out) { *out = co_await std::move(aw); }

TEST_F(Gates, AnApprovalInFlightIsAnsweredByAnotherMessage) {
    struct Case {
        std::string answer;
        Reply answered;
        Reply waited;
    } cases[] = {
        {"批准", "✅ 已批准", "✅ ok: on"},
        {"拒绝 {id}", "✅ 已拒绝", "⛔ 审批未通过: 写类需确认: lamp"},
    };
    // Approval requests pile up across cases, so the second case waits for the second request.
    std::size_t nth = 0;
    for (const auto& c : cases) {
        ++nth;
        Reply waited, answered;
        asio::co_spawn(L.io, store(mf::exec_gate(L.exec, "执行 lamp"), &waited), asio::detached);
        asio::co_spawn(L.io, store(answer_when_asked(&L, nth, c.answer), &answered), asio::detached);
        // restart is needed because run returned once the previous case ran out of work; both
        // coroutines then run until each completes.
        L.io.restart();
        L.io.run();
        EXPECT_EQ(answered, c.answered) << c.answer;
        EXPECT_EQ(waited, c.waited) << c.answer;
    }
}

}  // namespace
