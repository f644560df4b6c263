/*
 * Tests the execution layer without running commands: judge's order over rules, level, breaker and
 * approved set; after_approval's bookkeeping; the approval round trip from ask_approval through
 * the callback to confirm_id, with expiry, dropped senders, ids sharing a millisecond and a clock
 * before 1970; create's starting state and continuation of an audit chain on disk; and the
 * approval texts, laid out by the fribidi program so that what the owner reads is what runs.
 * Approval tests run the layer's coroutines on two io threads while the test thread answers.
 */
#include "kavo_exec/exec.hpp"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace kavo_exec {
namespace {

namespace asio = boost::asio;
using kavo_testing::TempDir;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Judgement

struct JudgeCase {
    std::string name, level;
    // The breaker state set on the fresh layer before judging, written as {consecutive, total}.
    Breaker breaker;
    // Names placed in the approved set before judging.
    std::vector<std::string> approved;
    Verdict expect;
};

// Each case gets its own layer, so breaker and approved set never carry over between cases;
// afterwards the consecutive count and the approved set's size are compared with what was set,
// showing judge changes neither.
void check_judgements(const PermRules& rules, const std::vector<JudgeCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "/" + c.level + " breaker " + std::to_string(c.breaker.consecutive_denials) + "," +
                     std::to_string(c.breaker.total_denials));
        Exec e(Registry{}, rules, Audit{}, {});
        e.breaker = c.breaker;
        e.approved.insert(c.approved.begin(), c.approved.end());
        EXPECT_EQ(e.judge(c.name, c.level), c.expect);
        // Judging changes nothing.
        EXPECT_EQ(e.breaker.consecutive_denials, c.breaker.consecutive_denials);
        EXPECT_EQ(e.approved.size(), c.approved.size());
    }
}

// With no rules, read allows, write asks, action asks with the 60-second wording, and any other
// level, compared case-sensitively so Read and the empty level too, is denied. The breaker asks at
// 3 consecutive or 20 total denials while {2, 19} still allows, and an approved name does not lift
// the ask of a write command.
TEST(Judge, WithoutRulesTheLevelDecides) {
    const Verdict allow{Verdict::Allow, {}};
    check_judgements(PermRules{}, {
        {"df", "read", {}, {}, allow},
        {"cp", "write", {}, {}, {Verdict::Ask, "写类需确认: cp"}},
        {"reboot", "action", {}, {}, {Verdict::Ask, "动作类需二次确认(60秒超时): reboot"}},
        {"df", "Read", {}, {}, {Verdict::Deny, "未知级别 Read, 安全默认拒绝"}},
        {"df", "", {}, {}, {Verdict::Deny, "未知级别 , 安全默认拒绝"}},
        {"df", "read", {3, 3}, {}, {Verdict::Ask, "熔断回退人工: df"}},
        {"df", "read", {2, 19}, {}, allow},
        {"df", "read", {0, 20}, {}, {Verdict::Ask, "熔断回退人工: df"}},
        {"cp", "write", {}, {"cp"}, {Verdict::Ask, "写类需确认: cp"}},
    });
}

// Deny rules come first, beating the breaker and the approved set; exec(git:*) catches git, gitk
// and gitweb, and exec(rm)* catches rmdir. An allow rule allows at any level, even an unknown one,
// but not past the breaker. An ask rule beats an allow rule for the same name and is lifted by an
// earlier approval of that exact name only at level read.
TEST(Judge, RulesBreakerAndApprovedSetInOrder) {
    PermRules rules;
    rules.deny = {"exec(git:*)", "exec(rm)*"};
    rules.ask = {"exec(backup:*)", "exec(both:*)"};
    rules.allow = {"exec(git:*)", "exec(tool:*)", "exec(both:*)"};
    const Verdict allow{Verdict::Allow, {}};
    check_judgements(rules, {
        {"git", "read", {}, {}, {Verdict::Deny, "命中黑名单: git"}},
        {"gitk", "read", {}, {}, {Verdict::Deny, "命中黑名单: gitk"}},
        {"gitweb", "read", {}, {}, {Verdict::Deny, "命中黑名单: gitweb"}},
        {"rmdir", "read", {}, {}, {Verdict::Deny, "命中黑名单: rmdir"}},
        {"git", "read", {5, 30}, {"git"}, {Verdict::Deny, "命中黑名单: git"}},  // deny before the breaker
        {"tool", "weird", {}, {}, allow},                                   // allow, whatever the level
        {"tool", "action", {}, {}, allow},
        {"tool", "read", {3, 3}, {}, {Verdict::Ask, "熔断回退人工: tool"}},
        {"both", "read", {}, {}, {Verdict::Ask, "命中强制审批: both"}},
        {"backup", "read", {}, {}, {Verdict::Ask, "命中强制审批: backup"}},
        {"backup", "read", {}, {"backup"}, allow},  // approved once: a read command runs
        {"backup", "write", {}, {"backup"}, {Verdict::Ask, "命中强制审批: backup"}},
        {"backup", "read", {3, 3}, {"backup"}, {Verdict::Ask, "熔断回退人工: backup"}},
        {"backupx", "read", {}, {"backup"}, {Verdict::Ask, "命中强制审批: backupx"}},  // names match exactly
    });
    // The single allow pattern )* lets every name through at any level.
    PermRules everything;
    everything.allow = {")*"};
    check_judgements(everything, {{"anything", "weird", {}, {}, allow}, {"x", "action", {}, {}, allow}});
}

// Three denials trip the breaker; one approval resets the consecutive count to 0, keeps the total
// at 3 and records cp. The 17 denial-approval pairs below then raise the total from 3 to 20.
TEST(Judge, AfterApprovalFeedsBreakerAndApprovedSet) {
    Exec e(Registry{}, PermRules{}, Audit{}, {});
    for (int i = 0; i < 3; ++i) e.after_approval("cp", false);
    EXPECT_EQ(e.breaker.consecutive_denials, 3u);
    EXPECT_EQ(e.judge("df", "read"), (Verdict{Verdict::Ask, "熔断回退人工: df"}));
    e.after_approval("cp", true);
    EXPECT_EQ(e.breaker.consecutive_denials, 0u);
    EXPECT_EQ(e.breaker.total_denials, 3u);
    EXPECT_TRUE(e.approved.contains("cp"));
    EXPECT_EQ(e.judge("df", "read"), (Verdict{Verdict::Allow, {}}));
    // Twenty denials since start keep every command asking, approvals or not.
    for (int i = 0; i < 17; ++i) {
        e.after_approval("cp", false);
        e.after_approval("cp", true);
    }
    EXPECT_EQ(e.breaker.total_denials, 20u);
    EXPECT_EQ(e.judge("df", "read"), (Verdict{Verdict::Ask, "熔断回退人工: df"}));
}

// ---------------------------------------------------------------------------------------
// Approvals

// Records approval notices and lets the test wait for them.
class Notices {
public:
    // The callback captures this, so the Notices must outlive every layer that holds it. It
    // appends under the lock and wakes waiters only after releasing it.
    ApprovalCallback callback() {
        return [this](Approval a) {
            {
                std::lock_guard lk(mu_);
                list_.push_back(std::move(a));
            }
            cv_.notify_all();
        };
    }
    // The n-th notice (1-based), waiting up to five seconds for it.
    Approval wait_for(std::size_t n) {
        std::unique_lock lk(mu_);
        // Throws rather than failing an expectation, so a missing notice stops the test before
        // list_ is indexed past its end.
        if (!cv_.wait_for(lk, 5s, [&] { return list_.size() >= n; })) throw std::runtime_error("no notice");
        return list_[n - 1];
    }
    // Returns a copy taken under the lock, so callers never read the list while the callback
    // appends.
    std::vector<Approval> all() {
        std::lock_guard lk(mu_);
        return list_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Approval> list_;
};

class Approvals : public ::testing::Test {
protected:
    // Short waits, 200 ms for action and 400 ms for other levels, keep expiry tests fast. Two
    // threads run io so the layer's coroutines advance while the test thread blocks on futures and
    // answers; the work guard keeps run from returning while idle.
    Approvals() {
        exec->waits = {200ms, 400ms};
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    // Releasing the work guard lets both io.run calls return once pending work is done, so the
    // joins end.
    ~Approvals() override {
        work.reset();
        for (auto& t : threads) t.join();
    }

    // Runs ask_approval on io and hands its result or exception to a future. The default 10 s wait
    // outlasts every test, so such a request ends only by an answer or a dropped sender.
    std::future<Result<bool>> ask(std::string reason, std::chrono::milliseconds wait = 10s) {
        auto p = std::make_shared<std::promise<Result<bool>>>();
        auto f = p->get_future();
        asio::co_spawn(io, exec->ask_approval(std::move(reason), wait), [p](std::exception_ptr e, Result<bool> r) {
            if (e) p->set_exception(e);
            else p->set_value(std::move(r));
        });
        return f;
    }
    // Waits up to five seconds; a request that never ends, or ends in an error, throws, otherwise
    // its approval flag is returned.
    static bool get(std::future<Result<bool>>& f) {
        if (f.wait_for(5s) != std::future_status::ready) throw std::runtime_error("approval never ended");
        auto r = f.get();
        if (!r) throw std::runtime_error(r.error().chain());
        return *r;
    }
    std::size_t in_flight() {
        std::lock_guard lk(exec->pending_lock);
        return exec->pending.size();
    }

    // Declared before exec because exec's callback points into it, and io before the work guard
    // and threads that use it.
    Notices notices;
    std::shared_ptr<Exec> exec = std::make_shared<Exec>(Registry{}, PermRules{}, Audit{}, notices.callback());
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
};

TEST_F(Approvals, ApprovedAndRefused) {
    // A fixed clock makes the id predictable: 1700000000123 ms after the epoch gives
    // APPR-1700000000123.
    exec->wall_clock = [] { return std::chrono::system_clock::time_point(1700000000123ms); };
    auto f = ask("写类需确认: cp");
    const Approval n = notices.wait_for(1);
    EXPECT_EQ(n.id, "APPR-1700000000123");
    EXPECT_EQ(n.reason, "写类需确认: cp");
    EXPECT_EQ(n.kind, "new");
    ASSERT_TRUE(exec->confirm_id(n.id, true));
    EXPECT_TRUE(get(f));
    EXPECT_EQ(in_flight(), 0u);

    auto g = ask("r");
    const Approval m = notices.wait_for(2);
    ASSERT_TRUE(exec->confirm_id(m.id, false));
    EXPECT_FALSE(get(g));
    // Each request takes one answer.
    EXPECT_EQ(exec->confirm_id(m.id, true).error().chain(), "审批单 " + m.id + " 不存在或已结束");
    // Only the two new notices: answered requests send no timeout notice.
    EXPECT_EQ(notices.all().size(), 2u);
}

TEST_F(Approvals, ExpiryRefusesAndSendsExactlyOneTimeoutNotice) {
    // The action wait is the fixture's 200 ms, so the unanswered request expires.
    auto f = ask("动作类需二次确认(60秒超时): reboot", exec->approval_wait("action"));
    const Approval n = notices.wait_for(1);
    EXPECT_FALSE(get(f));
    // Gives a second timeout notice time to arrive, if one were sent.
    std::this_thread::sleep_for(100ms);
    const auto all = notices.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].id, n.id);
    EXPECT_EQ(all[1].reason, "审批超时自动取消");
    EXPECT_EQ(all[1].kind, "timeout");
    EXPECT_EQ(in_flight(), 0u);
    // Expiry removed the entry, so a late answer is refused.
    EXPECT_EQ(exec->confirm_id(n.id, true).error().chain(), "审批单 " + n.id + " 不存在或已结束");
}

TEST_F(Approvals, WaitsFollowTheLevel) {
    EXPECT_EQ(exec->approval_wait("action"), 200ms);
    EXPECT_EQ(exec->approval_wait("write"), 400ms);
    EXPECT_EQ(exec->approval_wait("read"), 400ms);
    EXPECT_EQ(ApprovalWaits{}.action, 60s);
    EXPECT_EQ(ApprovalWaits{}.other, 120s);
}

// With the sender taken out of pending, no answer can reach the request and it can only expire.
// Once it has, the restored sender's send returns false, so confirm_id reports the id as ended and
// still removes the entry.
TEST_F(Approvals, AnAnswerToAnEndedRequestIsNotReportedAsSuccess) {
    auto f = ask("r", 150ms);
    const Approval n = notices.wait_for(1);
    // Take the entry as an answer would, so it is still in hand when the time runs out.
    ApprovalSender held;
    {
        std::lock_guard lk(exec->pending_lock);
        held = std::move(exec->pending.at(n.id));
        exec->pending.erase(n.id);
    }
    EXPECT_FALSE(get(f));
    EXPECT_EQ(notices.wait_for(2).kind, "timeout");
    // Put it back: the request has ended, though its entry is still there.
    {
        std::lock_guard lk(exec->pending_lock);
        exec->pending.emplace(n.id, std::move(held));
    }
    EXPECT_EQ(exec->confirm_id(n.id, true).error().chain(), "审批单 " + n.id + " 不存在或已结束");
    EXPECT_EQ(in_flight(), 0u);
}

// Ids are trimmed before lookup, and an empty id means the single request in flight: with none it
// is refused, with one it answers that one, with two it is refused as ambiguous.
TEST_F(Approvals, IdsWithWhiteSpaceAndEmptyIds) {
    EXPECT_EQ(exec->confirm_id("", true).error().chain(), "当前没有在途审批单");
    EXPECT_EQ(exec->confirm_id(" \t", true).error().chain(), "当前没有在途审批单");

    auto f = ask("a");
    const Approval a = notices.wait_for(1);
    ASSERT_TRUE(exec->confirm_id("  " + a.id + "\n", true));
    EXPECT_TRUE(get(f));

    f = ask("b");
    notices.wait_for(2);
    ASSERT_TRUE(exec->confirm_id("\u3000", false));  // ideographic space only: the one request
    EXPECT_FALSE(get(f));

    f = ask("c");
    auto g = ask("d");
    const Approval n3 = notices.wait_for(3), n4 = notices.wait_for(4);
    // With two io threads the notices for c and d may arrive in either order, so they are told
    // apart by reason.
    const Approval& c = n3.reason == "c" ? n3 : n4;
    const Approval& d = n3.reason == "c" ? n4 : n3;
    EXPECT_EQ(exec->confirm_id("", true).error().chain(), "有 2 单在批, 请指明单号");
    EXPECT_EQ(exec->confirm_id(c.id + "x", true).error().chain(), "审批单 " + c.id + "x 不存在或已结束");
    ASSERT_TRUE(exec->confirm_id(d.id, true));
    ASSERT_TRUE(exec->confirm_id(c.id, false));
    EXPECT_FALSE(get(f));
    EXPECT_TRUE(get(g));
}

// With the clock stuck at 5000 ms, the second id would equal the first one still in flight, so it
// becomes APPR-5001. Once that entry is removed, its id is free again and the third request takes
// it while APPR-5000 still waits.
TEST_F(Approvals, RequestsInTheSameMillisecondGetTheirOwnIds) {
    exec->wall_clock = [] { return std::chrono::system_clock::time_point(5000ms); };
    auto f = ask("first");
    const Approval a = notices.wait_for(1);
    auto g = ask("second");
    const Approval b = notices.wait_for(2);
    EXPECT_EQ(a.id, "APPR-5000");
    EXPECT_EQ(b.id, "APPR-5001");
    EXPECT_EQ(in_flight(), 2u);
    ASSERT_TRUE(exec->confirm_id(b.id, true));
    EXPECT_TRUE(get(g));
    EXPECT_EQ(in_flight(), 1u);  // the second removed only its own entry
    // The freed id is taken again while the first still waits under its own.
    auto h = ask("third");
    EXPECT_EQ(notices.wait_for(3).id, "APPR-5001");
    ASSERT_TRUE(exec->confirm_id(a.id, false));
    EXPECT_FALSE(get(f));
    ASSERT_TRUE(exec->confirm_id("APPR-5001", true));
    EXPECT_TRUE(get(h));
    EXPECT_EQ(notices.all().size(), 3u);  // no timeout notices
}

// Erasing the entry destroys its ApprovalSender, which ends the request as refused. Unlike expiry,
// no timeout notice follows, as the count after 50 ms shows.
TEST_F(Approvals, ADroppedSenderCountsAsRefusalWithoutNotice) {
    auto f = ask("r");
    const Approval n = notices.wait_for(1);
    {
        std::lock_guard lk(exec->pending_lock);
        exec->pending.erase(n.id);
    }
    EXPECT_FALSE(get(f));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(notices.all().size(), 1u);
}

TEST_F(Approvals, AClockBefore1970IsAnErrorWithoutNotice) {
    // -1 ms is one millisecond before the epoch, so no id can be formed and ask_approval fails
    // before anything is registered or announced.
    exec->wall_clock = [] { return std::chrono::system_clock::time_point(-1ms); };
    auto f = ask("r");
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "系统时钟早于 1970-01-01");
    EXPECT_TRUE(notices.all().empty());
    EXPECT_EQ(in_flight(), 0u);
}

TEST_F(Approvals, AnswerFromInsideTheCallbackIsTaken) {
    // The callback runs with no lock held, so it may answer at once.
    std::shared_ptr<Exec> answering;
    answering = std::make_shared<Exec>(Registry{}, PermRules{}, Audit{},
                                       [&answering](Approval a) { EXPECT_TRUE(answering->confirm_id(a.id, true)); });
    auto p = std::make_shared<std::promise<Result<bool>>>();
    auto f = p->get_future();
    asio::co_spawn(io, answering->ask_approval("r", 5s), [p](std::exception_ptr, Result<bool> r) { p->set_value(r); });
    EXPECT_TRUE(get(f));
}

// ---------------------------------------------------------------------------------------
// Construction and audit

TEST(ExecCreate, StartsEmptyAndContinuesTheChainOnDisk) {
    TempDir dir;
    const auto log = (dir / "audit.log").string();
    // The file does not exist yet: the chain starts at its genesis head, and creation writes
    // nothing.
    auto fresh = Exec::create(Registry{}, PermRules{}, log, {});
    EXPECT_EQ(fresh->audit_log.last, "GENESIS");
    EXPECT_EQ(fresh->audit_log.path, log);
    EXPECT_TRUE(fresh->pending.empty());
    EXPECT_TRUE(fresh->approved.empty());
    EXPECT_EQ(fresh->breaker.consecutive_denials, 0u);
    EXPECT_EQ(fresh->breaker.total_denials, 0u);
    EXPECT_EQ(fresh->mcp, nullptr);
    // try_lock succeeding shows nobody holds the MCP lock at start.
    EXPECT_TRUE(fresh->mcp_lock.try_lock().owns());
    EXPECT_FALSE(std::filesystem::exists(log));

    // A start 1500 ms in the past makes the recorded duration at least 1500 ms; the 60000 ms bound
    // only rules out absurd values.
    fresh->audit("df", "{}", "ok: 1", std::chrono::steady_clock::now() - 1500ms);
    // Creating a second layer on the same file reads the chain back, so its head equals the head
    // after the append.
    auto again = Exec::create(Registry{}, PermRules{}, log, {});
    EXPECT_EQ(again->audit_log.last, fresh->audit_log.last);
    // The log holds exactly one record, so parsing the whole file yields it.
    const auto line = nlohmann::json::parse(dir.read("audit.log"));
    EXPECT_EQ(line["actor"], "executor");
    EXPECT_EQ(line["cmd"], "df");
    EXPECT_EQ(line["result"], "ok: 1");
    EXPECT_GE(line["ms"].get<std::uint64_t>(), 1500u);
    EXPECT_LT(line["ms"].get<std::uint64_t>(), 60000u);
}

TEST(ExecAudit, AFailedAppendIsLoggedAndSwallowed) {
    TempDir dir;
    // The parent directory does not exist, so every append fails.
    auto e = Exec::create(Registry{}, PermRules{}, (dir / "missing" / "audit.log").string(), {});
    kavo_core::log::Capture cap;
    e->audit("df", "{}", "ok: 1", std::chrono::steady_clock::now());
    const auto recs = cap.find("审计写入失败(红线③)");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, kavo_core::log::Level::error);
    ASSERT_NE(recs[0].field("error"), nullptr);
    EXPECT_EQ(*recs[0].field("error"), "No such file or directory (os error 2)");
    // The failed append leaves the chain head where it was.
    EXPECT_EQ(e->audit_log.last, "GENESIS");
}

// ---------------------------------------------------------------------------------------
// What the owner reads to approve a run

// Each text laid out by the Unicode bidirectional algorithm in a left-to-right line, as the
// `fribidi` program draws it (the order in which a bidirectional display shows its
// characters), or nothing when the program is not installed.
std::optional<std::vector<std::string>> drawn_left_to_right(const std::vector<std::string>& texts) {
    // command -v exits non-zero when fribidi is not on the path; the caller then skips.
    if (std::system("command -v fribidi >/dev/null 2>&1") != 0) return std::nullopt;
    TempDir dir;
    std::string lines;
    for (const auto& t : texts) {
        EXPECT_EQ(t.find('\n'), std::string::npos) << "one line each: " << t;
        lines += t + '\n';
    }
    const auto in = dir.write("in.txt", lines);
    // The base direction is fixed to left to right, and each input line yields one output line.
    const std::string cmd = "fribidi --ltr --nopad --nobreak '" + in.string() + "' >'" + (dir / "out.txt").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::string> drawn;
    const std::string out = dir.read("out.txt");
    // Splits on newlines; text after the last newline is dropped, and the size check below catches
    // a short output.
    for (std::size_t from = 0; from < out.size();) {
        const std::size_t end = out.find('\n', from);
        if (end == std::string::npos) break;
        drawn.push_back(out.substr(from, end - from));
        from = end + 1;
    }
    EXPECT_EQ(drawn.size(), texts.size());
    return drawn;
}

TEST(ShownText, ARightToLeftArgumentReadsWhereItRuns) {
    struct Case {
        std::string executable;
        std::vector<std::string> argv;
    };
    // Pairs in reverse order, which read alike when the bidirectional algorithm may move the
    // arguments: ["\u05d0","10"] and ["10","\u05d0"] both read ["10","\u05d0"].
    const std::vector<Case> cases = {
        {"/bin/echo", {"\u05d0", "10"}},
        {"/bin/echo", {"10", "\u05d0"}},
        {"/bin/ls", {"/tmp/\u05d0", "0"}},
        {"/bin/ls", {"0", "/tmp/\u05d0"}},
        {"/bin/cat", {"\u0645\u0644\u0641", "1", "2"}},
        {"/bin/cat", {"2", "1", "\u0645\u0644\u0641"}},
        // Words with blanks, paths with digits beside the letters, inside one argument too.
        {"/bin/echo", {"\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd", "x y", "\u0645\u0644\u0641 \u062c\u062f\u064a\u062f 2"}},
        {"/bin/echo", {"\u0645\u0644\u0641 \u062c\u062f\u064a\u062f 2", "x y", "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd"}},
        {"/bin/rm", {"/tmp/\u05d0/0"}},
        {"/bin/rm", {"/tmp/0/\u05d0"}},
        {"/bin/rm", {"/srv/\u05d1\u05d9\u05ea/3/\u05e9\u05dd.txt", "-r"}},
        // Arabic-Indic digits turn the quotation marks and commas between them right to left.
        {"/bin/echo", {"\u0661", "\u0662"}},
        {"/bin/echo", {"\u0662", "\u0661"}},
        // Arguments the JSON list escapes, and a text that only looks like an escape.
        {"/bin/echo", {"\"\u05d0\"", "a\\b", "\u05d0\n1", "\\u05d0"}},
        {"/bin/echo", {"\u05d0"}},
        // The program itself, as configured.
        {"/opt/\u05db\u05dc\u05d9/run", {"1"}},
    };
    std::vector<std::string> shown;
    for (const auto& c : cases) shown.push_back(shown_command(c.executable, c.argv));
    const auto drawn = drawn_left_to_right(shown);
    if (!drawn) GTEST_SKIP() << "fribidi is not installed (scripts/install-deps.sh installs it)";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(shown[i]);
        // Every character is drawn where it is written: nothing moves.
        EXPECT_EQ((*drawn)[i], shown[i]);
        // What is read is what runs: the program, then the list as JSON, in run order.
        // What is read is what runs: the program (its escapes read as JSON's), then the list
        // as JSON, in run order.
        const std::string& read = (*drawn)[i];
        const std::string_view words = "将执行: ";
        // The first " [" ends the program part and starts the JSON list.
        const std::size_t list = read.find(" [");
        ASSERT_TRUE(read.starts_with(words) && list != std::string::npos) << read;
        // The program part is wrapped in quotes and parsed as a JSON string, so its escapes read
        // as JSON's. Parsing without exceptions yields a discarded value on bad input, which then
        // fails the comparison instead of throwing.
        const auto program = nlohmann::json::parse('"' + read.substr(words.size(), list - words.size()) + '"', nullptr, false);
        EXPECT_EQ(program, nlohmann::json(c.executable)) << read;
        const auto parsed = nlohmann::json::parse(read.substr(list + 1), nullptr, false);
        EXPECT_EQ(parsed, nlohmann::json(c.argv)) << read;
        // Every earlier case with a different program or argument list must be drawn differently,
        // so the reversed pairs cannot read alike.
        for (std::size_t j = 0; j < i; ++j) {
            if (cases[j].executable != c.executable || cases[j].argv != c.argv) {
                EXPECT_NE((*drawn)[j], read) << "reads like " << shown[j];
            }
        }
    }
}

TEST(ShownText, AnMcpCallAndACutCommandReadInTheOrderWritten) {
    const std::string arabic = "\u0645\u0644\u0641";
    const std::string hebrew = "\u05d0";
    std::string many;
    // Each repetition is four characters, so many is 6000 characters, past kShownCommandMax's
    // 4000, and the commands below must be cut.
    for (int i = 0; i < 1500; ++i) many += hebrew + "/" + std::to_string(i % 10) + " ";
    const std::vector<std::string> shown = {
        shown_mcp_call("notes", "\u0628\u062d\u062b", nlohmann::json{{"a", hebrew}, {"b", "10"}}.dump()),
        shown_mcp_call("notes", "\u0628\u062d\u062b", nlohmann::json{{"a", "10"}, {"b", hebrew}}.dump()),
        shown_mcp_call("notes", "search", nlohmann::json{{arabic, {1, 2}}, {"p", "/tmp/" + hebrew + "/0"}}.dump()),
        // Past the bound only both ends are shown, right-to-left letters at the cut and around it.
        shown_command("/bin/echo", {many, arabic + " 1", many}),
        shown_command("/bin/echo", {"x", many + arabic}),
    };
    const auto drawn = drawn_left_to_right(shown);
    if (!drawn) GTEST_SKIP() << "fribidi is not installed (scripts/install-deps.sh installs it)";
    for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ((*drawn)[i], shown[i]);
    // The two calls differ only in which key holds the Hebrew letter and which holds 10, and they
    // must still draw differently.
    EXPECT_NE((*drawn)[0], (*drawn)[1]);
    EXPECT_NE(shown[3].find("…(已略去 "), std::string::npos);
    EXPECT_NE(shown[4].find("…(已略去 "), std::string::npos);
    // What is read of the call is what is sent: the tool and the arguments, JSON again.
    const std::string& read = (*drawn)[2];
    // The tool follows the first marker and the arguments follow the second; the argument text,
    // parsed, must equal the object sent.
    const std::size_t tool = read.find(" 的工具 "), args = read.find(", 参数 ");
    ASSERT_NE(tool, std::string::npos);
    ASSERT_NE(args, std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(read.substr(args + std::string_view(", 参数 ").size())),
              (nlohmann::json{{arabic, {1, 2}}, {"p", "/tmp/" + hebrew + "/0"}}));
}

// Every character that a display draws as itself sits where it is written, whatever script
// it belongs to: each code point as an argument between others that a right-to-left one
// would pull into its run. The planes with characters assigned (0 to 3 and 14); the others
// hold only unassigned and private use code points.
TEST(ShownText, NoCharacterShownAsItselfMovesWhenDrawn) {
    std::vector<std::string> shown;
    std::vector<std::string> argv;
    // Walks planes 0 to 3 and plane 14, each code point followed by the argument 1, so any
    // right-to-left character has a digit beside it to pull into its run.
    for (char32_t c = 0; c <= 0xEFFFF; ++c) {
        // Jumps from the end of plane 3 straight to the start of plane 14.
        if (c == 0x40000) c = 0xE0000;
        // Surrogates are not scalar values and have no UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string arg;
        kavo_core::text::append_utf8(arg, c);
        argv.push_back(std::move(arg));
        argv.emplace_back("1");
        // 256 arguments give 128 code points per command, few enough that nothing is cut, as the
        // assertion checks; the last code point flushes a partial batch.
        if (argv.size() == 256 || c == 0xEFFFF) {
            shown.push_back(shown_command("/bin/echo", argv));
            ASSERT_EQ(shown.back().find("…(已略去 "), std::string::npos) << "every character shown";
            argv.clear();
        }
    }
    const auto drawn = drawn_left_to_right(shown);
    if (!drawn) GTEST_SKIP() << "fribidi is not installed (scripts/install-deps.sh installs it)";
    ASSERT_EQ(drawn->size(), shown.size());
    int moved = 0;
    // Reports at most five differing lines, so one broken rule does not flood the output.
    for (std::size_t i = 0; i < shown.size() && moved < 5; ++i)
        if ((*drawn)[i] != shown[i]) {
            ++moved;
            ADD_FAILURE() << "written: " << shown[i] << "\ndrawn:   " << (*drawn)[i];
        }
}

}  // namespace
}  // namespace kavo_exec
