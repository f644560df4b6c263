/*
 * Tests the heading gate in two parts. verify is given texts whose headings are complete,
 * reordered, absent, buried in prose or code, or wrongly spaced. load is run against a real
 * temporary file, the same file after an edit, and paths that cannot be read. Each expected error
 * is built as the fixed head and tail of the message around the quoted list of missing headings.
 */
#include "kavo_soul/soul.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_testing/temp_dir.hpp"

namespace {

using kavo_soul::Soul;

const std::string kHeadText = "SOUL.md 七件套不完整, 缺节: ";
const std::string kTailText = " —— 按铁律拒绝启动(17.14-①)";

// Builds a text with every required heading in table order, each followed by a line of body text,
// so it always passes verify.
std::string all_headings() {
    std::string s;
    for (auto h : kavo_soul::kRequiredHeadings) s += std::string(h) + "\n一些文字\n";
    return s;
}

TEST(SoulVerify, ReportsMissingHeadingsInTableOrder) {
    struct Case {
        std::string name;
        std::string text;
        std::string missing;  // empty: passes
    };
    std::string reversed;
    for (auto it = kavo_soul::kRequiredHeadings.rbegin(); it != kavo_soul::kRequiredHeadings.rend(); ++it)
        reversed += std::string(*it) + "\n";
    // Leaves out the fifth and seventh headings of the table; only those two, in table order,
    // should be reported.
    std::string no_five_seven = "## 身份\n## 目的\n## 价值观顺位\n## 铁律\n## 自主意识\n";
    const std::vector<Case> cases = {
        {"complete", all_headings(), ""},
        {"reverse order", reversed, ""},
        {"empty", "",
         R"(["## 身份", "## 目的", "## 价值观顺位", "## 铁律", "## 性格", "## 自主意识", "## 自主循环"])"},
        {"fifth and seventh missing", no_five_seven, R"(["## 性格", "## 自主循环"])"},
        {"three number signs and more title words count",
         "### 身份证明\n## 目的\n## 价值观顺位\n## 铁律\n## 性格\n## 自主意识\n## 自主循环", ""},
        {"inside a sentence or code block",
         "我们说 ## 身份 和 ## 目的\n```\n## 价值观顺位 ## 铁律 ## 性格\n```\n## 自主意识## 自主循环", ""},
        {"no blank or two blanks do not count",
         "##身份\n##  身份\n## 目的\n## 价值观顺位\n## 铁律\n## 性格\n## 自主意识\n## 自主循环", R"(["## 身份"])"},
        {"only 自主循环 missing", "## 身份 ## 目的 ## 价值观顺位 ## 铁律 ## 性格 ## 自主意识", R"(["## 自主循环"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Soul::verify(c.text);
        // An empty expectation means the text must pass; if it fails, the printed error chain
        // shows why.
        if (c.missing.empty()) {
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
        } else {
            ASSERT_FALSE(r.has_value());
            // The error must hold exactly one message with no causes: the head, the
            // comma-separated quoted names, then the tail.
            EXPECT_EQ(r.error().messages(), std::vector<std::string>{kHeadText + c.missing + kTailText});
        }
    }
}

TEST(SoulLoad, KeepsTextAndRereadsEveryCall) {
    kavo_testing::TempDir dir;
    const auto p = dir.write("SOUL.md", all_headings()).string();
    auto s = Soul::load(p);
    ASSERT_TRUE(s.has_value()) << s.error().chain();
    EXPECT_EQ(s->soul_text(), all_headings());

    // Rewriting the file between loads shows that load reads it again rather than reusing the
    // first result; only the first heading remains, so the other six are reported.
    dir.write("SOUL.md", "## 身份\n");
    auto again = Soul::load(p);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().top(),
              kHeadText + R"(["## 目的", "## 价值观顺位", "## 铁律", "## 性格", "## 自主意识", "## 自主循环"])" +
                  kTailText);
    // A failed check adds no read context, so the error carries no causes.
    EXPECT_TRUE(again.error().causes().empty());
}

TEST(SoulLoad, ReadFailuresCarryPathAndSystemCause) {
    kavo_testing::TempDir dir;
    const std::string missing = (dir / "nope/SOUL.md").string();
    const std::string folder = (dir / "folder").string();
    std::filesystem::create_directories(folder);
    // All headings present, but one byte that is not UTF-8: the read fails before the check.
    const std::string bad = dir.write("bad.md", all_headings() + "\xff").string();

    struct Case {
        std::string path;
        std::string cause;
    };
    // Each failure yields two messages, the context naming the path and then the reader's own
    // cause. The first path lies under a folder that does not exist. The second exists but is a
    // directory. The third fails UTF-8 decoding before verify ever runs.
    for (const auto& c : std::vector<Case>{{missing, "No such file or directory (os error 2)"},
                                           {folder, "Is a directory (os error 21)"},
                                           {bad, "stream did not contain valid UTF-8"}}) {
        SCOPED_TRACE(c.path);
        auto r = Soul::load(c.path);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().messages(), (std::vector<std::string>{"SOUL.md 读取失败: " + c.path, c.cause}));
    }
}

}  // namespace
