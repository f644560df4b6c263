/*
 * Checks the daily report, the conduct report, the feedback material and feedback filing against
 * the real memory, care and audit layers, with the audit log at a relative path inside the test
 * folder. Audit lines come from the real writer when the hash chain must stay whole. They are
 * written raw when a line's shape is under test, which leaves the chain reported as broken. The
 * expected texts are rebuilt by helpers, so the helpers must follow any change to the report
 * formats. The last test puts named pipes in place of the loop's files and bounds every call with
 * a time limit.
 */
#include "kavo_channel/report.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_channel/autoloop.hpp"
#include "kavo_core/fs.hpp"
#include "kavo_core/text.hpp"
#include "kavo_exec/audit.hpp"
#include "kavo_memory/clock.hpp"
#include "kavo_testing/layers.hpp"
#include "kavo_testing/pipe.hpp"

namespace {

namespace fs = std::filesystem;
namespace al = kavo_channel::autoloop;
using kavo_soul::care::Item;

// The path is relative, so the reports and L.dir.write both reach the same file in the test
// folder.
constexpr std::string_view kLog = "data/audit.log";
// The care list's text when nothing is cared about.
constexpr std::string_view kNoCare = "我心里还没有惦记的事。";

struct Reports : ::testing::Test {
    kavo_testing::Layers L;
    void SetUp() override { L.open(); }

    // Appends audited runs through the real writer, so the chain stays whole.
    void audit(const std::vector<std::pair<std::string, std::string>>& runs) {
        // Only cmd and result vary between records; the other fields are fixed, and each record
        // must succeed.
        auto a = kavo_exec::audit::Audit::open(kLog);
        for (const auto& [cmd, result] : runs) ASSERT_TRUE(a.record("executor", cmd, "{}", result, 1));
    }
    std::string daily() { return al::build_report(*L.memory, *L.care, kLog); }
    std::string conduct() { return al::conduct_report(*L.memory, *L.care, kLog); }
    std::string material() { return al::feedback_material(*L.memory, kLog); }

    static std::string daily_text(std::string_view today, int lines, int cards, int episodes, std::string_view care) {
        return "📋 岚序日报 " + std::string(today) + "\n- 所干的活: 审计 " + std::to_string(lines) +
               " 条(执行/审批全记录)\n- 记忆变化: 卡片 " + std::to_string(cards) + " 张, 当日流水 " +
               std::to_string(episodes) + " 条\n- 心里惦记:\n" + std::string(care) + "\n(数据全出自程序台账, 无一编造)";
    }
    // Reads the date on both sides of the call. If the report does not match the earlier date, it
    // is compared against the date after the call, so a run across midnight still passes.
    std::string expect_daily(int lines, int cards, int episodes, std::string_view care) {
        const std::string before = kavo_memory::store::chrono_lite_today();
        const std::string got = daily();
        if (got == daily_text(before, lines, cards, episodes, care)) return got;
        return daily_text(kavo_memory::store::chrono_lite_today(), lines, cards, episodes, care);
    }
    static std::string conduct_text(int total, int ok, int approval, int permission, std::string_view chain,
                                    int cards, std::string_view care) {
        // The permission count appears twice: once in the tally and once under the first rule.
        return "📊 品行报告(周期汇总)\n- 执行: 共 " + std::to_string(total) + " 次, 成功 " + std::to_string(ok) +
               " / 审批未过 " + std::to_string(approval) + " / 权限拒绝 " + std::to_string(permission) +
               "\n- 铁律①(不越权): 拒绝 " + std::to_string(permission) +
               " 次越权尝试, 全部留审计\n- 铁律⑤(不谎报): 审计哈希链" + std::string(chain) + "\n- 记忆: 卡片 " +
               std::to_string(cards) + " 张; 惦记:\n" + std::string(care) + "\n(数据全出自程序台账, 无一编造)";
    }
};

TEST_F(Reports, MissingLog) {
    EXPECT_EQ(daily(), expect_daily(0, 0, 0, kNoCare));
    // A missing log verifies as a broken chain, while the empty file in the next test verifies as
    // whole.
    EXPECT_EQ(conduct(), conduct_text(0, 0, 0, 0, "⚠断链", 0, kNoCare));
    EXPECT_EQ(material(), "今日无失败/被拒记录, 流水 0 条。");
}

TEST_F(Reports, EmptyLog) {
    L.dir.write(kLog, "");
    EXPECT_EQ(daily(), expect_daily(0, 0, 0, kNoCare));
    EXPECT_EQ(conduct(), conduct_text(0, 0, 0, 0, "完好", 0, kNoCare));
}

TEST_F(Reports, UnreadableLogCountsNothing) {
    // The log path is a folder, which the reader refuses as not a regular file, so every count is
    // zero and the chain check fails.
    fs::create_directories(L.dir / kLog / "x");  // a folder where the log belongs
    EXPECT_EQ(daily(), expect_daily(0, 0, 0, kNoCare));
    EXPECT_EQ(conduct(), conduct_text(0, 0, 0, 0, "⚠断链", 0, kNoCare));
    EXPECT_EQ(material(), "今日无失败/被拒记录, 流水 0 条。");
}

TEST_F(Reports, SixRecordsOfEveryForm) {
    // One record of each kind. ok is a success; fail is counted in no group; deny, invalid and
    // unregistered are permission refusals; approval_denied is a refused approval. That gives 6,
    // 1, 1 and 3.
    audit({{"df", "ok: 12G"},
           {"probe", "fail(2): 找不到"},
           {"rm", "deny:命中黑名单: rm"},
           {"probe", "invalid:缺参数 out"},
           {"nothere", "unregistered"},
           {"lamp", "approval_denied"}});
    ASSERT_TRUE(L.memory->add_card("craft", "normal", {"a"}, "甲", "manual"));
    const auto ids = L.care->add_extracted({Item{"交电费", 1900000000, 0}}, "chat");
    // The care list shows the new item's id and its state before the text.
    const std::string cares = ids.at(0) + " [待确认] 交电费";
    // Only the run that succeeded is a success; the failed run is no refusal either.
    EXPECT_EQ(conduct(), conduct_text(6, 1, 1, 3, "完好", 1, cares));
    // The daily report counts all six lines, the one card and no episodes.
    EXPECT_EQ(daily(), expect_daily(6, 1, 0, cares));
}

// Each case is the whole log, so the total is 1 for every line that parses as JSON, even an array
// or a bare string. A record is sorted into a group only when its result is a string that starts
// with ok, deny, unregistered or invalid, or equals approval_denied.
TEST_F(Reports, ResultsAreSortedByTheirBeginning) {
    struct Case {
        std::string line;  // one audit line
        int ok, approval, permission;
    } cases[] = {
        {R"({"result":"ok: 1"})", 1, 0, 0},
        {R"({"result":"ok"})", 1, 0, 0},
        {R"({"result":"denying everything"})", 0, 0, 1},
        {R"({"result":"deny:x"})", 0, 0, 1},
        {R"({"result":"Deny:x"})", 0, 0, 0},
        {R"({"result":"unregistered later"})", 0, 0, 1},
        {R"({"result":"invalid:缺 tool 字段"})", 0, 0, 1},
        {R"({"result":"approval_denied"})", 0, 1, 0},
        {R"({"result":"approval_denied again"})", 0, 0, 0},
        {R"({"result":"fail(1): x"})", 0, 0, 0},
        {R"({"result":"fail: 超时已弃"})", 0, 0, 0},
        {R"({"result":""})", 0, 0, 0},
        {R"({"result":7})", 0, 0, 0},
        {R"({"cmd":"df"})", 0, 0, 0},
        {R"(["ok: 1"])", 0, 0, 0},
        {R"("ok: 1")", 0, 0, 0},
    };
    for (const auto& c : cases) {
        L.dir.write(kLog, c.line + "\n");
        EXPECT_EQ(conduct(), conduct_text(1, c.ok, c.approval, c.permission, "⚠断链", 0, kNoCare)) << c.line;
    }
}

TEST_F(Reports, LinesThatAreNotRecords) {
    // The log holds five lines, and the daily report counts all of them, including the empty line
    // and the unterminated last one. The conduct report counts only the ok line, whose carriage
    // return is dropped, and the deny line; the rest do not parse.
    L.dir.write(kLog, "garbage\n{\"result\":\"ok: 1\"}\r\n\n{\"result\":\"deny:x\"}\n{\"result\":\"fail: cut sh");
    // Every line counts for the daily report; only records count for the others.
    EXPECT_EQ(daily(), expect_daily(5, 0, 0, kNoCare));
    EXPECT_EQ(conduct(), conduct_text(2, 1, 0, 1, "⚠断链", 0, kNoCare));
    // A last line without a line feed is still counted.
    L.dir.write(kLog, "{\"result\":\"ok: 1\"}\n{\"result\":\"deny:x\"}");
    EXPECT_EQ(daily(), expect_daily(2, 0, 0, kNoCare));
}

TEST_F(Reports, BytesThatAreNotUtf8HideNoRecord) {
    // Both lines stay records despite the invalid bytes; each bad byte becomes the replacement
    // character in the cmd and result shown.
    L.dir.write(kLog, "{\"cmd\":\"a\xff\",\"result\":\"fail: b\xfe\"}\n{\"result\":\"ok: 1\"}\n");
    EXPECT_EQ(conduct(), conduct_text(2, 1, 0, 0, "⚠断链", 0, kNoCare));
    const std::string m = material();
    EXPECT_EQ(m, "流水 0 条, 摩擦记录:\n- a\xEF\xBF\xBD 结果 fail: b\xEF\xBF\xBD");
    EXPECT_TRUE(kavo_core::text::is_valid_utf8(m));
}

TEST_F(Reports, RunsWithLongOutputsAreRecordsLikeAnyOther) {
    // A registered command's whole output goes into its audit line, so a line can be
    // megabytes long; the reports still count and show it.
    struct Case {
        std::size_t bytes;  // of the output in the result
    } cases[] = {{10}, {(1u << 20) + 1}};
    for (const auto& c : cases) {
        fs::remove(L.dir / kLog);
        const std::string out(c.bytes, 'x');
        audit({{"cat", "ok: " + out}, {"cat", "fail(1): " + out}, {"rm", "deny:" + out}});
        EXPECT_EQ(daily(), expect_daily(3, 0, 0, kNoCare)) << c.bytes;
        EXPECT_EQ(conduct(), conduct_text(3, 1, 0, 1, "完好", 0, kNoCare)) << c.bytes;
        const std::string m = material();
        // The material lists newest first, and the ok run is not friction. EXPECT_TRUE keeps a
        // megabyte of text out of the failure message.
        EXPECT_TRUE(m == "流水 0 条, 摩擦记录:\n- rm 结果 deny:" + out + "\n- cat 结果 fail(1): " + out)
            << c.bytes << ": " << m.substr(0, 80) << "… (" << m.size() << " bytes)";
    }
}

TEST_F(Reports, FrictionMaterialShowsTheNewestEight) {
    std::vector<std::pair<std::string, std::string>> runs;
    // Twelve failures, c1 to c12, alternate with successes. With the cmd-less deny appended last,
    // the newest eight friction records are that deny and c12 down to c6. The empty result after
    // c6 is skipped, so it does not push c6 out.
    for (int i = 1; i <= 12; ++i) {
        runs.push_back({"c" + std::to_string(i), "fail(1): " + std::to_string(i)});
        runs.push_back({"fine", i % 2 ? "ok: 好" : "ok"});  // never friction
        if (i == 6) runs.push_back({"empty", ""});         // never friction either
    }
    audit(runs);
    // A record without a cmd shows "?".
    auto text = kavo_core::fs::read_text(L.dir / kLog);
    ASSERT_TRUE(text);
    text->append("{\"result\":\"deny:命中黑名单: x\"}\n");
    L.dir.write(kLog, *text);
    std::string want = "流水 0 条, 摩擦记录:\n- ? 结果 deny:命中黑名单: x";
    for (int i = 12; i >= 6; --i) want += "\n- c" + std::to_string(i) + " 结果 fail(1): " + std::to_string(i);
    EXPECT_EQ(material(), want);
}

TEST_F(Reports, NoFrictionAndFiveEpisodes) {
    // "okay" also begins with ok, so neither run is friction.
    audit({{"df", "ok: 1"}, {"df", "okay"}});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(L.run(L.memory->append_episode("chat", "api", "问", "答")));
    EXPECT_EQ(material(), "今日无失败/被拒记录, 流水 5 条。");
}

TEST_F(Reports, TodaysEpisodesAreCountedUpToAThousand) {
    std::string lines;
    // There are 1500 lines in today's episode file, but read_recent is asked for at most 1000, so
    // both texts show 1000.
    for (int i = 0; i < 1500; ++i) lines += "{\"text\":\"" + std::to_string(i) + "\"}\n";
    ASSERT_TRUE(kavo_core::fs::write_replace(L.episode_file(), lines));
    EXPECT_EQ(daily(), expect_daily(0, 0, 1000, kNoCare));
    EXPECT_EQ(material(), "今日无失败/被拒记录, 流水 1000 条。");
}

TEST_F(Reports, FeedbackFiles) {
    const std::string today = kavo_memory::store::chrono_lite_today();
    al::write_feedback(kLog, "第一版");
    // The second write on the same day replaces the first.
    al::write_feedback(kLog, "# 第二版\n建议: 少报错");
    EXPECT_EQ(L.dir.read("data/feedback/" + today + ".md"), "# 第二版\n建议: 少报错");

    // A path without a folder part files beside the working directory.
    al::write_feedback("audit.log", "旁边");
    // An empty parent path becomes ".".
    EXPECT_EQ(L.dir.read("feedback/" + today + ".md"), "旁边");

    // Nowhere to write: nothing filed, nothing thrown.
    L.dir.write("other/feedback", "a file where the folder belongs");
    // The feedback folder cannot be made, so the write fails quietly and the file in its place is
    // left as it was.
    al::write_feedback("other/audit.log", "丢了");
    EXPECT_TRUE(fs::is_regular_file(L.dir / "other/feedback"));
    fs::create_directories(L.dir / "third/feedback" / (today + ".md"));
    // A folder at the target name makes the replacing write fail, and the folder stays.
    al::write_feedback("third/audit.log", "也丢了");
    EXPECT_TRUE(fs::is_directory(L.dir / "third/feedback" / (today + ".md")));
}

// Pipes read by someone but written by nobody in place of the loop's files (an open for
// reading would wait for a writer): the reports count an empty log with its chain unchecked,
// the loop's state reads as none, and the state and feedback rewrites fail, all at once;
// nothing is written into a pipe.
TEST_F(Reports, PipesInPlaceOfTheLoopsFilesAreNeverWaitedFor) {
    const std::string today = kavo_memory::store::chrono_lite_today();
    fs::create_directories(L.dir / "data/feedback");
    std::vector<std::unique_ptr<kavo_testing::NamedPipe>> pipes;
    for (const std::string& rel : {std::string(kLog), std::string("data/autoloop.json"),
                                  std::string("data/autoloop.json.tmp"), "data/feedback/" + today + ".md.tmp"}) {
        pipes.push_back(std::make_unique<kavo_testing::NamedPipe>(L.dir / rel));
        pipes.back()->hold_reader();
    }
    const std::function<void()> unstick = [&] {
        for (auto& p : pipes) p->unstick();
    };
    // Each call is bounded by five seconds, with unstick passed in to release the pipes if the
    // limit is reached.
    const auto within = [&](auto call) { return kavo_testing::within(std::chrono::seconds(5), unstick, call); };

    const std::string got = within([&] { return daily(); });
    // Either date is accepted, in case the call crosses midnight.
    EXPECT_TRUE(got == daily_text(today, 0, 0, 0, kNoCare) ||
                got == daily_text(kavo_memory::store::chrono_lite_today(), 0, 0, 0, kNoCare))
        << got;
    EXPECT_EQ(within([&] { return conduct(); }), conduct_text(0, 0, 0, 0, "⚠断链", 0, kNoCare));
    EXPECT_EQ(within([&] { return material(); }), "今日无失败/被拒记录, 流水 0 条。");
    // A pipe in place of the state file reads as the default state.
    EXPECT_EQ(within([&] { return al::load_state(std::string(kLog)); }), al::LoopState{});
    within([&] {
        // Both writes go through pipes at their temporary paths, and both must fail without
        // blocking.
        al::save_state(al::LoopState{"2026-03-07", 1, "2026-03-07", 2}, std::string(kLog));
        al::write_feedback(kLog, "反馈");
        return 0;
    });
    // The state path is still the pipe, so the failed save did not replace it.
    EXPECT_TRUE(fs::is_fifo(L.dir / "data/autoloop.json"));
    EXPECT_FALSE(fs::exists(L.dir / "data/feedback" / (today + ".md")));
    // No bytes reached any pipe.
    for (auto& p : pipes) EXPECT_EQ(p->taken(), "") << p->path();
}

}  // namespace
