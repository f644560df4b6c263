/*
 * Checks toml_writer output two ways: the exact text written, and a round trip through
 * kavo_core::toml_map::parse of a one-key document, which must give back the input.
 */
#include "kavo_soul/toml_writer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_core/toml_map.hpp"

namespace {

namespace tw = kavo_soul::toml_writer;

TEST(TomlWriter, BasicStringsEscapeWhatTomlRequiresAndReadBack) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"看牙医 🦷", "\"看牙医 🦷\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir\)", R"("C:\\dir\\")"},
        {"a\tb\nc\rd\be\ff", R"("a\tb\nc\rd\be\ff")"},
        {std::string("nul\0one\x01us\x1f" "del\x7f", 15), R"("nul\u0000one\u0001us\u001Fdel\u007F")"},
        {"'''\"\"\"", R"("'''\"\"\"")"},
        {"# not a comment = [x]", R"("# not a comment = [x]")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const std::string written = tw::basic_string(c.in);
        EXPECT_EQ(written, c.out);
        auto doc = kavo_core::toml_map::parse("k = " + written + "\n");
        ASSERT_TRUE(doc.has_value()) << doc.error().chain();
        EXPECT_EQ((*doc)["k"].value<std::string>(), c.in);
    }
}

TEST(TomlWriter, InvalidUtf8IsReplacedSoTheFileStillReads) {
    // The input ends with one invalid byte and a truncated three-byte sequence; each becomes a
    // single U+FFFD, as the read-back shows.
    const std::string written = tw::basic_string("ok\xff\xe4\xb8");
    auto doc = kavo_core::toml_map::parse("k = " + written + "\n");
    ASSERT_TRUE(doc.has_value()) << doc.error().chain();
    EXPECT_EQ((*doc)["k"].value<std::string>(), "ok\uFFFD\uFFFD");
}

TEST(TomlWriter, IntegersAndBooleans) {
    // The minimum int64 is written as minus the maximum minus one, because the literal
    // 9223372036854775808 does not fit in a signed 64-bit integer.
    EXPECT_EQ(tw::integer(-9223372036854775807 - 1), "-9223372036854775808");
    EXPECT_EQ(tw::integer(0), "0");
    EXPECT_EQ(tw::boolean(true), "true");
    EXPECT_EQ(tw::boolean(false), "false");
}

}  // namespace
