/*
 * Table-driven tests for parse_due and parse_extract: each case pairs an input with the exact
 * expected result, and one shared loop checks them all with the input or case name traced. The due
 * cases pin the UTC+8 reading, the roll-over of out-of-range fields, the lenient time pieces and
 * the refusal of moments outside 64 bits. The extract cases pin which bracketed span is read and
 * which array elements are kept.
 */
#include "kavo_soul/care_extract.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kavo_soul::care::Item;
using kavo_soul::care::parse_due;
using kavo_soul::care::parse_extract;

// 2025-03-14 00:00 at UTC+8, i.e. 2025-03-13 16:00 UTC.
constexpr std::int64_t kMar14 = 1741881600;

// A value in secs means success with exactly that many Unix seconds; no value means failure with
// `error` as the top message.
struct DueCase {
    std::string text;
    std::optional<std::int64_t> secs;  // nothing: an error is expected
    std::string error;
};

TEST(ParseDue, ReadsDatesAndTimesAtUtcPlus8) {
    constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
    // Worked numbers: kMar14 + 15 * 3600 = 1741881600 + 54000 = 1741935600, and the reader's fixed
    // 28800-second shift puts "1970-01-01T08:00" at 0. In the last case the minute times 60 is
    // 9223372036854775800, which is i64max - 7, and the shift takes 28800 more, so the sum still
    // fits; the huge positive and negative pieces above it leave the range instead.
    const std::vector<DueCase> cases = {
        {"2025-03-14T15:00", 1741935600, ""},
        {"2025-03-14 15:00", 1741935600, ""},
        {"2025-03-14", kMar14, ""},
        {"1970-01-01", -28800, ""},
        {"1970-01-01T08:00", 0, ""},
        {"2025-13-01", 1767196800, ""},  // same as 2026-01-01
        {"2025-02-30", 1740844800, ""},  // same as 2025-03-02
        {"2024-02-29T00:00", 1709136000, ""},
        {"1969-12-31T23:59", -28800 - 60, ""},
        {"0000-03-01", -62162035200 - 28800, ""},
        // Time forms: a missing minute, seconds ignored, words and offsets read as far as they go.
        {"2025-03-14T15", kMar14 + 15 * 3600, ""},
        {"2025-03-14T15:30:59", kMar14 + 15 * 3600 + 30 * 60, ""},
        {"2025-03-14Tnoon", kMar14, ""},
        {"2025-03-14T15:30+08:00", kMar14 + 15 * 3600, ""},
        {"2025-03-14  15:30", kMar14 + 30 * 60, ""},  // the hour piece starts with a blank
        {"2025-03-14T", kMar14, ""},
        {"2025-03-14T-1:+30", kMar14 - 3600 + 30 * 60, ""},
        {"2025-03-14T25:61", kMar14 + 25 * 3600 + 61 * 60, ""},
        // White space of any kind is trimmed at both ends; pieces after the third are ignored.
        {"\u3000\t 2025-03-14T15:00 \n", 1741935600, ""},
        {"+2025-+03-+14", kMar14, ""},
        {"2025-03-14-99T15:00", 1741935600, ""},
        // Errors: the first failing date piece decides.
        {"", std::nullopt, "日期非数字"},
        {" \u3000 ", std::nullopt, "日期非数字"},
        {"2025-03", std::nullopt, "日期不全"},
        {"2025", std::nullopt, "日期不全"},
        {"2025/03/14", std::nullopt, "日期非数字"},
        {"2025-03-1x", std::nullopt, "日期非数字"},
        {"x-03", std::nullopt, "日期非数字"},
        {"2025--14", std::nullopt, "日期非数字"},
        {"-2025-03-14", std::nullopt, "日期非数字"},  // the year piece is empty
        {"2025-03-14t15:00", std::nullopt, "日期非数字"},         // lower-case t separates nothing
        {"2025-03-14\t15:00", std::nullopt, "日期非数字"},        // nor does a tab
        {"2025-03-14\u300015:00", std::nullopt, "日期非数字"},    // nor an ideographic space
        {"99999999999999999999-01-01", std::nullopt, "日期非数字"},  // above 64 bits
        // Moments that leave the 64-bit range are refused instead of wrapping.
        {"9223372036854775807-01-01", std::nullopt, "日期超出范围"},
        {"2025-9223372036854775807-01", std::nullopt, "日期超出范围"},
        {"2025-03-9223372036854775807", std::nullopt, "日期超出范围"},
        {"2025-03-14T9223372036854775807", std::nullopt, "日期超出范围"},
        {"2025-03-14T0:-9223372036854775808", std::nullopt, "日期超出范围"},
        // The largest minute that still fits.
        {"1970-01-01T0:153722867280912930", i64max - 7 - 28800, ""},
    };
    for (const auto& c : cases) {
        // All cases share one test, so the trace names the failing input.
        SCOPED_TRACE(c.text);
        const auto r = parse_due(c.text);
        if (c.secs) {
            ASSERT_TRUE(r.has_value()) << r.error().chain();
            EXPECT_EQ(*r, *c.secs);
        } else {
            // The streamed *r is evaluated only when the assertion fails, that is when r does hold
            // a value.
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_EQ(r.error().top(), c.error);
            // Each parse_due error is a single message with no wrapped cause.
            EXPECT_TRUE(r.error().causes().empty());
        }
    }
}

struct ExtractCase {
    std::string name;
    std::string text;
    // Compared with Item's defaulted ==, so order and all three fields must match.
    std::vector<Item> items;
};

TEST(ParseExtract, TakesTheFirstBracketedArray) {
    const std::int64_t t15 = 1741935600;
    // In "bracketed remark before the array" the first span is "[想了想]", which is no JSON array, so
    // nothing is read; in "an object is no array" the first span is "[1]", whose number element is
    // skipped. As lead_s, floats, strings, negatives, null and integers above the int64 range all
    // give 0, while 9223372036854775807 is kept.
    const std::vector<ExtractCase> cases = {
        {"no bracket", "明天没有安排", {}},
        {"unmatched bracket", R"(结果: [{"what":"a","due":"2025-03-14T15:00")", {}},
        {"empty array", "[]", {}},
        {"plain array", R"([{"what":"看牙医","due":"2025-03-14T15:00","lead_s":3600}])", {{"看牙医", t15, 3600}}},
        {"code fence and prose",
         "好的, 结果如下:\n```json\n[{\"what\":\"看牙医\",\"due\":\"2025-03-14T15:00\",\"lead_s\":3600}]\n```\n以上。",
         {{"看牙医", t15, 3600}}},
        {"bracket inside a string",
         R"([{"what":"买[书]]","due":"2025-03-14T15:00"}] [9])",
         {{"买[书]]", t15, 0}}},
        {"escaped quote inside a string",
         R"([{"what":"说\"]\"","due":"2025-03-14T15:00"}])",
         {{"说\"]\"", t15, 0}}},
        {"bracketed remark before the array",
         R"(我[想了想]: [{"what":"a","due":"2025-03-14T15:00"}])", {}},
        {"array of strings and numbers", R"(["a", 1, null])", {}},
        {"an object is no array", R"({"what":"a"} [1])", {}},
        {"elements that lack what or due are skipped, order kept",
         R"([1, "x", {"due":"2025-03-14T15:00"}, {"what":"a","due":"2025-03-14T15:00"},
             {"what":5,"due":"2025-03-14T15:00"}, {"what":"b","due":"2025-03"},
             {"what":"c"}, {"what":"d","due":20250314}, {"what":"","due":"2025-03-14","extra":true},
             {"what":"e","due":"9223372036854775807-01-01"}])",
         {{"a", t15, 0}, {"", kMar14, 0}}},
        {"what is not trimmed", R"([{"what":"  a  ","due":"2025-03-14"}])", {{"  a  ", kMar14, 0}}},
        {"lead_s forms",
         R"([{"what":"1","due":"2025-03-14","lead_s":3600},
             {"what":"2","due":"2025-03-14","lead_s":-5},
             {"what":"3","due":"2025-03-14","lead_s":3600.5},
             {"what":"4","due":"2025-03-14","lead_s":"3600"},
             {"what":"5","due":"2025-03-14","lead_s":3600.0},
             {"what":"6","due":"2025-03-14","lead_s":9223372036854775807},
             {"what":"7","due":"2025-03-14","lead_s":9223372036854775808},
             {"what":"8","due":"2025-03-14","lead_s":null},
             {"what":"9","due":"2025-03-14"}])",
         {{"1", kMar14, 3600},
          {"2", kMar14, 0},
          {"3", kMar14, 0},
          {"4", kMar14, 0},
          {"5", kMar14, 0},
          {"6", kMar14, std::numeric_limits<std::int64_t>::max()},
          {"7", kMar14, 0},
          {"8", kMar14, 0},
          {"9", kMar14, 0}}},
        {"invalid JSON in the span", R"([{"what":"a",}])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_extract(c.text), c.items);
    }
}

TEST(ParseExtract, HostileNestingGivesNothing) {
    // The brackets balance, so the span is the whole 200000-character text and only the JSON
    // reader decides; nothing but an empty list is accepted.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(parse_extract(deep).empty());
}

}  // namespace
