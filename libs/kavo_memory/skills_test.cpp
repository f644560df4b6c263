/*
 * Tests `parse_skill` against a table of file texts, then `SkillStore` on temporary skill folders:
 * its loading order, what it skips, its log line, how `recall` ranks and cuts, and how `walk`
 * follows folder links. Each library test builds its tree below the fixture's "skills" folder
 * before calling `SkillStore::open` or `walk`. The expected names and trigger texts follow from
 * the sorted paths and from the way a trigger text is built from the folder name and tags.
 */
#include "kavo_memory/skills.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_core/log.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kavo_memory::skills;
using kavo_testing::TempDir;
using V = std::vector<std::string>;

TEST(SkillParse, FrontMatterTable) {
    struct Case {
        std::string name;
        std::string text;
        std::string description;
        std::string body;
        // Every case is written to the same "pdf-tools" folder, so the name and the start of each
        // trigger text are fixed.
        std::string trigger_text;  // for the folder "pdf-tools"
    };
    const std::vector<Case> cases = {
        {"full front matter", "---\ndescription: 读写PDF\ntags: [pdf, 表格]\n---\n\n正文\n", "读写PDF", "正文",
         "pdf tools pdf-tools pdf, 表格"},
        {"CRLF and blank lines after the opening dashes",
         "---\r\n\r\ndescription:  说明  \r\ntags: [a]\r\n---\r\n正文\r\n", "说明", "正文", "pdf tools pdf-tools a"},
        {"no front matter but a dash line cuts the text there",
         "description: 在前面\n正文一\n---\n正文二", "在前面", "正文二", "pdf tools pdf-tools "},
        {"no front matter and no dash line", "\n  只有正文\n第二行  \n", "无说明", "只有正文\n第二行",
         "pdf tools pdf-tools "},
        {"empty description stays empty", "---\ndescription:\n---\nb", "", "b", "pdf tools pdf-tools "},
        {"tags without brackets are empty", "---\ntags: a, b\n---\nb", "无说明", "b", "pdf tools pdf-tools "},
        {"tags without closing bracket run to the line end", "---\ntags: [a, b\n---\nb", "无说明", "b",
         "pdf tools pdf-tools a, b"},
        {"first key wins, keys are exact", "---\nDescription: X\ndescription : Y\ndescription: 一\ndescription: 二\n---\nb",
         "一", "b", "pdf tools pdf-tools "},
        {"rest of the closing line belongs to the body", "---\ndescription: d\n-----\n  body", "d", "--\n  body",
         "pdf tools pdf-tools "},
        {"leading dashes without a closing line: the whole file is the body", "---\ndescription: d\nbody",
         "无说明", "---\ndescription: d\nbody", "pdf tools pdf-tools "},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the one file, so no case sees another's text.
        const auto p = dir.write("pdf-tools/SKILL.md", c.text);
        auto ps = parse_skill(p);
        ASSERT_TRUE(ps.has_value());
        EXPECT_EQ(ps->skill.name, "pdf-tools");
        EXPECT_EQ(ps->skill.description, c.description);
        EXPECT_EQ(ps->skill.body, c.body);
        EXPECT_EQ(ps->trigger_text, c.trigger_text);
    }
}

TEST(SkillParse, UnusableFiles) {
    TempDir dir;
    // A byte that is not UTF-8 in the content gives nothing, even though the front matter is fine.
    EXPECT_FALSE(parse_skill(dir.write("bad/SKILL.md", "description: x\n\xff")).has_value());
    EXPECT_FALSE(parse_skill(dir / "none/SKILL.md").has_value());
    // A folder named "SKILL.md" cannot be read as a file, so it gives nothing.
    fs::create_directories(dir / "folder/SKILL.md");
    EXPECT_FALSE(parse_skill(dir / "folder/SKILL.md").has_value());
    // The working folder is changed so that the relative paths below have an empty parent and the
    // parent "." respectively.
    kavo_testing::ChangeDir cd(dir.path());
    dir.write("SKILL.md", "x");
    EXPECT_FALSE(parse_skill("SKILL.md").has_value());
    EXPECT_FALSE(parse_skill("./SKILL.md").has_value());
    // A folder name that is not UTF-8 is read with replacement characters.
    auto odd = parse_skill(dir.write("a\xff" "b/SKILL.md", "x"));
    ASSERT_TRUE(odd.has_value());
    // The three bytes are the UTF-8 form of the replacement character.
    EXPECT_EQ(odd->skill.name, "a\xEF\xBF\xBD" "b");
}

class SkillLibrary : public ::testing::Test {
protected:
    // Skills live one level below the temporary folder, so a test can also put files beside the
    // skills folder or replace it.
    fs::path skills() const { return dir_ / "skills"; }
    void put(const std::string& rel, const std::string& text) { dir_.write("skills/" + rel, text); }
    TempDir dir_;
};

TEST_F(SkillLibrary, LoadsInComponentOrderAndSkipsWhatIsNoSkill) {
    put("a-b/SKILL.md", "---\ndescription: 连字符\n---\nab");
    put("a/SKILL.md", "---\ndescription: 甲\n---\na");
    put("a/sub/SKILL.md", "---\ndescription: 子\n---\nsub");
    // Skipped: the two hidden folders, the lower-case file name, the file that is not UTF-8 and
    // the root file whose name only ends in "SKILL.md".
    put(".git/SKILL.md", "hidden");
    put("a/.hidden/SKILL.md", "hidden");
    put("lower/skill.md", "wrong case");
    put("bad/SKILL.md", "\xff");
    // A skill file directly in the skills folder takes the name "skills".
    put("SKILL.md", "---\ndescription: 根\n---\nroot");
    put(".dotfile-SKILL.md", "not the name");

    kavo_core::log::Capture cap;
    const SkillStore store = SkillStore::open(skills());
    V names;
    for (const auto& s : store.skill_list()) names.push_back(s.name);
    // Paths sort component by component, byte by byte: "SKILL.md" comes before "a" because
    // upper-case letters sort first, "a/SKILL.md" comes before "a/sub/SKILL.md", and both come
    // before "a-b".
    EXPECT_EQ(names, (V{"skills", "a", "sub", "a-b"}));
    EXPECT_EQ(store.catalog(), "skills: 根\na: 甲\nsub: 子\na-b: 连字符");
    const auto logs = cap.find("技能库装载完成(目录常驻+触发词召回)");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, kavo_core::log::Level::info);
    EXPECT_EQ(logs[0].target, "kavo_memory::skills");
    ASSERT_NE(logs[0].field("n"), nullptr);
    // The count is logged once per load, as text.
    EXPECT_EQ(*logs[0].field("n"), "4");
}

TEST_F(SkillLibrary, MissingFolderOrFileGivesEmptyLibrary) {
    for (bool as_file : {false, true}) {
        // The second round puts a plain file where the skills folder should be; it is no folder,
        // so the library stays empty.
        if (as_file) dir_.write("skills", "a file");
        kavo_core::log::Capture cap;
        const SkillStore store = SkillStore::open(skills());
        EXPECT_TRUE(store.skill_list().empty());
        EXPECT_EQ(store.catalog(), "");
        EXPECT_TRUE(store.recall("anything at all").empty());
        const auto logs = cap.find("技能库装载完成(目录常驻+触发词召回)");
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(*logs[0].field("n"), "0");
    }
}

TEST_F(SkillLibrary, RecallNeedsTwoHitsAndRanksByCountThenPosition) {
    put("pdf-tools/SKILL.md", "---\ndescription: 读写PDF\ntags: [pdf, 表格]\n---\nPDF 正文");
    // The "sheet" trigger text holds each of its two tags once, and its folder name has no dash.
    put("sheet/SKILL.md", "---\ntags: [报表, 导出]\n---\n表格正文");
    const SkillStore store = SkillStore::open(skills());

    // One folder-name token is two hits; "pdf" stands three times in the trigger text.
    EXPECT_EQ(store.recall("some tools please"), V{"## 技能 pdf-tools(全文)\nPDF 正文"});
    EXPECT_EQ(store.recall("PDF"), V{"## 技能 pdf-tools(全文)\nPDF 正文"});
    // A single tag token that occurs once is not enough; two are.
    EXPECT_TRUE(store.recall("报表").empty());
    EXPECT_EQ(store.recall("报表 导出"), V{"## 技能 sheet(全文)\n表格正文"});
    // Query tokens count once however often they are repeated.
    EXPECT_TRUE(store.recall("报表 报表 报表").empty());
    // More hits first: pdf (3) before sheet (2).
    EXPECT_EQ(store.recall("导出 报表 pdf"),
              (V{"## 技能 pdf-tools(全文)\nPDF 正文", "## 技能 sheet(全文)\n表格正文"}));
}

TEST_F(SkillLibrary, EqualCountsKeepTheEarliestTwoAndLongBodiesAreCut) {
    std::string long_body;
    // The first 4000 characters are "字" and the rest "尾", so a cut at 4000 characters leaves only
    // "字".
    for (int i = 0; i < 5000; ++i) long_body += (i < 4000 ? "字" : "尾");
    put("c-tool/SKILL.md", "c");
    put("a-tool/SKILL.md", long_body);
    // All three trigger texts are alike in form, so "tool" gives each the same count; after
    // sorting, a and b hold the two lowest positions and c is left out.
    put("b-tool/SKILL.md", "b");
    const SkillStore store = SkillStore::open(skills());
    const auto got = store.recall("tool");
    ASSERT_EQ(got.size(), 2u);
    std::string cut;
    for (int i = 0; i < 4000; ++i) cut += "字";
    EXPECT_EQ(got[0], "## 技能 a-tool(全文)\n" + cut);
    EXPECT_EQ(got[1], "## 技能 b-tool(全文)\nb");
}

TEST_F(SkillLibrary, LinkedFoldersAreFollowedButNeverLoop) {
    put("real/SKILL.md", "---\ndescription: 真\n---\nreal");
    dir_.write("outside/ext/SKILL.md", "---\ndescription: 外\n---\next");
    // A link back to the skills folder, a link to its own folder, and a link outside.
    fs::create_directory_symlink(skills(), skills() / "real" / "loop");
    fs::create_directory_symlink(".", skills() / "real" / "self");
    fs::create_directory_symlink(dir_ / "outside", skills() / "linked");
    // A dangling link fails `stat` and is not named "SKILL.md", so it adds nothing.
    fs::create_directory_symlink(dir_ / "nowhere", skills() / "dangling");
    // A second link to the same folder is no loop: the folder is searched again there.
    fs::create_directory_symlink(dir_ / "outside", skills() / "zz-again");

    std::vector<fs::path> files;
    walk(skills(), files);
    // The three files are real/SKILL.md and ext/SKILL.md, reached once through "linked" and once
    // through "zz-again".
    EXPECT_EQ(files.size(), 3u);
    const SkillStore store = SkillStore::open(skills());
    V names;
    for (const auto& s : store.skill_list()) names.push_back(s.name);
    // Sorted paths put "linked" before "real" before "zz-again", which gives this order of names.
    EXPECT_EQ(names, (V{"ext", "real", "ext"}));
}

TEST_F(SkillLibrary, ALinkToASiblingSkillHidesNeitherFolder) {
    put("pdf-tools/SKILL.md", "---\ndescription: 读写PDF\n---\nbody");
    fs::create_directory_symlink(skills() / "pdf-tools", skills() / "alias");
    // A loop below a linked folder still ends: the link leads back onto the current path.
    fs::create_directory_symlink(skills(), skills() / "pdf-tools" / "up");
    const SkillStore store = SkillStore::open(skills());
    V names;
    for (const auto& s : store.skill_list()) names.push_back(s.name + ":" + s.description);
    // "alias/SKILL.md" sorts before "pdf-tools/SKILL.md", and both load the same file.
    EXPECT_EQ(names, (V{"alias:读写PDF", "pdf-tools:读写PDF"}));
}

}  // namespace
