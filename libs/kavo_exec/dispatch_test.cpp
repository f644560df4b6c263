#include "kavo_exec/dispatch_test.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavo_core/log.hpp"
#include "kavo_testing/pipe.hpp"

namespace kavo_exec {
namespace {

using namespace fixtures;

// ---------------------------------------------------------------------------------------
// Lookup, arguments and judgement

TEST_F(Dispatch, LookupArgumentsAndRefusals) {
    struct Case {
        std::string name, args, error, audit_cmd, audit_result;
    };
    const std::vector<Case> cases = {
        // Valid JSON too deep to take in is refused, never taken for "no arguments".
        {"df", nested_x(129), "参数嵌套过深", "df", "invalid:参数嵌套过深"},
        {"df", nested_x(100000), "参数嵌套过深", "df", "invalid:参数嵌套过深"},
        {"df", nested_x(128), "未注册参数: x", "df", "invalid:未注册参数: x"},
        // So is JSON of more values than the reader takes.
        {"df", many_x(kavo_core::json::kMaxValues - 1), "参数值超过 1048576 个", "df", "invalid:参数值超过 1048576 个"},
        {"df", many_x(kavo_core::json::kMaxValues - 2), "未注册参数: x", "df", "invalid:未注册参数: x"},
        {"need", std::string(500, '[') + std::string(500, ']'), "参数嵌套过深", "need", "invalid:参数嵌套过深"},
        {"need", std::string(500, '[') + std::string(499, ']'), "缺参数: n", "need", "invalid:缺参数: n"},
        {"nosuch", "{}", "未注册指令: nosuch", "nosuch", "unregistered"},
        {"ECHO ", "{}", "未注册指令: ECHO ", "ECHO ", "unregistered"},
        {"Need", "not json", "缺参数: n", "need", "invalid:缺参数: n"},
        {"need", "", "缺参数: n", "need", "invalid:缺参数: n"},
        {"need", R"({"n":"9"})", "值 9 越界 1..5", "need", "invalid:值 9 越界 1..5"},
        {"need", R"({"n":2,"x":1})", "未注册参数: x", "need", "invalid:未注册参数: x"},
        {"weird", "{}", "拒绝: 未知级别 Read, 安全默认拒绝", "weird", "deny:未知级别 Read, 安全默认拒绝"},
        {"forbidden", "{}", "拒绝: 命中黑名单: forbidden", "forbidden", "deny:命中黑名单: forbidden"},
    };
    rules.deny = {"exec(forbidden:*)"};
    exec = make(dir / "audit.log", rules);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        auto r = run(c.name, c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), c.error);
        const auto line = audit_lines().back();
        EXPECT_EQ(line["cmd"], c.audit_cmd);
        EXPECT_EQ(line["result"], c.audit_result);
        // The log keeps the first 80 characters of the arguments.
        EXPECT_EQ(line["params"], c.args.substr(0, 80));
    }
    // The registered name is what the log records, whatever the case of the proposal.
    auto r = run("DF", "whatever");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: disk");
    EXPECT_EQ(audit_lines().back()["cmd"], "df");
    EXPECT_TRUE(seen().empty());
}

TEST_F(Dispatch, ListGivesEveryRegisteredCommand) {
    const auto listed = exec->list();
    EXPECT_EQ(listed.size(), exec->registry.size());
    EXPECT_THAT(listed, ::testing::Contains(ListedCommand{"echo", "read", "回显一段文字"}));
    EXPECT_THAT(listed, ::testing::Contains(ListedCommand{"writer", "write", "写类"}));
    EXPECT_THAT(listed, ::testing::Contains(ListedCommand{"weird", "Read", "未知级别"}));
}

// ---------------------------------------------------------------------------------------
// Owner approval

TEST_F(Dispatch, ApprovedRefusedAndExpired) {
    owner = Owner::approve;
    auto r = run("writer");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: wrote");
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].reason, "写类需确认: writer");
    EXPECT_EQ(seen()[0].kind, "new");
    EXPECT_EQ(seen()[0].command, R"(将执行: /bin/echo ["wrote"])");
    EXPECT_TRUE(exec->approved.contains("writer"));

    {
        std::lock_guard lk(mu);
        owner = Owner::refuse;
    }
    r = run("writer");  // a write command asks every time
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "审批未通过: 写类需确认: writer");
    EXPECT_EQ(last_result(), "approval_denied");
    EXPECT_EQ(seen().size(), 2u);
    EXPECT_EQ(exec->breaker.consecutive_denials, 1u);

    // Left unanswered, an action waits the action time (the other would outlast the test).
    {
        std::lock_guard lk(mu);
        owner = Owner::ignore;
    }
    exec->waits = {80ms, 1h};
    r = run("act");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "审批未通过: 动作类需二次确认(60秒超时): act");
    EXPECT_EQ(last_result(), "approval_denied");
    EXPECT_GE(audit_lines().back()["ms"].get<std::uint64_t>(), 80u);  // the wait is counted
    auto all = seen();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].kind, "timeout");
    EXPECT_EQ(all[3].id, all[2].id);
    EXPECT_EQ(all[2].command, R"(将执行: /bin/echo ["acted"])");
    EXPECT_EQ(all[3].command, "");
    // And every other level waits the other time.
    exec->waits = {1h, 80ms};
    r = run("writer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "审批未通过: 写类需确认: writer");
    EXPECT_EQ(exec->breaker.consecutive_denials, 3u);
}

TEST_F(Dispatch, ThreeRefusalsTripTheBreakerUntilAnApproval) {
    owner = Owner::refuse;
    for (int i = 0; i < 3; ++i) {
        auto r = run("writer");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), "审批未通过: 写类需确认: writer");
    }
    // Now even a read command asks.
    auto r = run("echo", text_args("hi"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "审批未通过: 熔断回退人工: echo");
    EXPECT_EQ(seen().back().reason, "熔断回退人工: echo");
    {
        std::lock_guard lk(mu);
        owner = Owner::approve;
    }
    r = run("echo", text_args("hi"));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: hi");
    EXPECT_EQ(exec->breaker.consecutive_denials, 0u);
    EXPECT_EQ(exec->breaker.total_denials, 4u);
    // Back to the normal rules: a read command runs without asking.
    const auto asked = seen().size();
    r = run("df");
    ASSERT_TRUE(r);
    EXPECT_EQ(seen().size(), asked);
}

TEST_F(Dispatch, AReadCommandApprovedOnceRunsWithoutAsking) {
    rules.ask = {"exec(echo:*)"};
    exec = make(dir / "audit.log", rules);
    auto r = run("echo", text_args("first"));
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].reason, "命中强制审批: echo");
    r = run("Echo", text_args("second"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "ok: second");
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(Dispatch, AClockBefore1970EndsTheDispatchWithoutAuditOrBreaker) {
    exec->wall_clock = [] { return std::chrono::system_clock::time_point(-5ms); };
    auto f = start("writer", "{}");
    auto r = finish(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "系统时钟早于 1970-01-01");
    EXPECT_TRUE(audit_lines().empty());
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(exec->breaker.total_denials, 0u);
}

// ---------------------------------------------------------------------------------------
// Audit

TEST_F(Dispatch, AFailedAuditWriteChangesNoOutcome) {
    exec = make(dir / "no-such-folder" / "audit.log", {});
    kavo_core::log::Capture cap;
    auto f = start("echo", text_args("still runs"));
    auto r = finish(f);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: still runs");
    f = start("nosuch", "{}");
    r = finish(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "未注册指令: nosuch");
    EXPECT_EQ(cap.find("审计写入失败(红线③)").size(), 2u);
}

// A pipe put in the log's place while the daemon runs. The descriptor kept for the log no
// longer names the file at the path, and the pipe is never written to: a full pipe would hold
// the audit lock, and every dispatch behind it, for good. Each dispatch logs its failed line
// and answers as usual. The log put back takes the next line, linked to the last one it holds,
// and a start with a pipe at the path waits for nothing either.
TEST_F(Dispatch, APipeInPlaceOfTheAuditLogHoldsUpNoCommand) {
    const fs::path log = dir / "audit.log";
    ASSERT_TRUE(run("df"));
    fs::rename(log, dir / "audit.log.real");
    kavo_testing::NamedPipe pipe(log);
    pipe.hold_reader();  // someone reads it: a write would go in, until the pipe is full
    kavo_core::log::Capture cap;

    constexpr int kCommands = 400, kAtOnce = 10;
    std::chrono::steady_clock::duration longest{};
    for (int sent = 0; sent < kCommands; sent += kAtOnce) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::future<Result<std::string>>> answers;
        for (int i = 0; i < kAtOnce; ++i) answers.push_back(start("df", "{}"));
        for (auto& a : answers) {
            if (a.wait_until(t0 + 5s) != std::future_status::ready) {
                ADD_FAILURE() << "a command was not answered within 5 s";
                while (a.wait_for(20ms) != std::future_status::ready) pipe.unstick();
            }
            longest = std::max(longest, std::chrono::steady_clock::now() - t0);
            const auto r = a.get();
            ASSERT_TRUE(r) << r.error().chain();
            EXPECT_EQ(*r, "ok: disk");
        }
    }
    RecordProperty("longest_answer_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    EXPECT_EQ(pipe.taken(), "");
    const auto failed = cap.find("审计写入失败(红线③)");
    ASSERT_EQ(failed.size(), static_cast<std::size_t>(kCommands));
    ASSERT_NE(failed.back().field("error"), nullptr);
    EXPECT_EQ(*failed.back().field("error"), "不是普通文件: " + log.string());

    fs::remove(log);
    fs::rename(dir / "audit.log.real", log);
    ASSERT_TRUE(run("df"));
    EXPECT_EQ(audit_lines().size(), 2u);

    kavo_testing::NamedPipe other(dir / "other.log");
    const auto opened = kavo_testing::within(5s, [&] { other.unstick(); }, [&] { return Audit::open(other.path().string()); });
    EXPECT_EQ(opened.last, audit::kChainStart);
}

}  // namespace
}  // namespace kavo_exec
