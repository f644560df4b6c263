/*
 * Drives tick end to end through the Loop fixture. The fixture provides a temporary data folder,
 * one adjustable clock shared by the loop, the memory store and the care engine, a fake model that
 * answers every economical call, and a notify that records what reaches the owners. Each pass runs
 * one tick and then drains the io_context, so the feedback and remark tasks finish before the
 * assertions. Tests move the clock between passes to cross the four-hour silence, the seven-day
 * report gap and the UTC day boundary.
 */
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kavo_channel/autoloop.hpp"
#include "kavo_core/log.hpp"
#include "kavo_memory/memory.hpp"
#include "kavo_soul/care.hpp"
#include "kavo_testing/fake_brain.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

namespace al = kavo_channel::autoloop;
using al::LoopState;
using kavo_testing::FakeBrain;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2026-03-07 10:00:00 UTC.
const Clock::time_point kStart = Clock::time_point(std::chrono::seconds(1772877600));

// The loop's world on a temporary folder, with one clock for the loop, the memory and the
// care engine, and a model that answers every economical call.
class Loop : public ::testing::Test {
protected:
    kavo_testing::TempDir dir;
    // Tests move this between passes; each clock lambda captures this and reads it on every call.
    Clock::time_point now = kStart;
    std::shared_ptr<FakeBrain> brain = std::make_shared<FakeBrain>();
    std::shared_ptr<kavo_memory::Memory> memory;
    std::shared_ptr<kavo_soul::care::CareEngine> care;
    std::vector<std::string> sent;  // what reached the owners, in order
    // The care engine is wired to the same callback, so care reminders and reports land in one
    // ordered list.
    al::Notify notify = [this](std::string t) { sent.push_back(std::move(t)); };
    boost::asio::io_context io;
    LoopState state;
    std::string audit;

    void SetUp() override {
        auto store = kavo_memory::store::Store::open(dir / "data");
        ASSERT_TRUE(store);
        store->set_clock([this] { return now; });
        memory = std::make_shared<kavo_memory::Memory>(std::move(*store));
        care = std::make_shared<kavo_soul::care::CareEngine>(
            dir / "data/cares.toml", [this](std::string t) { notify(std::move(t)); },
            [this] { return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()); });
        // The default answer to every chat_econ call serves as both the filed feedback and each
        // remark.
        brain->otherwise(FakeBrain::Op::chat_econ, FakeBrain::answer("想起来念叨一句"));
        audit = (dir / "data/audit.log").string();
    }

    // One pass, then its background tasks to their end.
    void pass() {
        al::tick(brain, memory, care, audit, notify, state, io.get_executor(), [this] { return now; });
        // restart is needed because run leaves the context stopped once an earlier pass has
        // drained it.
        io.restart();
        io.run();
    }

    std::int64_t now_s() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    }
    std::string today() const { return kavo_memory::store::chrono_lite_date(now); }
    // Writes an episode stamped t into today's file; its text becomes the 阿砚说 line of the remark
    // material.
    void episode_at(Clock::time_point t) {
        const auto ms = kavo_memory::store::ms_at(t);
        dir.write("data/episodes/" + today() + ".jsonl",
                  kavo_memory::episode_line("evt-" + std::to_string(ms), ms, "http", "api", "在忙", "好"));
    }
    // Every chat_econ prompt is either a feedback or a remark, so remarks are the total minus the
    // prompts that start with FEEDBACK_PROMPT.
    std::size_t remarks() const { return brain->prompts(FakeBrain::Op::chat_econ).size() - feedbacks(); }
    std::size_t feedbacks() const {
        std::size_t n = 0;
        for (const auto& p : brain->prompts(FakeBrain::Op::chat_econ))
            if (p.starts_with(al::FEEDBACK_PROMPT)) ++n;
        return n;
    }
};

TEST_F(Loop, TheFirstPassSendsTheConductReportThenTheDailyReportAndFilesTheFeedback) {
    state = al::load_state(audit);  // no file yet
    // Default state has last_week 0 and an empty reported, so the conduct report comes first, then
    // the daily report, and only the feedback task calls the model.
    pass();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].rfind("📊 品行报告(周期汇总)", 0), 0u) << sent[0];
    EXPECT_EQ(sent[1].rfind("📋 岚序日报 ", 0), 0u) << sent[1];
    EXPECT_EQ(state, (LoopState{today(), 0, today(), now_s()}));
    EXPECT_EQ(al::load_state(audit), state);
    auto prompts = brain->prompts(FakeBrain::Op::chat_econ);
    ASSERT_EQ(prompts.size(), 1u) << "one feedback task and no remark";
    EXPECT_EQ(prompts[0], std::string(al::FEEDBACK_PROMPT) + "今日无失败/被拒记录, 流水 0 条。");
    EXPECT_EQ(dir.read("data/feedback/" + kavo_memory::store::chrono_lite_today() + ".md"), "想起来念叨一句");

    // Ten minutes later, nothing to talk about (no card, no care): nothing at all.
    now += 10min;
    pass();
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(brain->count(FakeBrain::Op::chat_econ), 1u);
}

TEST_F(Loop, ThreeRemarksADayOnePerPassWhenThereIsSomethingToTalkAbout) {
    ASSERT_TRUE(memory->add_card("work", "high", {"会议"}, "阿砚周三开例会", "test"));
    // Already reported today, so each pass takes the remark branch. The card supplies material,
    // and with no episode the silence is measured from 0.
    state = LoopState{today(), 0, today(), now_s()};
    // chat_used goes 0, 1, 2, 3; the chat_used <= 2 guard stops the fourth and fifth passes.
    for (int i = 0; i < 5; ++i) {
        pass();
        now += 10min;
    }
    EXPECT_EQ(remarks(), 3u);
    EXPECT_EQ(state.chat_used, 3u);
    EXPECT_EQ(al::load_state(audit).chat_used, 3u);
    EXPECT_EQ(sent, std::vector<std::string>(3, "想起来念叨一句"));
    auto prompts = brain->prompts(FakeBrain::Op::chat_econ);
    EXPECT_EQ(prompts[0], std::string(al::CHAT_PROMPT) + "\n惦记: 我心里还没有惦记的事。");
}

TEST_F(Loop, ARemarkWaitsForFourHoursOfSilence) {
    care->add_extracted({{"交房租", now_s() + 86400 * 3, 0}}, "test");  // a care is material too
    state = LoopState{today(), 0, today(), now_s()};
    // First pass: 3 h 59 min of silence. One minute later it is exactly 4 h, which the >= 4.0
    // comparison lets through.
    episode_at(now - 4h + 1min);
    pass();
    EXPECT_EQ(remarks(), 0u) << "3 h 59 min of silence";
    now += 1min;
    pass();
    EXPECT_EQ(remarks(), 1u) << "4 h exactly";
    auto prompts = brain->prompts(FakeBrain::Op::chat_econ);
    EXPECT_NE(prompts.back().find("阿砚说: 在忙\n惦记: CARE-"), std::string::npos) << prompts.back();
}

TEST_F(Loop, ANewDayBringsTheDailyReportAndAFreshBudget) {
    ASSERT_TRUE(memory->add_card("work", "high", {"会议"}, "卡片", "test"));
    const std::string yesterday = kavo_memory::store::chrono_lite_date(now - 24h);
    // The day change resets chat_used to 0, but the daily report takes this pass, leaving the
    // remark to the next one.
    state = LoopState{yesterday, 3, yesterday, now_s()};
    pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("📋 岚序日报 ", 0), 0u);
    EXPECT_EQ(remarks(), 0u) << "a pass sends the daily report or a remark, never both";
    EXPECT_EQ(al::load_state(audit), (LoopState{today(), 0, today(), now_s()}));
    now += 10min;
    pass();
    EXPECT_EQ(remarks(), 1u);
}

TEST_F(Loop, TheConductReportComesSevenDaysAfterTheLastOne) {
    // One second short of the 604800-second week, so the first pass sends nothing and the next
    // reaches the limit exactly.
    state = LoopState{today(), 3, today(), now_s() - 604799};
    pass();
    EXPECT_TRUE(sent.empty());
    now += 1s;
    pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("📊 品行报告(周期汇总)", 0), 0u);
    EXPECT_EQ(state.last_week, now_s());
    // A clock set back waits until seven days after the last report.
    now -= 24h * 30;
    state.date = state.reported = today();
    pass();
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Loop, ADueCareIsAnnouncedBeforeTheReportsOfTheSamePass) {
    kavo_core::log::Capture cap;
    // A confirmed care due in 60 s is overdue after two minutes, and scan_tick runs first in tick,
    // so its reminder precedes both reports.
    care->add_extracted({{"开会", now_s() + 60, 0}}, "test");
    ASSERT_TRUE(care->confirm_latest());
    now += 2min;
    pass();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[0].find("开会"), std::string::npos) << sent[0];
    EXPECT_EQ(sent[1].rfind("📊", 0), 0u);
    EXPECT_EQ(sent[2].rfind("📋", 0), 0u);
    auto logged = cap.find("惦记提醒已发");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("n"), "1");
}

TEST_F(Loop, AStateThatCannotBeSavedResendsBothReportsAfterARestart) {
    // This directory blocks every save, so each reload returns the default state and both reports
    // repeat.
    std::filesystem::create_directories(dir / "data/autoloop.json.tmp");  // the rename cannot happen
    state = al::load_state(audit);
    pass();
    EXPECT_EQ(sent.size(), 2u);
    state = al::load_state(audit);  // a restart
    EXPECT_EQ(state, LoopState{});
    pass();
    EXPECT_EQ(sent.size(), 4u);

    // A broken file reads as the default state as well.
    std::filesystem::remove(dir / "data/autoloop.json.tmp");
    // A string chat_used rejects the whole file, so the default state brings two more reports.
    dir.write("data/autoloop.json", R"({"date":"x","chat_used":"2","reported":"x"})");
    state = al::load_state(audit);
    pass();
    EXPECT_EQ(sent.size(), 6u);
}

TEST_F(Loop, ModelFailuresAreLoggedAndARemarkChanceStaysSpent) {
    kavo_core::log::Capture cap;
    // Every model call fails from here on. The remark still spends budget because chat_used is
    // raised and saved before its task runs.
    brain->otherwise(FakeBrain::Op::chat_econ, FakeBrain::failure("模型不在"));
    ASSERT_TRUE(memory->add_card("work", "high", {"会议"}, "卡片", "test"));
    pass();  // reports and a failed feedback
    auto feedback = cap.find("使用反馈生成失败(跳过)");
    ASSERT_EQ(feedback.size(), 1u);
    EXPECT_EQ(*feedback[0].field("error"), "模型不在");
    EXPECT_FALSE(std::filesystem::exists(dir / "data/feedback"));
    now += 10min;
    pass();
    EXPECT_EQ(cap.find("闲聊生成失败(跳过)").size(), 1u);
    EXPECT_EQ(state.chat_used, 1u);
    EXPECT_EQ(sent.size(), 2u) << "nothing is sent for a failed remark";
}

}  // namespace
