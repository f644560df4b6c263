/*
 * Checks the mapping rules through parse and read_struct: errors follow the file's order rather
 * than the member order, value kinds are never converted, and syntax errors and invalid UTF-8 are
 * refused by parse. It also checks that the nesting limit counts key parts, table headers, inline
 * tables and arrays together. Each case compares either the whole message or the part of it that
 * names the kind or the position.
 */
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
        // Returns a Reader that stores `x` into `out`; `out` is captured by reference, so it must
        // outlive the read, as ax and bx do.
        return [&out](const toml::node& n) { return tmap::read_struct(n, "Inner", {tmap::string_member("x", out)}); };
    };
    auto b = [&](const toml::node& n) { return tmap::read_struct(n, "B", {tmap::struct_member("inner", inner(bx))}); };
    auto r = tmap::read_struct(*doc, "Root", {tmap::struct_member("b", b), tmap::struct_member("a", inner(ax))});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "TOML parse error at line 2, column 5: invalid type: integer `1`, expected a string for key `a.x`");
}

TEST(TomlMap, KindsAreNeverConverted) {
    struct Case { const char* text; const char* expect; };
    // A float, a string and a date are the wrong kind (invalid type), while -1 is the right kind
    // but outside u64's range (invalid value); only this part of the message is compared.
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
    // The escaped bytes form no valid UTF-8, so parse refuses the text with the bare stream
    // message and no position.
    auto bad = tmap::parse("a = \"\xC3\x28\"");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().top(), "stream did not contain valid UTF-8");
}

namespace {

// Joins `parts` copies of `part` with dots: dotted(3) gives "x.x.x", and zero parts give an empty
// string.
std::string dotted(std::size_t parts, std::string_view part = "x") {
    std::string s;
    for (std::size_t i = 0; i < parts; ++i) {
        if (i) s += '.';
        s += part;
    }
    return s;
}

// Gives `n` copies of `s` back to back: repeat("[", 3) gives "[[[".
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(TomlMap, DocumentsNestedTooDeepAreRefusedBeforeTheReaderRecursesIntoThem) {
    const std::string too_deep = "keys, table headers and nested values go deeper than 128 levels";
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: parses
    };
    // With 128 braces, the key `b` of the innermost table is the 129th level counting `a`; `a = `
    // fills columns 1 to 4 and each `{b = ` five more, so that `b` is at 4 + 5 * 127 + 2 = 641. In
    // the dotted case, `a = { ` is six columns and the 100-part key 199, so ` = { ` brings the
    // deep key to column 211.
    const Case cases[] = {
        {"a dotted key of 40000 parts", dotted(40000) + " = 1\n", "at line 1, column 1"},
        {"a header of 40000 parts", "a = 1\n\n  [" + dotted(40000) + "]\n", "at line 3, column 3"},
        {"an array-of-tables header of 40000 parts", "[[" + dotted(40000) + "]]\n", "at line 1, column 1"},
        {"a dotted key of 128 parts", dotted(128) + " = 1\n", ""},
        {"a dotted key of 129 parts", dotted(129) + " = 1\n", "at line 1, column 1"},
        {"quoted and blank-separated parts count too", dotted(129, "\"a.b\" ") + " = 1\n", "at line 1, column 1"},
        {"a header adds to the keys under it", "[" + dotted(100) + "]\nok = 1\n" + dotted(28) + " = 1\n" +
                                                   dotted(29) + " = 1\n",
         "at line 4, column 1"},
        {"an array of tables counts one more level", "[[" + dotted(127) + "]]\nk = 1\n", "at line 2, column 1"},
        {"inline tables nest", "a = " + repeat("{b = ", 127) + "1" + repeat("}", 127) + "\n", ""},
        {"inline tables nest too deep", "a = " + repeat("{b = ", 128) + "1" + repeat("}", 128) + "\n",
         "at line 1, column " + std::to_string(5 + 5 * 127 + 1)},
        {"dotted keys inside inline tables", "a = { " + dotted(100) + " = { " + dotted(40000) + " = 1 } }\n",
         "at line 1, column 211"},
        {"arrays nest", "a = " + repeat("[", 127) + repeat("]", 127) + "\n", ""},
        {"arrays nest too deep", "a = [\n" + repeat("[", 200) + repeat("]", 200) + "]\n", "at line 2, column 128"},
        {"inline tables inside arrays", "a = [1, {" + dotted(127) + " = 2}]\n", "at line 1, column 10"},
        // Dots in strings, comments and values are no key parts.
        {"strings, comments and values", "s = \"" + dotted(5000) + "\"\nl = '" + dotted(5000) + "'\n# " +
                                             dotted(5000) + "\nm = \"\"\"\n\\\"\"\" " + dotted(5000) +
                                             " \"\"\"\"\"\nml = '''\n" + dotted(5000) + "''''\nf = 1.5\n" +
                                             "d = 1979-05-27 07:32:00.999 # " + dotted(5000) + "\n" +
                                             "arr = [ # " + dotted(5000) + "\n  \"" + dotted(5000) + "\",\n]\n" +
                                             "t = { \"" + dotted(5000) + "\" = 1, e = 1e+5, i = -inf }\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = tmap::parse(c.text);
        // An empty expected error marks a document that must parse; the streamed error is
        // evaluated only when the expectation fails.
        if (c.error.empty()) {
            EXPECT_TRUE(doc) << doc.error().top();
        } else {
            // A document that parses ends the whole test here, since ASSERT returns from the test
            // body, and so doc.error() is never read on a success.
            ASSERT_FALSE(doc);
            EXPECT_EQ(doc.error().top(), "TOML parse error " + c.error + ": " + too_deep);
        }
    }
}
