#include "kavo_core/json.hpp"

#include <gtest/gtest.h>

namespace kj = kavo_core::json;

TEST(Json, DumpIsCompactKeySortedAndNeverThrowsOnBadUtf8) {
    kj::Json v = {{"role", "user"}, {"content", "你好"}, {"a", {1, 2}}};
    EXPECT_EQ(kj::dump(v), R"({"a":[1,2],"content":"你好","role":"user"})");
    kj::Json bad = std::string("x\xFFy");
    EXPECT_EQ(kj::dump(bad), "\"x\xEF\xBF\xBDy\"");
    EXPECT_EQ(kj::dump(kj::Json(std::string("\x01\"\\/"))), R"("\u0001\"\\/")");
}

TEST(Json, ParseRefusesJunkAndDeepNestingWithoutThrowing) {
    EXPECT_TRUE(kj::parse(R"({"a":[1,{"b":null}]})"));
    EXPECT_FALSE(kj::parse(""));
    EXPECT_FALSE(kj::parse("{\"a\":"));
    EXPECT_FALSE(kj::parse("1 2"));
    EXPECT_FALSE(kj::parse(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_TRUE(kj::parse(R"({"s":"[[[[[[["})"));  // brackets inside strings are not nesting
    auto e = kj::parse_or_error("{oops}");
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().top().find("parse error"), std::string::npos);
}

TEST(Json, MemberHelpersCheckKinds) {
    auto v = *kj::parse(R"({"tool":"read","n":3})");
    EXPECT_EQ(kj::string_member(v, "tool"), "read");
    EXPECT_EQ(kj::string_member(v, "n"), std::nullopt);
    EXPECT_EQ(kj::string_member(kj::Json::array(), "tool"), std::nullopt);
    EXPECT_NE(kj::member(v, "n"), nullptr);
    EXPECT_EQ(kj::member(v, "x"), nullptr);
}
