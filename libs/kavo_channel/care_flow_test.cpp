/*
 * Checks the care-extraction pieces on their own and together: the time-word gate, the exact
 * request text, fmt_epoch across leap years and the 64-bit extremes, and extract_care against a
 * FakeBrain that answers with scripted text, a delay or a failure. The Extract fixture opens a new
 * Layers for each test, so the stored cares and the call counts of one test do not reach the next.
 */
#include "kavo_channel/care_flow.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "kavo_core/fs.hpp"
#include "kavo_memory/clock.hpp"
#include "kavo_testing/layers.hpp"

namespace {

namespace mf = kavo_channel::memory_flow;
using kavo_testing::FakeBrain;
using Op = kavo_testing::FakeBrain::Op;
using Note = std::optional<std::string>;

// Matching is by substring, so 周到的服务 counts through its 周, while 星期五 and 待会儿 hold none of the
// listed words and do not count.
TEST(CareWords, TimeWordsArePlainSubstrings) {
    struct Case {
        std::string text;
        bool want;
    } cases[] = {
        {"明天见", true},   {"后天再说", true}, {"下周一", true},   {"本周内", true},    {"周到的服务", true},
        {"三月", true},     {"5号", true},      {"一点点", true},   {"上午", true},      {"下午", true},
        {"晚上吃啥", true}, {"月底", true},     {"今天好累", false}, {"hello", false},   {"", false},
        {"星期五", false},  {"待会儿", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mf::has_time_word(c.text), c.want) << c.text;
}

TEST(CareWords, PromptText) {
    // 391 is the prompt's length in bytes, so any edit to its text shows up here.
    EXPECT_EQ(mf::CARE_EXTRACT_PROMPT.size(), 391u);
    // The quotes in the text and the line breaks in the reply are kept as they are, with no
    // escaping.
    EXPECT_EQ(mf::care_request("2026-03-07", "明天 9 点\"交\"电费", "好的\n\n[本次由 fallback 档 m 作答]"),
              "你是前瞻记忆提取器。今天是2026-03-07。从下面对话中挑出阿砚提到的【有明确时间的未来事项】(惦记)。\n"
              "只输出 JSON 数组, 无则输出 []:\n"
              "[{\"what\":\"事项\",\"due\":\"YYYY-MM-DDTHH:MM\",\"lead_s\":提前提醒秒数}]\n"
              "规则: 只提有具体日期或可推算时间的; 时间必须换算成绝对日期; 无时间线索的一律不提(宁缺毋滥)。对话: "
              "明天 9 点\"交\"电费\n(回复)好的\n\n[本次由 fallback 档 m 作答]");
}

// The cases sit around the Unix epoch at UTC+8: -1 is 07:59, 57600 is the next midnight, and 59
// seconds past 08:00 still prints 08:00 because seconds are dropped.
TEST(FmtEpoch, Table) {
    struct Case {
        std::int64_t secs;
        std::string want;
    } cases[] = {
        {0, "1970-01-01 08:00"},
        {-28800, "1970-01-01 00:00"},
        {57599, "1970-01-01 23:59"},
        {57600, "1970-01-02 00:00"},
        {-1, "1970-01-01 07:59"},
        {59, "1970-01-01 08:00"},
        {1709193600, "2024-02-29 16:00"},
        {951782400, "2000-02-29 08:00"},
        {4107542400 - 28800, "2100-03-01 00:00"},  // 2100 is no leap year
        {253402243199, "9999-12-31 15:59"},
        {253402243200, "9999-12-31 16:00"},
        {253402300800 - 28800, "10000-01-01 00:00"},
        {-62135596800 - 28800 - 86400, "0000-12-31 00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(mf::fmt_epoch(c.secs), c.want) << c.secs;
    // The ends of the range neither overflow nor cut the text short.
    const std::regex shape("^-?[0-9]{4,}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]$");
    // Only the shape is checked at the extremes, allowing a minus sign and more than four year
    // digits.
    EXPECT_TRUE(std::regex_match(mf::fmt_epoch(std::numeric_limits<std::int64_t>::max()), shape));
    EXPECT_TRUE(std::regex_match(mf::fmt_epoch(std::numeric_limits<std::int64_t>::min()), shape));
}

struct Extract : ::testing::Test {
    kavo_testing::Layers L;
    void SetUp() override { L.open(); }
    // Runs with the default limit, kCareExtractLimit.
    Note extract(std::string text, std::string reply) {
        return L.run(mf::extract_care(L.brain, L.care, std::move(text), std::move(reply)));
    }
};

TEST_F(Extract, WithoutATimeWordTheModelIsNotAsked) {
    EXPECT_EQ(extract("你好", "明天下午见"), std::nullopt);
    EXPECT_EQ(L.brain->count(Op::chat_econ), 0u);
}

TEST_F(Extract, TheRequestAndTheNote) {
    // The answer wraps the array in prose, gives the second item no due, and writes the third due
    // with a blank instead of T; the note below shows the first and third kept and the second
    // dropped.
    L.brain->push(Op::chat_econ, FakeBrain::answer("好的:\n[{\"what\":\"交电费\",\"due\":\"2030-01-02T09:00\",\"lead_s\":3600},"
                                                   "{\"what\":\"没有时间\"},"
                                                   "{\"what\":\"取快递\",\"due\":\"2030-01-03 18:30\"}]\n完"));
    // Today is read both before and after the call, so the test still holds if the date changes
    // during it.
    const std::string before = kavo_memory::store::chrono_lite_today();
    const Note note = extract("后天交电费, 还要取快递", "好的\n\n[本次由 manager 档 m 作答]");
    const std::string after = kavo_memory::store::chrono_lite_today();
    ASSERT_TRUE(note);
    const auto ids = [&] {
        std::vector<std::string> v;
        // The ids are taken from the note rather than fixed in advance, so the order check below
        // does not depend on how the engine numbers them.
        std::regex re("CARE-[0-9]{3}");
        for (std::sregex_iterator it(note->begin(), note->end(), re), end; it != end; ++it) v.push_back(it->str());
        return v;
    }();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(*note, "\n\n📝 我记下了, 对吗?\n" + ids[0] + " 交电费(到期 2030-01-02 09:00)\n" + ids[1] +
                         " 取快递(到期 2030-01-03 18:30)\n(回『对』确认 / 『不对』撤销)");
    const auto prompts = L.brain->prompts(Op::chat_econ);
    ASSERT_EQ(prompts.size(), 1u);
    const std::string tail = "后天交电费, 还要取快递\n(回复)好的\n\n[本次由 manager 档 m 作答]";
    EXPECT_TRUE(prompts[0] == mf::care_request(before, "后天交电费, 还要取快递", "好的\n\n[本次由 manager 档 m 作答]") ||
                prompts[0] == mf::care_request(after, "后天交电费, 还要取快递", "好的\n\n[本次由 manager 档 m 作答]"));
    EXPECT_TRUE(prompts[0].ends_with("对话: " + tail));
    // Stored active, unconfirmed, from the chat, with the model's early warning.
    EXPECT_EQ(L.care->list_text(), ids[0] + " [待确认] 交电费\n" + ids[1] + " [待确认] 取快递");
    auto file = kavo_core::fs::read_text(L.dir / "data/cares.toml");
    ASSERT_TRUE(file);
    // lead_s comes through from the first item; source is the tag that extract_care passes to
    // add_extracted.
    EXPECT_NE(file->find("lead_s = 3600"), std::string::npos) << *file;
    EXPECT_NE(file->find("source = \"chat\""), std::string::npos) << *file;
}

// An answer that comes after the limit counts as a model error: no note, and when it does
// come, it stores nothing.
TEST_F(Extract, AnAnswerPastTheLimitIsAModelError) {
    const std::string items = R"([{"what":"交电费","due":"2030-01-02T09:00"}])";
    // The answer arrives after 1000 ms, against a limit of 50 ms.
    L.brain->push(Op::chat_econ, FakeBrain::answer(items, std::chrono::milliseconds(1000)));
    // The run ends once the late answer has come (the context runs out of work then).
    EXPECT_EQ(L.run(mf::extract_care(L.brain, L.care, "明天交电费", "好", std::chrono::milliseconds(50))),
              std::nullopt);
    EXPECT_EQ(L.brain->count(Op::chat_econ), 1u);
    // Even after the late answer has arrived, no care is listed and no cares file has been
    // written.
    EXPECT_EQ(L.care->list_text(), "我心里还没有惦记的事。");
    EXPECT_FALSE(std::filesystem::exists(L.dir / "data/cares.toml"));

    // The same answer within the limit is stored.
    L.brain->push(Op::chat_econ, FakeBrain::answer(items, std::chrono::milliseconds(10)));
    EXPECT_NE(L.run(mf::extract_care(L.brain, L.care, "明天交电费", "好", std::chrono::seconds(20))), std::nullopt);
    // The first care stored gets CARE-001, so the late answer before it left no entry.
    EXPECT_EQ(L.care->list_text(), "CARE-001 [待确认] 交电费");
}

TEST_F(Extract, NothingUsableGivesNoNote) {
    // An empty array, text that is not JSON, an item without due, and an item without what.
    const std::string answers[] = {"[]", "没有", "[{\"what\":\"无日期\"}]", "[{\"due\":\"2030-01-01T00:00\"}]"};
    for (const auto& a : answers) {
        L.brain->push(Op::chat_econ, FakeBrain::answer(a));
        EXPECT_EQ(extract("明天再说", "好"), std::nullopt) << a;
    }
    L.brain->push(Op::chat_econ, FakeBrain::failure("经济档不可用"));
    EXPECT_EQ(extract("明天再说", "好"), std::nullopt);
    EXPECT_EQ(L.care->list_text(), "我心里还没有惦记的事。");
    // Five calls: each text holds 明天, so the model is asked every time, the failing call included.
    EXPECT_EQ(L.brain->count(Op::chat_econ), 5u);
}

}  // namespace
