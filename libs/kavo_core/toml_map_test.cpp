#include "kavo_core/toml_map.hpp"

#include <gtest/gtest.h>

namespace tmap = kavo_core::toml_map;

TEST(TomlMap, ImplicitTablesAreVisitedWhereTheirFirstChildStands) {
    // `b` is made implicitly by [b.inner], which stands after `a`; a bad value in both must
    // report the one that comes first in the file.
    auto doc = tmap::parse("[a]\nx = 1\n[b.inner]\nx = 2\n");
    ASSERT_TRUE(doc);
    std::string ax, bx;
    auto inner = [&](std::string& out) {
        return [&out](const toml::node& n) { return tmap::read_struct(n, "Inner", {tmap::string_member("x", out)}); };
    };
    auto b = [&](const toml::node& n) { return tmap::read_struct(n, "B", {tmap::struct_member("inner", inner(bx))}); };
    auto r = tmap::read_struct(*doc, "Root", {tmap::struct_member("b", b), tmap::struct_member("a", inner(ax))});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "TOML parse error at line 2, column 5: invalid type: integer `1`, expected a string for key `a.x`");
}

TEST(TomlMap, KindsAreNeverConverted) {
    struct Case { const char* text; const char* expect; };
    const Case cases[] = {
        {"v = 1.5", "invalid type: float `1.5`, expected u64"},
        {"v = -1", "invalid value: integer `-1`, expected u64"},
        {"v = \"5\"", "invalid type: string \"5\", expected u64"},
        {"v = 1979-05-27", "invalid type: datetime, expected u64"},
    };
    for (const auto& c : cases) {
        auto doc = tmap::parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        std::uint64_t v = 0;
        auto r = tmap::read_struct(*doc, "S", {tmap::u64_member("v", v)});
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().top().find(c.expect), std::string::npos) << r.error().top();
    }
}

TEST(TomlMap, SyntaxErrorsAndBadUtf8AreRefusedBeforeMapping) {
    auto dup = tmap::parse("a = 1\na = 2\n");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().top().find("line 2"), std::string::npos) << dup.error().top();
    auto bad = tmap::parse("a = \"\xC3\x28\"");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().top(), "stream did not contain valid UTF-8");
}
