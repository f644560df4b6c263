#include "kavo_exec/perm_rules.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavo_core/log.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace kavo_exec {
namespace {

using kavo_testing::TempDir;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

TEST(PermPattern, MatchesTheCommandKey) {
    struct Case {
        std::string pattern, name;
        bool match;
    };
    const Case cases[] = {
        {"exec(git:*)", "git", true},
        {"exec(git:*)", "github", true},  // the prefix ends before the colon
        {"exec(git:*)", "gitk", true},
        {"exec(git:*)", "gi", false},
        {"exec(git:*)", "Git", false},
        {"exec(Git:*)", "git", false},
        {"exec(git)*", "git", true},
        {"exec(git)*", "gitweb", true},
        {"exec(git)*", "egit", false},
        {")*", "anything", true},
        {")*", "", true},
        {":*)", "df", true},
        {"exec(git)", "git", false},  // exact, and every key ends with ":*)"
        {"exec(df:*)", "df", true},
        {"exec(df:*", "df", false},
        {"exec(df:*) ", "df", false},
        {"*", "df", false},
        {")", "df", false},
        {"", "df", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pattern_matches(c.pattern, command_key(c.name)), c.match) << c.pattern << " vs " << c.name;
    }
    EXPECT_EQ(command_key("df"), "exec(df:*)");
    EXPECT_TRUE(pattern_matches("exec(df:*", "exec(df:*"));  // identical text
    EXPECT_TRUE(list_matches({"exec(a:*)", "exec(b:*)"}, "exec(b:*)"));
    EXPECT_FALSE(list_matches({}, "exec(b:*)"));
}

class PermLoad : public ::testing::Test {
protected:
    TempDir dir;
    std::string write(std::string_view text) { return dir.write("perms.toml", text).string(); }
};

TEST_F(PermLoad, MissingFileGivesEmptyRulesSilently) {
    kavo_core::log::Capture cap;
    auto r = PermRules::load((dir / "none.toml").string());
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->deny.empty() && r->ask.empty() && r->allow.empty());
    EXPECT_TRUE(cap.records().empty());
}

TEST_F(PermLoad, ReadsTheThreeListsInFileOrder) {
    auto r = PermRules::load(write("extra = 5\nallow = [\"exec(b:*)\", \"exec(a:*)\", \")*\"]\n[other]\nx = 1\n"));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->deny.empty());
    EXPECT_TRUE(r->ask.empty());
    EXPECT_EQ(r->allow, (Strings{"exec(b:*)", "exec(a:*)", ")*"}));

    r = PermRules::load(write("deny = [\"exec(rm:*)\"]\nask = []\nallow = [\"exec(df:*)\"]\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->deny, Strings{"exec(rm:*)"});
    EXPECT_EQ(r->allow, Strings{"exec(df:*)"});
}

TEST_F(PermLoad, AFileThatExistsButIsUnusableEndsTheStart) {
    // Dropping the whole file would silently lift every deny rule.
    struct Case {
        std::string text, top, reason;
    };
    const Case cases[] = {
        {"deny = [\"exec(rm:*)\"]\nask = \"exec(x:*)\"\n", "解析权限文件失败 ", "invalid type: string"},
        {"deny = [\"exec(rm:*)\", 5]\n", "解析权限文件失败 ", "invalid type: integer `5`"},
        {"deny = [\"a\"]\ndeny = [\"b\"]\n", "解析权限文件失败 ", "TOML parse error"},
        {"deny = [\n", "解析权限文件失败 ", "TOML parse error"},
        {"deny = [\"\xff\"]\n", "读取权限文件失败 ", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = write(c.text);
        auto r = PermRules::load(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().top(), c.top + path);
        EXPECT_THAT(r.error().chain(), HasSubstr(c.reason));
    }
}

TEST_F(PermLoad, APathHoldingNulIsAReadErrorNotTheFileBeforeIt) {
    const std::string path = write("deny = []\n") + std::string("\0.d", 3);
    auto r = PermRules::load(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "读取权限文件失败 " + path + ": file name contained an unexpected NUL byte");
}

TEST_F(PermLoad, AFolderInPlaceOfTheFileIsAReadError) {
    std::filesystem::create_directory(dir / "perms.toml");
    auto r = PermRules::load((dir / "perms.toml").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "读取权限文件失败 " + (dir / "perms.toml").string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace kavo_exec
