/*
 * Tests the welcome inventory's parts: tool selection by level; skill groups scanned from a
 * temporary tree with links, empty folders and non-UTF-8 names; the text and colours of the
 * welcome lines; and the drawn body. For the body it checks the top gap, the bottom cut and a
 * fresh disk read on each draw.
 */
#include "tui/welcome.hpp"

#include <filesystem>
#include <gtest/gtest.h>

#include "tui/palette.hpp"
#include "tui/test_util.hpp"

namespace kavo_tui {
namespace {

namespace fs = std::filesystem;
using kavo_testing::TempDir;

// Joins a line's span texts and drops the styles, so lines compare as plain strings.
std::string plain(const Line& l) {
    std::string s;
    for (const auto& sp : l) s += sp.text;
    return s;
}

std::vector<std::string> plain(const std::vector<Line>& ls) {
    std::vector<std::string> out;
    for (const auto& l : ls) out.push_back(plain(l));
    return out;
}

TEST(Inventory, NamesOfOneLevelInListOrder) {
    // The level match is exact and case-sensitive: "Read" is not read.
    const std::vector<Tool> tools = {{"a", "read", ""}, {"b", "write", ""}, {"c", "read", ""}, {"d", "Read", ""}};
    EXPECT_EQ(inventory(tools, "read"), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(inventory(tools, "action"), std::vector<std::string>{});
}

TEST(SkillGroups, FoldersMembersAndCounts) {
    TempDir d;
    const std::string data = d.path().string();
    // Without a skills folder the scan gives no groups.
    EXPECT_TRUE(skill_groups(data).empty());
    for (int i = 1; i <= 7; ++i) fs::create_directories(d / ("skills/ops/m" + std::to_string(i)));
    d.write("skills/ops/SKILL.md", "ignored when there are members");
    d.write("skills/only/SKILL.md", "x");
    fs::create_directories(d / "skills/empty");
    fs::create_directories(d / "skills/.dot/inner");
    d.write("skills/plain.txt", "not a group");
    d.write("skills/files/a.md", "a file is no member");
    fs::create_directories(d / "elsewhere/x");
    // The link to a directory is followed, so linked is a group whose member is x.
    fs::create_directory_symlink(d / "elsewhere", d / "skills/linked");
    fs::create_directories(d / "skills/only2");
    // A member that links to a directory counts as a member too.
    fs::create_directory_symlink(d / "elsewhere/x", d / "skills/only2/y-link");
    fs::create_directories(d / "skills/viaLink");
    fs::create_symlink(d / "skills/only/SKILL.md", d / "skills/viaLink/SKILL.md");
    fs::create_directories(d / "skills/deadlink");
    // SKILL.md reached through a link counts when its target exists; this dead link does not.
    fs::create_symlink(d / "nowhere", d / "skills/deadlink/SKILL.md");
    fs::create_directories(d / ("skills/bad/" + std::string("n\xff")));  // a member name that is not UTF-8
    fs::create_directories(d / ("skills/" + std::string("g\xfe")));      // a group name that is not UTF-8

    const auto groups = skill_groups(data);
    std::vector<std::string> names;
    for (const auto& g : groups) names.push_back(g.name);
    // Names are sorted bytewise. The non-UTF-8 group name appears with its bad byte replaced by
    // the UTF-8 replacement character. plain.txt is a file, so it is no group.
    EXPECT_EQ(names, (std::vector<std::string>{".dot", "bad", "deadlink", "empty", "files", "g\xef\xbf\xbd", "linked",
                                               "only", "only2", "ops", "viaLink"}));
    const auto find = [&](const std::string& n) { return *std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.name == n; }); };
    EXPECT_EQ(find(".dot"), (SkillGroup{".dot", {"inner"}, 1}));
    // bad's only member has an invalid name and is skipped; with no SKILL.md, its count is 0.
    EXPECT_EQ(find("bad"), (SkillGroup{"bad", {}, 0}));
    EXPECT_EQ(find("deadlink"), (SkillGroup{"deadlink", {}, 0}));
    EXPECT_EQ(find("empty"), (SkillGroup{"empty", {}, 0}));
    EXPECT_EQ(find("files"), (SkillGroup{"files", {}, 0}));
    EXPECT_EQ(find("linked"), (SkillGroup{"linked", {"x"}, 1}));
    EXPECT_EQ(find("only"), (SkillGroup{"only", {}, 1}));
    EXPECT_EQ(find("only2"), (SkillGroup{"only2", {"y-link"}, 1}));
    EXPECT_EQ(find("viaLink"), (SkillGroup{"viaLink", {}, 1}));
    const SkillGroup ops = find("ops");
    // Seven members are counted and six kept; the SKILL.md in ops plays no part.
    EXPECT_EQ(ops.count, 7u);
    ASSERT_EQ(ops.members.size(), 6u);
    // Members come in the order the file system lists them, not sorted.
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(d / "skills/ops"))
        if (e.is_directory()) listed.push_back(e.path().filename().string());
    listed.resize(6);
    EXPECT_EQ(ops.members, listed);
}

TEST(WelcomeLines, ToolsByLevelSkillsByGroupAndTheFooter) {
    struct Case {
        const char* name;
        std::vector<Tool> tools;
        std::uint64_t status_skills;
        std::vector<SkillGroup> groups;
        std::vector<std::string> lines;
    };
    std::vector<Tool> nine;
    for (int i = 1; i <= 9; ++i) nine.push_back({"t" + std::to_string(i), "read", ""});
    std::vector<SkillGroup> fifteen;
    // Fifteen groups, g10 to g24: only g10 to g23 get lines, but the footer sums all fifteen.
    for (int i = 10; i < 25; ++i) fifteen.push_back({"g" + std::to_string(i), {}, 1});
    std::vector<std::string> fifteen_lines = {" Available Tools (0)", "", " Available Skills (15)"};
    for (int i = 10; i < 24; ++i) fifteen_lines.push_back("  g" + std::to_string(i) + ": 1 skill");
    fifteen_lines.push_back("");
    fifteen_lines.push_back("  0 tools | 15 skills | /help for commands");
    // The status count goes into the skills header and the summed group counts into the footer. In
    // "nothing" that is 3 against 0; in the mixed case it is 1 against 7 + 1 + 0 = 8. The admin
    // tool is counted in the tools header but gets no line.
    const Case cases[] = {
        {"nothing", {}, 3, {}, {" Available Tools (0)", "", " Available Skills (3)", "", "  0 tools | 0 skills | /help for commands"}},
        {"nine read tools", nine, 0, {},
         {" Available Tools (9)", "  read: t1, t2, t3, t4, t5, t6, t7, t8, +1 more", "", " Available Skills (0)", "",
          "  9 tools | 0 skills | /help for commands"}},
        {"levels in order, other levels only counted",
         {{"x", "action", ""}, {"w", "write", ""}, {"r", "read", ""}, {"adm", "admin", ""}},
         1,
         {{"ops", {"a", "b", "c", "d", "e", "f"}, 7}, {"solo", {}, 1}, {"void", {}, 0}},
         {" Available Tools (4)", "  read: r", "  write: w", "  action: x", "", " Available Skills (1)",
          "  ops: a, b, c, d, e, f, +1 more", "  solo: 1 skill", "  void: 1 skill", "",
          "  4 tools | 8 skills | /help for commands"}},
        {"fifteen groups: fourteen listed, all summed", {}, 15, fifteen, fifteen_lines},
    };
    for (const auto& c : cases) EXPECT_EQ(plain(welcome_lines(c.tools, c.status_skills, c.groups)), c.lines) << c.name;

    // Lines here: 0 tools header, 1 read, 2 blank, 3 skills header, 4 group g, 5 blank, 6 footer.
    const auto l = welcome_lines({{"r", "read", ""}}, 0, {{"g", {"m"}, 1}});
    EXPECT_EQ(l[0][0].style, fg(GOLD, true));
    EXPECT_EQ(l[1][0].style, fg(AMBER));
    EXPECT_EQ(l[1][1].style, fg(GREY));
    EXPECT_EQ(l[3][0].style, fg(GOLD, true));
    EXPECT_EQ(l[4][0].style, fg(AMBER));
    EXPECT_EQ(l[4][1].style, fg(GREY));
    EXPECT_EQ(l[6][0].style, fg(BRONZE));
}

TEST(WelcomeBody, StartsOnTheFourthRowAndIsCutAtTheBottom) {
    TempDir d;
    testing::EnvVar data("KAVO_DATA", d.path().c_str());
    // Eight rows hold the three blank rows, the tools header, the read line, a blank, the skills
    // header and the blank before the footer. The footer would need a ninth row and is cut.
    Buffer b(Rect{0, 0, 40, 8});
    Frame f(b);
    render_welcome(f, b.area(), {{"r", "read", ""}}, 0, default_places());
    std::vector<std::string> rows;
    for (std::uint16_t y = 0; y < 8; ++y) {
        std::string t;
        for (std::uint16_t x = 0; x < 40; ++x) text::append_utf8(t, b.at(x, y).ch);
        while (!t.empty() && t.back() == ' ') t.pop_back();
        rows.push_back(t);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"", "", "", " Available Tools (1)", "  read: r", "", " Available Skills (0)", ""}));
    // Skills are read from disk at every frame.
    fs::create_directories(d / "skills/new/one");
    Buffer c(Rect{0, 0, 60, 12});
    Frame g(c);
    render_welcome(g, c.area(), {}, 0, default_places());
    std::string t;
    for (std::uint16_t x = 0; x < 60; ++x) text::append_utf8(t, c.at(x, 6).ch);
    // With no tools, the tools header is followed by a blank line and then the skills header, so
    // the group lands on row 6.
    EXPECT_EQ(t.substr(0, 13), "  new: one   ");
}

}  // namespace
}  // namespace kavo_tui
