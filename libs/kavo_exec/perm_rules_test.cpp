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

TEST(PermPattern, PatternsThatCanNeverMatchAreNamedWithTheReason) {
    enum Why { none, exact, head, blank, capitals };
    struct Case {
        std::string pattern;
        Why why;
    };
    const Strings servers = {"notes", "git-mcp"};
    const Case cases[] = {
        // Exact patterns: every key ends with ":*)", so none equals one.
        {"exec(lr)", exact},
        {"exec(df:*", exact},
        {"exec(df:*) ", exact},
        {"exec(notes)", exact},
        {"*", exact},
        {")", exact},
        {"", exact},
        // Prefixes that neither begin with "exec(" nor begin it.
        {"rm:*)", head},
        {"Exec(rm:*)", head},
        {" exec(rm:*)", head},
        {"exe(rm)*", head},
        {"EXEC)*", head},
        // Blanks: a proposed name ends at its first blank and is trimmed, so no name holds one
        // or begins with white space; before the capitals, which could not help.
        {"exec(rm -rf:*)", blank},
        {"exec(rm -rf)*", blank},
        {"exec( argr:*)", blank},
        {"exec(lq :*)", blank},
        {"exec( :*)", blank},
        {"exec(\targ:*)", blank},
        {"exec(\u3000x:*)", blank},
        {"exec(\u00a0x)*", blank},
        {"exec(RM -RF:*)", blank},
        // Capital letters: registered names are judged lower-cased, and no server name begins so.
        {"exec(LX:*)", capitals},
        {"exec(Git)*", capitals},
        {"exec(NOTES:*)", capitals},
        {"exec(lx-Y:*)", capitals},
        // Patterns that can match: a command that is not registered yet (the owner may add it),
        // prefixes of "exec(" (every key), non-ASCII letters, which are not lower-cased.
        {"exec(rm:*)", none},
        {"exec(git)*", none},
        // Other white space inside a name stays in it ("执行 a\tb" proposes "a\tb").
        {"exec(a\tb:*)", none},
        {"exec(x\u3000y:*)", none},
        {"exec(x\n:*)", none},
        {"exec(notes:*)", none},
        {"exec(:*)", none},
        {"exec(:*)*", none},
        {"exec(df:*))*", none},
        {"exec(Äpfel:*)", none},
        {")*", none},
        {":*)", none},
        {"exec()*", none},
        {"ex:*)", none},
        {"exec:*)", none},
    };
    for (const auto& c : cases) {
        const auto why = never_matches(c.pattern, servers);
        switch (c.why) {
            case none: EXPECT_EQ(why, std::nullopt) << c.pattern << ": " << why.value_or(""); break;
            case exact: ASSERT_TRUE(why) << c.pattern; EXPECT_THAT(*why, HasSubstr("完全相同")) << c.pattern; break;
            case head: ASSERT_TRUE(why) << c.pattern; EXPECT_THAT(*why, HasSubstr("exec(")) << c.pattern; break;
            case blank: ASSERT_TRUE(why) << c.pattern; EXPECT_THAT(*why, HasSubstr("空格")) << c.pattern; break;
            case capitals: ASSERT_TRUE(why) << c.pattern; EXPECT_THAT(*why, HasSubstr("大写")) << c.pattern; break;
        }
        // A pattern named as never matching indeed matches none of these keys.
        if (why) {
            for (const char* name : {"lr", "lx", "lx-y", "git", "notes", "rm", "df", "exec", "", "rm\t-rf", "lq"}) {
                EXPECT_FALSE(pattern_matches(c.pattern, command_key(name))) << c.pattern << " vs " << name;
            }
        }
    }
    // A server whose name begins with the capitalised name can be matched by it.
    EXPECT_EQ(never_matches("exec(LX:*)", {"LXtools"}), std::nullopt);
    EXPECT_EQ(never_matches("exec(Git)*", {"notes", "Github"}), std::nullopt);
    EXPECT_TRUE(never_matches("exec(Git)*", {"gi"}));
    // A server whose name holds a blank is never proposed by that name either.
    EXPECT_THAT(never_matches("exec(my tools:*)", {"my tools"}).value_or(""), HasSubstr("空格"));
}

TEST(PermPattern, EachNeverMatchingPatternIsOneWarningAtStart) {
    PermRules rules;
    rules.deny = {"exec(LX:*)", "exec(rm:*)", "exec(lr)", "exec(rm -rf:*)"};
    rules.ask = {")*"};
    rules.allow = {"ls:*)", "exec(ls:*)"};
    kavo_core::log::Capture cap;
    warn_never_matching(rules, {});
    const auto warned = cap.find("权限规则永不匹配");
    ASSERT_EQ(warned.size(), 4u);
    const std::pair<std::string, std::string> expected[] = {
        {"deny", "exec(LX:*)"}, {"deny", "exec(lr)"}, {"deny", "exec(rm -rf:*)"}, {"allow", "ls:*)"}};
    for (std::size_t i = 0; i < warned.size(); ++i) {
        EXPECT_EQ(warned[i].level, kavo_core::log::Level::warn);
        EXPECT_EQ(warned[i].target, "kavo_exec");
        EXPECT_EQ(*warned[i].field("list"), expected[i].first);
        EXPECT_EQ(*warned[i].field("pattern"), expected[i].second);
        EXPECT_EQ(*warned[i].field("why"), *never_matches(expected[i].second, {}));
    }
    EXPECT_EQ(cap.records().size(), 4u) << "nothing else is logged";

    cap.clear();
    warn_never_matching(PermRules{{"exec(rm:*)"}, {"exec(git)*"}, {")*"}}, {});
    EXPECT_TRUE(cap.records().empty());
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

TEST_F(PermLoad, EachKeyTheRulesDoNotTakeIsOneWarning) {
    // Ignored as before, but a misspelt or misplaced list would leave the rule the owner meant
    // doing nothing without a word.
    struct Case {
        std::string text;
        Strings keys;
        Strings deny;
    };
    const Case cases[] = {
        {"dney = [\"exec(df:*)\"]\n", {"dney"}, {}},
        {"Deny = [\"exec(df:*)\"]\ndeny = [\"exec(rm:*)\"]\n", {"Deny"}, {"exec(rm:*)"}},
        // Inside a table, each key, dotted, in file order (not the table's byte order).
        {"[permissions]\ndeny = [\"exec(df:*)\"]\nask = [\"exec(x:*)\"]\n", {"permissions.deny", "permissions.ask"}, {}},
        {"perms = { deny = [\"exec(df:*)\"] }\ndeny = []\n", {"perms.deny"}, {}},
        {"zeta = 1\nalpha.beta = 2\n\"two words\" = \"x\"\ndeny = [\"exec(rm:*)\"]\n[empty]\n[[list]]\nx = 1\n",
         {"zeta", "alpha.beta", "\"two words\"", "empty", "list"},
         {"exec(rm:*)"}},
        {"deny = [\"exec(rm:*)\"]\nask = []\nallow = []\n", {}, {"exec(rm:*)"}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kavo_core::log::Capture cap;
        auto r = PermRules::load(write(c.text));
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->deny, c.deny);
        const auto& records = cap.records();
        ASSERT_EQ(records.size(), c.keys.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].level, kavo_core::log::Level::warn);
            EXPECT_EQ(records[i].target, "kavo_exec");
            EXPECT_EQ(records[i].message, "权限文件含未知键, 已忽略(只认顶层的 deny、ask、allow)");
            ASSERT_EQ(records[i].fields.size(), 1u);
            EXPECT_EQ(*records[i].field("key"), c.keys[i]);
        }
        Strings ignored = {"stale"};
        ASSERT_TRUE(PermRules::parse(c.text, &ignored));
        EXPECT_EQ(ignored, c.keys);
    }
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
