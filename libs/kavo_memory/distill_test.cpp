/*
 * Checks distillation at two levels: the prompt and the answer reader as plain functions, against
 * exact bytes and a table of answers, then distill_segment end to end. The fixture gives each test
 * a fresh temporary store wrapped in a Memory, a FakeBrain whose answers are queued per Op before
 * the run, and a log capture. Each end-to-end test then reads back the Outcome, the prompt the
 * fake received, the card file under cards/warm and the captured log records.
 */
#include "kavo_memory/distill.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_core/fs.hpp"
#include "kavo_core/log.hpp"
#include "kavo_memory/memory.hpp"
#include "kavo_memory/store.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/fake_brain.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kavo_memory::distill::CardDraft;
using kavo_memory::distill::Outcome;
using kavo_testing::FakeBrain;
using Op = kavo_testing::FakeBrain::Op;
using V = std::vector<std::string>;

// Trailer appended to several answers after the JSON. It holds no brace, so the span from the
// first { to the last } is the same with or without it, and a NONE answer that carries it still
// has no {.
constexpr std::string_view kTag = "\n\n[本次由 manager 档 m1 作答]";

TEST(DistillPrompt, Bytes) {
    const std::string_view p = kavo_memory::distill::DISTILL_PROMPT;
    // The four lines as written, joined by line feeds; in line 2 every \n is a backslash and
    // an n (raw text), not a line break.
    const std::string want = std::string("你是记忆蒸馏引擎。从以下对话记录提炼一张长期记忆卡片。") + "\n" +
                             R"(只输出一个 JSON(不要其他文字): {"domain":"safety|craft|people|projects|ops|facts 或子类如 craft/plc","salience":"critical|high|normal|low","triggers":["触发词2-5个"],"body":"## 情境\n...\n## 核心\n...\n## 教训\n..."})" +
                             "\n" + "规则: 涉电/危险最低 high; 无长期价值(纯闲聊/一次性问答)只输出 NONE。" + "\n" + "记录: ";
    EXPECT_EQ(p, want);
    // The size counts the UTF-8 bytes of every Chinese character, so any change to the wording
    // shows here.
    EXPECT_EQ(p.size(), 426u);
    // Three real line feeds, one after each of the first three lines; the backslash-n pairs of the
    // body example are not among them.
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 3);
}

// Cases worth noting: a NONE followed by a { is read as a card; code fences fall outside the brace
// span; the JSON escape \n in a body becomes a real line feed; only lowercase affective becomes
// high; wrongly typed members fall back to their defaults and non-string triggers are dropped,
// with no card when none remain; domain, salience and the number of triggers are not checked
// against the prompt's lists.
TEST(DistillAnswer, Table) {
    using D = std::optional<CardDraft>;
    struct Case {
        std::string answer;
        D want;
    } cases[] = {
        {"NONE", std::nullopt},
        {"  NONE" + std::string(kTag), std::nullopt},
        {"NONE, 但是 {\"domain\":\"ops\",\"salience\":\"low\",\"triggers\":[\"备份\"],\"body\":\"每周备份\"}" +
             std::string(kTag),
         CardDraft{"ops", "low", {"备份"}, "每周备份"}},
        {"```json\n{\"domain\":\"craft/plc\",\"salience\":\"critical\",\"triggers\":[\"接地\",\"变频器\"],"
         "\"body\":\"## 情境\\n调试\\n## 核心\\n先接地\"}\n```" + std::string(kTag),
         CardDraft{"craft/plc", "critical", {"接地", "变频器"}, "## 情境\n调试\n## 核心\n先接地"}},
        {R"({"salience":"affective","triggers":["生日"],"body":"b"})", CardDraft{"facts", "high", {"生日"}, "b"}},
        {R"({"domain":"people","triggers":["生日"]})", CardDraft{"people", "normal", {"生日"}, ""}},
        {R"({"domain":7,"salience":["x"],"triggers":[1,"唯一",null,{"a":"b"}],"body":false})",
         CardDraft{"facts", "normal", {"唯一"}, ""}},
        {R"({"salience":"AFFECTIVE","triggers":["x"]})", CardDraft{"facts", "AFFECTIVE", {"x"}, ""}},
        {R"({"domain":"nonsense","salience":"whatever","triggers":["a","b","c","d","e","f","g"]})",
         CardDraft{"nonsense", "whatever", {"a", "b", "c", "d", "e", "f", "g"}, ""}},
        {R"({"domain":"x","triggers":[]})", std::nullopt},
        {R"({"domain":"x","triggers":"生日"})", std::nullopt},
        {R"({"domain":"x","triggers":[1,2]})", std::nullopt},
        {R"({"domain":"x"})", std::nullopt},
        {"} 反了 {", std::nullopt},
        {"只有 { 没有闭合", std::nullopt},
        {"没有 JSON", std::nullopt},
        {R"({"domain":"x",)", std::nullopt},
        {R"({"a":1} 和 {"triggers":["x"]})", std::nullopt},  // the span from the first { to the last } is no JSON
    };
    // Streaming the answer into the failure message names the case that broke.
    for (const auto& c : cases) EXPECT_EQ(kavo_memory::distill::read_card_answer(c.answer), c.want) << c.answer;
}

struct Distill : ::testing::Test {
    kavo_testing::TempDir dir;
    kavo_core::log::Capture cap;
    std::shared_ptr<FakeBrain> brain = std::make_shared<FakeBrain>();
    std::shared_ptr<kavo_memory::Memory> memory;

    // An ASSERT here ends the test before its body runs, so no test works on a null memory.
    void SetUp() override {
        auto s = kavo_memory::store::Store::open(dir.path());
        ASSERT_TRUE(s) << s.error().chain();
        memory = std::make_shared<kavo_memory::Memory>(std::move(*s));
    }
    // Blocks until the coroutine of distill_segment has its Outcome; the default ref matters only
    // to tests that check the card's source.
    Outcome run(std::string segment, std::string ref = "episodes/2026-03-07.jsonl#evt-1") {
        return kavo_testing::run_async(
            kavo_memory::distill::distill_segment(brain, memory, std::move(segment), std::move(ref)));
    }
};

// Salience affective is filed as high, and the id is CARD-0001 because the store starts empty.
TEST_F(Distill, ACardIsFiledWithTheEpisodeAsItsSource) {
    brain->push(Op::distill, FakeBrain::answer(R"({"domain":"safety","salience":"affective","triggers":["电闸","断电"],"body":"## 核心\n先断电"})" +
                                               std::string(kTag)));
    const std::string segment = "{\"text\":\"a\"}\n{\"text\":\"b\"}";
    const Outcome o = run(segment, "episodes/2026-03-07.jsonl#evt-1772884800123");
    EXPECT_EQ(o.kind, Outcome::card);
    EXPECT_EQ(o.card_id, "CARD-0001");
    // The prompt is DISTILL_PROMPT with the segment joined straight on, its inner line feed kept;
    // the prompt's closing space is the only separator.
    EXPECT_EQ(brain->prompts(Op::distill), V{std::string(kavo_memory::distill::DISTILL_PROMPT) + segment});

    auto text = kavo_core::fs::read_text(dir / "cards/warm/CARD-0001.md");
    ASSERT_TRUE(text);
    const auto card = kavo_memory::store::parse_card(*text);
    EXPECT_EQ(card.meta.domain, "safety");
    EXPECT_EQ(card.meta.salience, "high");
    EXPECT_EQ(card.meta.triggers, (V{"电闸", "断电"}));
    EXPECT_EQ(card.meta.source, "episodes/2026-03-07.jsonl#evt-1772884800123");
    EXPECT_EQ(card.body, "## 核心\n先断电");

    // The success record carries the new id in a card field, and one run logs it once.
    const auto filed = cap.find("自动蒸馏成卡 ✓");
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].level, kavo_core::log::Level::info);
    EXPECT_EQ(filed[0].target, "kavo_channel::memory_flow");
    EXPECT_EQ(*filed[0].field("card"), "CARD-0001");
}

TEST_F(Distill, NoCardAndModelErrorsAreLogged) {
    brain->push(Op::distill, FakeBrain::answer("NONE" + std::string(kTag)));
    EXPECT_EQ(run("x").kind, Outcome::no_card);
    auto none = cap.find("本段对话无长期价值, 不成卡");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].level, kavo_core::log::Level::info);
    EXPECT_EQ(none[0].target, "kavo_channel::memory_flow");

    // The fake's queue is read in order, so this failure answers the second run.
    brain->push(Op::distill, FakeBrain::failure("全部模型档熔断中(欠费/断供), 任务暂停"));
    const Outcome o = run("x");
    EXPECT_EQ(o.kind, Outcome::brain_error);
    EXPECT_EQ(o.error.top(), "全部模型档熔断中(欠费/断供), 任务暂停");
    auto failed = cap.find("蒸馏失败(补做后续)");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, kavo_core::log::Level::warn);
    EXPECT_EQ(failed[0].target, "kavo_channel::memory_flow");
    EXPECT_EQ(*failed[0].field("error"), "全部模型档熔断中(欠费/断供), 任务暂停");
    EXPECT_EQ(cap.find("本段对话无长期价值, 不成卡").size(), 1u);  // a model error is no "no card"
    // Neither run filed a card.
    EXPECT_TRUE(memory->list_cards().empty());
}

TEST_F(Distill, ACardThatCannotBeWrittenIsNoCard) {
    // A plain file in place of the warm tier folder makes filing the card fail, which the task
    // reports as no_card and logs with the no-card message, never the success one.
    fs::remove_all(dir / "cards/warm");
    dir.write("cards/warm", "a file where the tier folder belongs");
    brain->push(Op::distill, FakeBrain::answer(R"({"triggers":["x"],"body":"b"})"));
    EXPECT_EQ(run("x").kind, Outcome::no_card);
    EXPECT_TRUE(cap.contains("本段对话无长期价值, 不成卡"));
    EXPECT_FALSE(cap.contains("自动蒸馏成卡 ✓"));
}

TEST_F(Distill, ASegmentThatIsNotUtf8ReachesTheModelCleaned) {
    brain->push(Op::distill, FakeBrain::answer("NONE"));
    run("坏\xff");
    // The 0xff byte is replaced by U+FFFD, EF BF BD in UTF-8, while the valid character before it
    // is kept.
    EXPECT_EQ(brain->prompts(Op::distill).at(0), std::string(kavo_memory::distill::DISTILL_PROMPT) + "坏\xEF\xBF\xBD");
}

}  // namespace
