/*
 * Tests for the JSON helpers. Most tests run a table of cases through one helper, or several
 * helpers on the same texts: outline, repeated_key and parse_noting_repeats are checked against
 * parse on each text, so that they agree. The value-bound tests need texts of about a million
 * values, and the file-local `repeated` builds them as comma-joined lists. No test shares state
 * with another, so they may run in any order.
 */
#include "kavo_core/json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kj = kavo_core::json;

TEST(Json, DumpIsCompactKeySortedAndNeverThrowsOnBadUtf8) {
    kj::Json v = {{"role", "user"}, {"content", "你好"}, {"a", {1, 2}}};
    // Byte order of the keys puts "a" before "content" before "role"; nested arrays stay in place
    // and no spaces are written.
    EXPECT_EQ(kj::dump(v), R"({"a":[1,2],"content":"你好","role":"user"})");
    kj::Json bad = std::string("x\xFFy");
    // The lone 0xFF byte becomes EF BF BD, the UTF-8 form of U+FFFD, rather than an exception.
    EXPECT_EQ(kj::dump(bad), "\"x\xEF\xBF\xBDy\"");
    EXPECT_EQ(kj::dump(kj::Json(std::string("\x01\"\\/"))), R"("\u0001\"\\/")");
}

TEST(Json, AppendDumpedWritesWhatDumpWritesForAString) {
    // Every ASCII byte, characters of two to four bytes, and bytes that are not UTF-8.
    std::vector<std::string> units;
    // All 128 ASCII bytes, so control bytes, the quote and the backslash are drawn too.
    for (int c = 0; c < 0x80; ++c) units.emplace_back(1, static_cast<char>(c));
    // "\xe4\xb8" is the first two bytes of 中 without its last one: a character cut short.
    for (const char* u : {"é", "中", "\U0001F600", "\u2028", "\xff", "\xe4\xb8", "\xc0\xaf", "\xed\xa0\x80"})
        units.emplace_back(u);
    // A fixed seed makes a failure repeat with the same strings.
    std::mt19937 rng(20261215);
    // Lengths run from 0, so the empty string is among the inputs.
    std::uniform_int_distribution<std::size_t> pick(0, units.size() - 1), length(0, 24);
    for (int i = 0; i < 5000; ++i) {
        std::string s;
        for (std::size_t n = length(rng); n > 0; --n) s += units[pick(rng)];
        // The "[1," prefix checks that append_dumped appends to `out` and keeps what it held.
        std::string out = "[1,";
        kj::append_dumped(out, s);
        // On failure the message prints the expected form of the failing string.
        ASSERT_EQ(out, "[1," + kj::dump(kj::Json(s))) << kj::dump(kj::Json(s));
    }
}

TEST(Json, ParseRefusesJunkAndDeepNestingWithoutThrowing) {
    EXPECT_TRUE(kj::parse(R"({"a":[1,{"b":null}]})"));
    EXPECT_FALSE(kj::parse(""));
    EXPECT_FALSE(kj::parse("{\"a\":"));
    // Two values one after another are not one JSON value.
    EXPECT_FALSE(kj::parse("1 2"));
    // 100000 levels, far past kMaxDepth, give nullopt without throwing.
    EXPECT_FALSE(kj::parse(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_TRUE(kj::parse(R"({"s":"[[[[[[["})"));  // brackets inside strings are not nesting
    auto e = kj::parse_or_error("{oops}");
    ASSERT_FALSE(e);
    // The error's top message carries the reader's own "parse error" text.
    EXPECT_NE(e.error().top().find("parse error"), std::string::npos);
}

namespace {

// `count` copies of `unit` joined by commas.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    // One byte per unit for its comma; one more than needed, since the first unit has none.
    out.reserve(count * (unit.size() + 1));
    for (std::size_t i = 0; i < count; ++i) {
        // A count of 0 gives an empty string.
        if (i) out += ',';
        out += unit;
    }
    return out;
}

}  // namespace

TEST(Json, EveryScalarArrayAndObjectCountsAsOneValueButNoKey) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t values;
    };
    // In "keys", the object, 1, "x", the array, 2 and 3 make 6; in the repeated case the object,
    // 1, [2] and 2 make 4.
    const Case cases[] = {
        {"one scalar", "7", 1},
        {"every kind of scalar", R"([null,true,false,1,-1,1.5,"s"])", 8},
        {"empty containers", R"([{},[],{"a":{}}])", 5},
        {"keys", R"({"a":1,"b":"x","c":[2,3]})", 6},
        {"an answer of empty objects", R"({"content":[{},{},{}]})", 5},
        {"a repeated key counts each value read", R"({"a":1,"a":[2]})", 4},
    };
    for (const auto& c : cases) {
        // The empty key matters only to `member`, which these cases do not check.
        const auto o = kj::outline(c.text, "");
        EXPECT_TRUE(o.valid) << c.name;
        EXPECT_EQ(o.values, c.values) << c.name;
    }
    // A cut-off text is not valid, so its values stay at 0.
    EXPECT_EQ(kj::outline("[1,", "").values, 0u);  // counted only for whole documents
}

TEST(Json, ParseRefusesADocumentOfMoreValuesThanTheBound) {
    constexpr std::size_t n = kj::kMaxValues;
    static_assert(n % 8 == 0);
    // Eight values of every kind; the reader's count is taken one kind at a time.
    const std::string kinds = R"(null,true,1,-1,1.5,"s",{},[])";
    struct Case {
        const char* name;
        std::string text;
        std::size_t values;
    };
    const Case cases[] = {
        {"every kind, up to the bound", "[" + repeated(kinds, n / 8 - 1) + "," + repeated("0", 7) + "]", n},
        {"every kind, one past", "[" + repeated(kinds, n / 8 - 1) + "," + repeated("0", 8) + "]", n + 1},
        {"keys are no values", R"({"a":[)" + repeated("0", n - 2) + "]}", n},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = kj::parse_or_error(c.text);
        // Accepted exactly when the count is at or below the bound.
        EXPECT_EQ(v.has_value(), c.values <= n);
        if (!v) {
            EXPECT_EQ(v.error().top(), "JSON holds more than 1048576 values");
        }
        // The outline reads either and counts alike, so a refusal for size can be told apart.
        EXPECT_EQ(kj::outline(c.text, "").values, c.values);
    }
    EXPECT_FALSE(kj::parse(cases[1].text));
    // A long text that goes wrong is refused for what is wrong with it, unless the bound
    // comes first.
    EXPECT_NE(kj::parse_or_error("[" + repeated("0", n - 1) + ",]").error().top().find("parse error"), std::string::npos);
    // With n zeros the count reaches n+1 before the ",]", so the size message wins.
    EXPECT_EQ(kj::parse_or_error("[" + repeated("0", n) + ",]").error().top(), "JSON holds more than 1048576 values");
    // Too deep is found before any value is built.
    EXPECT_EQ(kj::parse_or_error(std::string(200, '[') + repeated("0", n) + std::string(200, ']')).error().top(),
              "JSON nests too deeply");
}

TEST(Json, CutShortTellsARecordCutOffFromOtherFaults) {
    // Every beginning of a record, cut anywhere before its end.
    const std::string record = R"({"a":"x\"y\u0001中","b":[1,-2.5e3,true,null],"c":{"d":false}})";
    // Cuts fall inside the escapes, the number and the three-byte character; every one must count
    // as cut short.
    for (std::size_t k = 1; k < record.size(); ++k) EXPECT_TRUE(kj::cut_short(record.substr(0, k))) << k;
    for (const std::string& text : {record, std::string(" ") + record + "\n", std::string("{}"), std::string("7")})
        EXPECT_FALSE(kj::cut_short(text)) << text;
    // Blank, or wrong before the end: not a record cut off.
    for (const std::string& text : {std::string(""), std::string(" \t"), std::string("hello"), std::string("{oops"),
                                    std::string("{\"a\":1 x"), std::string("{\"a\":1}}"), std::string("{\"a\" 1"),
                                    std::string("{\"a\":\"\x01"), std::string("{\"a\"\0x", 6),
                                    std::string(200, '[')})
        EXPECT_FALSE(kj::cut_short(text)) << testing::PrintToString(text);
}

TEST(Json, ANulByteAnywhereMakesTheTextNotJson) {
    using namespace std::string_literals;
    // The reader alone stops at a NUL and keeps what came before it.
    for (const std::string& text : {"{\"a\":1}\0garbage"s, "{\"a\":1}\0"s, "[1]\0[2]"s, "\"x\0y\""s, "\0"s}) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(kj::parse(text));
        const auto e = kj::parse_or_error(text);
        ASSERT_FALSE(e);
        // The position is 1-based: in "[1]\0[2]" the NUL is at index 3, so the message says byte
        // 4.
        EXPECT_EQ(e.error().top(), "JSON holds a NUL byte at byte " + std::to_string(text.find('\0') + 1));
        EXPECT_FALSE(kj::outline(text, "a").valid);
    }
    // The escape is six plain text bytes, with no raw NUL among them.
    EXPECT_TRUE(kj::parse(R"({"s":"\u0000"})"));  // an escaped NUL is an ordinary character
}

TEST(Json, MemberHelpersCheckKinds) {
    // Dereferencing is sound because this literal always parses.
    auto v = *kj::parse(R"({"tool":"read","n":3})");
    EXPECT_EQ(kj::string_member(v, "tool"), "read");
    // "n" holds a number, so asking for a string gives nullopt.
    EXPECT_EQ(kj::string_member(v, "n"), std::nullopt);
    // A non-object yields nullopt rather than throwing.
    EXPECT_EQ(kj::string_member(kj::Json::array(), "tool"), std::nullopt);
    // `member` returns the member of any kind.
    EXPECT_NE(kj::member(v, "n"), nullptr);
    EXPECT_EQ(kj::member(v, "x"), nullptr);
}

TEST(Json, OutlineTellsDeepDocumentsFromJunkAndFindsATopLevelScalar) {
    // 100000 levels: parse refuses this, but the outline reads it as valid.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The id comes after the deep member, so the outline must read through it to find the id.
    const std::string deep_answer = R"({"deep":)" + deep + R"(,"id":7,"jsonrpc":"2.0"})";
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        std::optional<kj::Json> member;
    };
    const Case cases[] = {
        {"flat object", R"({"id":7,"x":[1]})", true, kj::Json(7)},
        {"deep array", deep, true, std::nullopt},
        {"deep content before the id", deep_answer, true, kj::Json(7)},
        {"deep and unbalanced", std::string(100000, '[') + std::string(99999, ']'), false, std::nullopt},
        {"deep and then junk", deep + " x", false, std::nullopt},
        {"not JSON", "fake-mcp starting", false, std::nullopt},
        {"empty", "", false, std::nullopt},
        {"id only nested", R"({"a":{"id":7}})", true, std::nullopt},
        {"id as text", R"({"id":"7"})", true, kj::Json("7")},
        {"id structured", R"({"id":[7]})", true, std::nullopt},
        {"repeated id: the last one", R"({"id":1,"id":2})", true, kj::Json(2)},
        {"structured repeat replaces", R"({"id":1,"id":{}})", true, std::nullopt},
        {"top level array", R"([{"id":7}])", true, std::nullopt},
        {"null id", R"({"id":null})", true, kj::Json(nullptr)},
    };
    for (const auto& c : cases) {
        const auto o = kj::outline(c.text, "id");
        EXPECT_EQ(o.valid, c.valid) << c.name;
        EXPECT_EQ(o.member, c.member) << c.name;
        // Where parse accepts the text, the outline agrees with it.
        if (auto v = kj::parse(c.text)) {
            EXPECT_TRUE(o.valid) << c.name;
            const kj::Json* m = kj::member(*v, "id");
            // Parse's member is turned into the outline's rule: only a scalar or null is reported.
            EXPECT_EQ(m && !m->is_structured() ? std::optional<kj::Json>(*m) : std::nullopt, o.member) << c.name;
        }
    }
}

TEST(Json, RepeatedKeyFindsTheFirstKeyAnObjectHoldsTwice) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> repeated;
    };
    const Case cases[] = {
        {"no repeat", R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", std::nullopt},
        {"top level", R"({"a":"harmless",)" + std::string(70, ' ') + R"("a":"EVIL-ARG"})", "a"},
        {"nested deep inside", R"({"tool":"t","args":{"o":[{"k":1,"k":2}]}})", "k"},
        {"equal once unescaped", R"({"a":1,"\u0061":2})", "a"},
        {"the first repeat in text order", R"({"b":1,"a":1,"a":2,"b":2})", "a"},
        {"an inner repeat before an outer one", R"({"x":{"y":1,"y":2},"x":3})", "y"},
        {"keys differing in case", R"({"a":1,"A":2})", std::nullopt},
        {"an empty key twice", R"({"":1,"":2})", ""},
        {"no object", R"(["a","a"])", std::nullopt},
        {"not JSON after the repeat", R"({"a":1,"a":2)", std::nullopt},
        {"not JSON", "[[EXEC", std::nullopt},
        {"too deep", std::string(200, '[') + R"({"a":1,"a":2})" + std::string(200, ']'), std::nullopt},
    };
    for (const auto& c : cases) {
        // The too deep case gives nullopt, since such a text is no document for the reader.
        EXPECT_EQ(kj::repeated_key(c.text), c.repeated) << c.name;
        // Read together with the document, the repeat is the same; a text that is no document
        // has none.
        std::optional<std::string> noted = "left over";
        const auto v = kj::parse_noting_repeats(c.text, noted);
        EXPECT_EQ(v.has_value(), kj::parse(c.text).has_value()) << c.name;
        // The repeat is reported only when parse succeeds; otherwise noted is left empty.
        EXPECT_EQ(noted, v ? c.repeated : std::nullopt) << c.name;
    }
}

TEST(Json, ALongTextOfFewValuesReadsAsAShortOneDoes) {
    // Longer than the bound in bytes, far below it in values: read, or refused for what is
    // wrong with it.
    const std::string long_string(kj::kMaxValues + 1, 'x');
    const auto v = kj::parse_or_error(R"({"path":")" + long_string + R"("})");
    ASSERT_TRUE(v) << v.error().top();
    EXPECT_EQ((*v)["path"], long_string);
    // The trailing comma is refused as a syntax fault, not for size.
    EXPECT_NE(kj::parse_or_error(R"({"path":")" + long_string + R"(",})").error().top().find("parse error"),
              std::string::npos);
    std::optional<std::string> noted;
    EXPECT_TRUE(kj::parse_noting_repeats(R"({"p":")" + long_string + R"(","p":1})", noted));
    // The long string does not hide the repeat; parse keeps the last "p".
    EXPECT_EQ(noted, "p");
}
