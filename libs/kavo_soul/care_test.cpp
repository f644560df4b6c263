/*
 * Tests for CareList numbering, settling and reminder windows, for rendering, parsing and saving
 * the care file, and for CareEngine's loading, moving aside of bad files, confirming, listing and
 * reminder scans with both callback kinds. The helpers care() and read_back() build a
 * reminder-ready care and reread a saved file. The Engine fixture gives each test its own
 * temporary folder, a clock that returns the member `now` on every call, and a default callback
 * that records each text in `sent`.
 */
#include "kavo_soul/care.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavo_core/fs.hpp"
#include "kavo_core/log.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kavo_soul::care::Care;
using kavo_soul::care::CareEngine;
using kavo_soul::care::CareList;
using kavo_soul::care::File;
using kavo_soul::care::Item;
using kavo_soul::care::Reminder;
using testing::ElementsAre;

// The defaults give a confirmed care with status "active", the only kind due_now reminds; led and
// fired start false.
Care care(std::string id, std::int64_t due = 0, std::int64_t lead_s = 0, bool confirmed = true,
          std::string status = "active") {
    return Care{std::move(id), "事", due, lead_s, std::move(status), "chat", confirmed, false, false};
}

// A failed read or parse records a test failure and yields an empty list, so callers can compare
// without checking first.
std::vector<Care> read_back(const fs::path& p) {
    auto text = kavo_core::fs::read_text(p);
    EXPECT_TRUE(text.has_value());
    if (!text) return {};
    auto f = kavo_soul::care::parse_file(*text);
    EXPECT_TRUE(f.has_value()) << f.error().chain();
    return f ? f->care : std::vector<Care>{};
}

// ---- numbering ----------------------------------------------------------------------------

TEST(CareListAdd, NumbersGrowByTheCountOfCares) {
    // Each new number is the largest counted number plus the count of cares plus one: 0+0+1 = 1,
    // 1+1+1 = 3, 3+2+1 = 6, 6+3+1 = 10, 10+4+1 = 15. Numbers print with at least three digits.
    CareList l;
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(*l.add("事", 100, 0, "chat"));
    EXPECT_THAT(ids, ElementsAre("CARE-001", "CARE-003", "CARE-006", "CARE-010", "CARE-015"));
    const Care& c = l.cares.back();
    EXPECT_EQ(c, (Care{"CARE-015", "事", 100, 0, "active", "chat", false, false, false}));
}

TEST(CareListAdd, OnlyWellFormedIdsCount) {
    struct Case {
        std::vector<std::string> ids;
        std::string next;  // empty: the id is refused
    };
    // Traces: "CARE-+007" counts as 7, giving 7+1+1 = 9; ids that do not count still add to the
    // count, so {"X-1", "CARE-"} gives 0+2+1 = 3; 998+1+1 = 1000 prints in four digits; ...613+1+1
    // is exactly the largest unsigned 64-bit value, while ...614+1+1 and ...610+6+1 would pass it
    // and are refused.
    const std::vector<Case> cases = {
        {{}, "CARE-001"},
        {{"X-1", "CARE-"}, "CARE-003"},
        {{"CARE-+007"}, "CARE-009"},
        {{"CARE--7"}, "CARE-002"},
        {{"CARE-7a"}, "CARE-002"},
        {{"CARE- 7"}, "CARE-002"},
        {{"care-007"}, "CARE-002"},
        {{"CARE-++7"}, "CARE-002"},
        {{"CARE-998"}, "CARE-1000"},
        {{"CARE-5", "CARE-2", "cancelled-ish"}, "CARE-009"},
        {{"CARE-18446744073709551616"}, "CARE-002"},  // above 64 bits: does not count
        {{"CARE-18446744073709551613"}, "CARE-18446744073709551615"},
        // The next number would not fit in 64 bits: refused, never wrapped.
        {{"CARE-18446744073709551614"}, ""},
        {{"CARE-18446744073709551615"}, ""},
        {{"CARE-18446744073709551610", "a", "b", "c", "d", "e"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ids));
        CareList l;
        for (const auto& id : c.ids) l.cares.push_back(care(id));
        const auto r = l.add("新", 1, 0, "s");
        // A refused id must leave the list as it was.
        if (c.next.empty()) {
            EXPECT_FALSE(r.has_value());
            EXPECT_EQ(l.cares.size(), c.ids.size());
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().chain();
            EXPECT_EQ(*r, c.next);
            EXPECT_EQ(l.cares.back().id, c.next);
        }
    }
}

// ---- settle --------------------------------------------------------------------------------

TEST(CareListSettle, ChangesOnlyTheFirstMatchingStatus) {
    CareList l;
    // With duplicate ids only the first match changes; matching is exact and case-sensitive, and
    // the confirmed flag is left alone.
    l.cares = {care("CARE-001"), care("CARE-002"), care("CARE-002")};
    EXPECT_TRUE(l.settle("CARE-002", "cancelled"));
    EXPECT_EQ(l.cares[1].status, "cancelled");
    EXPECT_EQ(l.cares[2].status, "active");
    EXPECT_TRUE(l.cares[1].confirmed);
    EXPECT_FALSE(l.settle("CARE-02", "cancelled"));
    EXPECT_FALSE(l.settle("care-001", "cancelled"));
    EXPECT_EQ(l.cares[0].status, "active");
}

// ---- due_now --------------------------------------------------------------------------------

TEST(CareListDueNow, EarlyAndDueWindowsAtTheirBoundaries) {
    struct Case {
        std::int64_t now;
        std::vector<Reminder> out;
    };
    // With due 10000 and lead 3600 the early window opens at 10000 - 3600 = 6400; the hours shown
    // are whole hours left, (10000 - 6400) / 3600 = 1 and (10000 - 9999) / 3600 = 0; from 10000 on
    // only the due reminder comes.
    const std::vector<Case> cases = {
        {6399, {}},
        {6400, {{"📌提前提醒 CARE-001: 事(距到期还有 1 小时)", "lead"}}},
        {9999, {{"📌提前提醒 CARE-001: 事(距到期还有 0 小时)", "lead"}}},
        {10000, {{"⏰到点提醒 CARE-001: 事", "due"}}},
        {99999, {{"⏰到点提醒 CARE-001: 事", "due"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        // A fresh list per case, so no mark from an earlier case hides a reminder.
        CareList l;
        l.cares = {care("CARE-001", 10000, 3600)};
        EXPECT_EQ(l.due_now(c.now), c.out);
        // A care first seen after its due moment gets the due reminder only.
        if (c.now >= 10000) {
            EXPECT_FALSE(l.cares[0].led);
        }
    }
}

TEST(CareListDueNow, EachReminderComesOnceAndFiringKeepsTheStatus) {
    CareList l;
    // Order matters: the lead is marked at 6400, so 7000 yields nothing; the due reminder sets
    // fired but keeps status "active", and nothing comes after it.
    l.cares = {care("CARE-001", 10000, 3600)};
    EXPECT_EQ(l.due_now(6400).size(), 1u);
    EXPECT_TRUE(l.cares[0].led);
    EXPECT_TRUE(l.due_now(7000).empty());
    EXPECT_THAT(l.due_now(10000), ElementsAre(Reminder{"⏰到点提醒 CARE-001: 事", "due"}));
    EXPECT_TRUE(l.cares[0].fired);
    EXPECT_EQ(l.cares[0].status, "active");
    EXPECT_TRUE(l.due_now(20000).empty());
}

TEST(CareListDueNow, OnlyConfirmedActiveCaresAreReminded) {
    CareList l;
    // At 60 only CARE-006 is inside its early window (100 - 50 = 50); CARE-004 and CARE-005 have
    // no lead, and the first three never remind because they are unconfirmed, cancelled, or not
    // exactly "active". The what text is used untrimmed.
    l.cares = {care("CARE-001", 100, 50, false),             // awaiting the owner
               care("CARE-002", 100, 50, true, "cancelled"),  // cancelled
               care("CARE-003", 100, 50, true, "Active"),     // not exactly "active"
               care("CARE-004", 100, 0),                      // no early reminder
               care("CARE-005", 100, -10),
               care("CARE-006", 100, 50)};
    l.cares[5].what = " 空格 ";
    EXPECT_THAT(l.due_now(60), ElementsAre(Reminder{"📌提前提醒 CARE-006:  空格 (距到期还有 0 小时)", "lead"}));
    EXPECT_THAT(l.due_now(100), ElementsAre(Reminder{"⏰到点提醒 CARE-004: 事", "due"},
                                            Reminder{"⏰到点提醒 CARE-005: 事", "due"},
                                            Reminder{"⏰到点提醒 CARE-006:  空格 ", "due"}));
    EXPECT_FALSE(l.cares[0].fired);
    EXPECT_FALSE(l.cares[1].fired);
    EXPECT_FALSE(l.cares[2].fired);
}

TEST(CareListDueNow, ExtremeMomentsDoNotOverflow) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    // Worked numbers: CARE-003 opens at -1 - hi = lo, so it is open even at lo and shows (-1 - lo)
    // / 3600 = hi / 3600 = 2562047788015215 hours; CARE-002 opens at hi - hi = 0 with the same
    // hours at 0. At hi only CARE-002 is still unfired.
    CareList l;
    // due - lead_s lies below the 64-bit range: the early window has long been open.
    l.cares = {care("CARE-001", lo + 5, 10), care("CARE-002", hi, hi), care("CARE-003", -1, hi)};
    EXPECT_THAT(l.due_now(lo), ElementsAre(Reminder{"📌提前提醒 CARE-001: 事(距到期还有 0 小时)", "lead"},
                                           Reminder{"📌提前提醒 CARE-003: 事(距到期还有 2562047788015215 小时)", "lead"}));
    EXPECT_THAT(l.due_now(0), ElementsAre(Reminder{"⏰到点提醒 CARE-001: 事", "due"},
                                          Reminder{"📌提前提醒 CARE-002: 事(距到期还有 2562047788015215 小时)", "lead"},
                                          Reminder{"⏰到点提醒 CARE-003: 事", "due"}));
    EXPECT_THAT(l.due_now(hi), ElementsAre(Reminder{"⏰到点提醒 CARE-002: 事", "due"}));
}

// ---- the care file --------------------------------------------------------------------------

TEST(CareFile, RendersEveryKeyInFieldOrderAndReadsItBack) {
    File f;
    f.care = {Care{"CARE-001", "看\"牙\"医 C:\\x\\ 第一行\n第二行\t\x01\x7f 🦷", 1741935600, 3600, "active", "chat", false,
                   false, false},
              Care{"CARE-003", "", -5, 0, "奇怪的状态", "", true, true, true}};
    const std::string text = kavo_soul::care::render_file(f);
    EXPECT_EQ(text,
              "[[care]]\n"
              "id = \"CARE-001\"\n"
              "what = \"看\\\"牙\\\"医 C:\\\\x\\\\ 第一行\\n第二行\\t\\u0001\\u007F 🦷\"\n"
              "due = 1741935600\n"
              "lead_s = 3600\n"
              "status = \"active\"\n"
              "source = \"chat\"\n"
              "confirmed = false\n"
              "led = false\n"
              "fired = false\n"
              "\n"
              "[[care]]\n"
              "id = \"CARE-003\"\n"
              "what = \"\"\n"
              "due = -5\n"
              "lead_s = 0\n"
              "status = \"奇怪的状态\"\n"
              "source = \"\"\n"
              "confirmed = true\n"
              "led = true\n"
              "fired = true\n");
    auto back = kavo_soul::care::parse_file(text);
    ASSERT_TRUE(back.has_value()) << back.error().chain();
    EXPECT_EQ(back->care, f.care);

    auto empty = kavo_soul::care::parse_file(kavo_soul::care::render_file(File{}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->care.empty());
}

TEST(CareFile, ReadsDefaultsAndRefusesWrongKinds) {
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    };
    // Optional keys default (lead_s 0, source empty, flags false) and unknown keys are ignored,
    // but a present key of the wrong kind fails the whole document, as do a `care` that is no
    // array of tables, a syntax error and invalid UTF-8.
    const std::vector<Case> cases = {
        {"empty document", "", true},
        {"no care key", "other = 1\n[table]\nx = 2\n", true},
        {"defaults", "[[care]]\nid = \"CARE-001\"\nwhat = \"w\"\ndue = 5\nstatus = \"active\"\nextra = 1.5\n", true},
        {"inline array", "care = [{id = \"CARE-001\", what = \"w\", due = 5, status = \"active\"}]\n", true},
        {"missing status", "[[care]]\nid = \"CARE-001\"\nwhat = \"w\"\ndue = 5\n", false},
        {"missing id", "[[care]]\nwhat = \"w\"\ndue = 5\nstatus = \"active\"\n", false},
        {"float due", "[[care]]\nid = \"CARE-001\"\nwhat = \"w\"\ndue = 5.0\nstatus = \"active\"\n", false},
        {"string due", "[[care]]\nid = \"CARE-001\"\nwhat = \"w\"\ndue = \"5\"\nstatus = \"active\"\n", false},
        {"integer flag",
         "[[care]]\nid = \"CARE-001\"\nwhat = \"w\"\ndue = 5\nstatus = \"active\"\nconfirmed = 1\n", false},
        {"care is a table", "[care]\nid = \"CARE-001\"\n", false},
        {"care is a string", "care = \"x\"\n", false},
        {"syntax error", "[[care]\n", false},
        {"invalid UTF-8", "x = \"\xff\"\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = kavo_soul::care::parse_file(c.text);
        EXPECT_EQ(f.has_value(), c.ok) << (f ? "" : f.error().chain());
        // Only the defaults case checks the parsed content.
        if (c.name == "defaults" && f) {
            ASSERT_EQ(f->care.size(), 1u);
            EXPECT_EQ(f->care[0], (Care{"CARE-001", "w", 5, 0, "active", "", false, false, false}));
        }
    }
}

TEST(CareFile, TemporaryPathReplacesTheExtension) {
    // The given path's extension is dropped and ".toml.tmp" appended, so all three paths share one
    // temporary.
    EXPECT_EQ(kavo_soul::care::temp_path("data/cares.toml"), fs::path("data/cares.toml.tmp"));
    EXPECT_EQ(kavo_soul::care::temp_path("data/cares"), fs::path("data/cares.toml.tmp"));
    EXPECT_EQ(kavo_soul::care::temp_path("data/cares.txt"), fs::path("data/cares.toml.tmp"));
}

TEST(CareFile, SaveReplacesTheFileAndLeavesNoTemporary) {
    kavo_testing::TempDir dir;
    const fs::path p = dir / "data/cares.toml";
    fs::create_directories(p.parent_path());
    // The existing content is replaced, not added to.
    dir.write("data/cares.toml", "old");
    CareList l{p, {}};
    (void)l.add("看牙医", 100, 60, "chat");
    ASSERT_TRUE(l.save().has_value());
    EXPECT_FALSE(fs::exists(dir / "data/cares.toml.tmp"));
    EXPECT_EQ(read_back(p), l.cares);
}

TEST(CareFile, SaveReachesTheDiskBeforeAndAfterTheRename) {
    kavo_testing::TempDir dir;
    const fs::path p = dir / "cares.toml";
    dir.write("cares.toml", "care = []\n");
    CareList l{p, {}};
    (void)l.add("看牙医", 100, 60, "chat");
    std::vector<std::pair<fs::path, std::size_t>> synced;  // path flushed, cares on disk then
    // The observer records each path handed to a sync and how many cares the real file holds at
    // that moment.
    kavo_core::fs::set_sync_observer(
        [&](const fs::path& f) { synced.emplace_back(f, read_back(p).size()); });
    auto r = l.save();
    // Removed before any assertion can return early, because the observer captures locals by
    // reference.
    kavo_core::fs::set_sync_observer({});
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    // The new list is flushed while the old file still stands; the folder after the rename.
    EXPECT_EQ(synced, (std::vector<std::pair<fs::path, std::size_t>>{{dir / "cares.toml.tmp", 0}, {dir.path(), 1}}));
}

TEST(CareFile, SaveErrorsAreReturnedAndMemoryStays) {
    kavo_testing::TempDir dir;
    // No folder for the file.
    CareList missing{dir / "nope/cares.toml", {care("CARE-001")}};
    // A failing save returns its error and changes nothing in memory.
    EXPECT_FALSE(missing.save().has_value());
    EXPECT_EQ(missing.cares.size(), 1u);
    // A non-empty folder where the file belongs: the rename fails.
    dir.write("data/cares.toml/keep", "x");
    CareList blocked{dir / "data/cares.toml", {care("CARE-001")}};
    // Renaming onto a non-empty folder fails; the error text carries the operating system's error
    // and the folder stays.
    auto r = blocked.save();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().top(), testing::HasSubstr("(os error"));
    EXPECT_TRUE(fs::is_directory(dir / "data/cares.toml"));
    // The written temporary stays behind; it is not cleaned up.
    EXPECT_TRUE(fs::is_regular_file(dir / "data/cares.toml.tmp"));
}

// ---- the engine ---------------------------------------------------------------------------

class Engine : public testing::Test {
protected:
    kavo_testing::TempDir dir;
    fs::path path = dir / "cares.toml";
    // The clock lambda reads `now` on each call, so tests move time by changing it; 1700000000
    // also becomes the suffix of moved-aside files.
    std::int64_t now = 1700000000;
    std::vector<std::string> sent;

    std::unique_ptr<CareEngine> make(kavo_soul::care::Notify notify = {}) {
        // Without a callback of its own, a test gets one that records each text in `sent`.
        if (!notify) notify = [this](std::string t) { sent.push_back(std::move(t)); };
        return std::make_unique<CareEngine>(path, std::move(notify), [this] { return now; });
    }
    void write_cares(const std::vector<Care>& cares) {
        // Writes a file straight to disk without going through any engine.
        ASSERT_TRUE(kavo_core::fs::write_replace(path, kavo_soul::care::render_file(File{cares})).has_value());
    }
};

TEST_F(Engine, MissingOrEmptyFileStartsEmptyQuietly) {
    // An absent file and an empty one both load as an empty list, without logging and without the
    // load creating the file.
    kavo_core::log::Capture cap;
    auto e = make();
    EXPECT_EQ(e->list_text(), "我心里还没有惦记的事。");
    EXPECT_FALSE(fs::exists(path));
    dir.write("cares.toml", "");
    auto e2 = make();
    EXPECT_EQ(e2->list_text(), "我心里还没有惦记的事。");
    EXPECT_TRUE(cap.records().empty());
}

TEST_F(Engine, UnreadableFileIsMovedAsideNotOverwritten) {
    const std::vector<std::string> bad = {
        "[[care]\n",                                                           // TOML syntax error
        "[[care]]\nwhat = \"w\"\ndue = 5\nstatus = \"active\"\n",              // care lacks id
        "[[care]]\nid = \"CARE-001\"\nwhat = \"w\"\ndue = 5.0\nstatus = \"active\"\n",  // float due
        "care = []\n# \xff\n",                                                 // not UTF-8
    };
    for (const auto& content : bad) {
        SCOPED_TRACE(content);
        kavo_core::log::Capture cap;
        dir.write("cares.toml", content);
        const fs::path aside = dir / "cares.toml.bad-1700000000";
        // A bad file left from the previous iteration would take the aside name and block the
        // move, so it is removed first.
        fs::remove(aside);
        auto e = make();
        EXPECT_EQ(e->list_text(), "我心里还没有惦记的事。");
        // The file is moved whole under the name bad-<clock>, using the engine's clock.
        EXPECT_EQ(kavo_core::fs::read_file(aside).value_or(""), content);
        const auto warns = cap.find("惦记文件无法读取, 已移到一旁, 从空清单开始");
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_EQ(warns[0].level, kavo_core::log::Level::warn);
        EXPECT_EQ(*warns[0].field("path"), path.string());
        EXPECT_EQ(*warns[0].field("moved_to"), aside.string());
        // The next save writes a fresh file and leaves the bad one alone.
        EXPECT_THAT(e->add_extracted({{"新", 5, 0}}, "chat"), ElementsAre("CARE-001"));
        EXPECT_EQ(read_back(path).size(), 1u);
        EXPECT_EQ(kavo_core::fs::read_file(aside).value_or(""), content);
    }
}

TEST_F(Engine, AFolderInPlaceOfTheFileIsMovedAsideToo) {
    dir.write("cares.toml/inner", "x");
    auto e = make();
    // A folder at the file's path is moved aside like a bad file, and the next save can then write
    // the file.
    EXPECT_TRUE(fs::is_directory(dir / "cares.toml.bad-1700000000"));
    e->add_extracted({{"新", 5, 0}}, "chat");
    EXPECT_EQ(read_back(path).size(), 1u);
}

TEST_F(Engine, AFileThatCannotBeMovedAsideIsNeverOverwritten) {
    kavo_core::log::Capture cap;
    dir.write("cares.toml", "broken [");
    dir.write("cares.toml.bad-1700000000", "an earlier bad file");
    // The aside name is already taken, so the move fails; the engine warns with the move error,
    // keeps later changes in memory, and neither file is written.
    auto e = make();
    const auto warns = cap.find("惦记文件无法读取, 也无法移开, 不会覆盖它");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].field("move_error"), nullptr);
    EXPECT_THAT(e->add_extracted({{"新", 5, 0}}, "chat"), ElementsAre("CARE-001"));
    EXPECT_EQ(e->confirm_latest(), "CARE-001");
    EXPECT_EQ(dir.read("cares.toml"), "broken [");
    EXPECT_EQ(dir.read("cares.toml.bad-1700000000"), "an earlier bad file");
    // The cares still live in memory.
    EXPECT_EQ(e->list_text(), "CARE-001 [在等] 新");
}

TEST_F(Engine, WhatOneEngineSavesTheNextLoadsUnchanged) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    const std::string tricky = "看\"牙\"医 C:\\dir\\ 一\n二\t\x01\x1f\x7f 🦷 ''' \"\"\" # [x] = 1";
    auto first = make();
    // Ids follow the numbering rule: 1, 1+1+1 = 3, 3+2+1 = 6. confirm_latest takes the newest
    // unconfirmed active care, CARE-006; reject_latest then skips it and cancels CARE-003.
    EXPECT_THAT(first->add_extracted({{tricky, -28800, 3600}, {"", lo, 0}, {"末", hi, hi}}, "对话"),
                ElementsAre("CARE-001", "CARE-003", "CARE-006"));
    EXPECT_EQ(first->confirm_latest(), "CARE-006");
    EXPECT_EQ(first->reject_latest(), "CARE-003");
    const std::vector<Care> expected = {Care{"CARE-001", tricky, -28800, 3600, "active", "对话", false, false, false},
                                        Care{"CARE-003", "", lo, 0, "cancelled", "对话", false, false, false},
                                        Care{"CARE-006", "末", hi, hi, "active", "对话", true, false, false}};
    EXPECT_EQ(dir.read("cares.toml"), kavo_soul::care::render_file(File{expected}));

    kavo_core::log::Capture cap;
    auto second = make();
    EXPECT_TRUE(cap.records().empty());  // read as it is, not moved aside
    EXPECT_FALSE(fs::exists(dir / "cares.toml.bad-1700000000"));
    EXPECT_EQ(second->list_text(), first->list_text());
    EXPECT_EQ(read_back(path), expected);
    // The loaded list goes on numbering and answering where the first engine stopped.
    EXPECT_EQ(second->confirm_latest(), "CARE-001");
    EXPECT_THAT(second->add_extracted({{"新", 1, 0}}, "chat"), ElementsAre("CARE-010"));
}

TEST_F(Engine, LoadsTheFileOnce) {
    write_cares({care("CARE-004", 10, 0, true), care("CARE-009", 10, 0, false)});
    auto e = make();
    // The file is removed after construction, so the results come from memory: ids 4 and 9 give
    // 9+2+1 = 12.
    fs::remove(path);
    EXPECT_EQ(e->list_text(), "CARE-004 [在等] 事\nCARE-009 [待确认] 事");
    EXPECT_THAT(e->add_extracted({{"新", 20, 0}}, "chat"), ElementsAre("CARE-012"));
}

TEST_F(Engine, AddExtractedSavesEvenWithNoItems) {
    auto e = make();
    // Even an empty batch saves, creating the file with no cares.
    EXPECT_TRUE(e->add_extracted({}, "chat").empty());
    ASSERT_TRUE(fs::exists(path));
    EXPECT_TRUE(read_back(path).empty());
    EXPECT_THAT(e->add_extracted({{"a", 1, 0}, {"b", 2, 60}}, "chat"), ElementsAre("CARE-001", "CARE-003"));
    EXPECT_THAT(read_back(path),
                ElementsAre(Care{"CARE-001", "a", 1, 0, "active", "chat", false, false, false},
                            Care{"CARE-003", "b", 2, 60, "active", "chat", false, false, false}));
}

TEST_F(Engine, AnIdThatWouldOverflowIsRefused) {
    write_cares({care("CARE-18446744073709551612")});
    auto e = make();
    // The capture starts after loading, so only this add's warnings are counted; one overflow
    // warning is expected, and the file holds the loaded care plus the one that fitted.
    kavo_core::log::Capture cap;
    // 612 + 1 + 1 = 614 fits; the next would need 614 + 2 + 1, past 64 bits.
    EXPECT_THAT(e->add_extracted({{"a", 1, 0}, {"b", 2, 0}, {"c", 3, 0}}, "chat"),
                ElementsAre("CARE-18446744073709551614"));
    EXPECT_EQ(cap.find("惦记编号溢出, 未能记下").size(), 1u);
    EXPECT_EQ(read_back(path).size(), 2u);
}

TEST_F(Engine, ConfirmAndRejectTakeTheNewestAwaitingCare) {
    auto e = make();
    e->add_extracted({{"早", 1, 0}, {"晚", 2, 0}}, "chat");
    // Newest first: CARE-003, then CARE-001, then nothing; with nothing to settle no save happens,
    // so the removed file stays absent.
    EXPECT_EQ(e->confirm_latest(), "CARE-003");
    EXPECT_EQ(e->confirm_latest(), "CARE-001");
    fs::remove(path);
    EXPECT_EQ(e->confirm_latest(), std::nullopt);
    EXPECT_EQ(e->reject_latest(), std::nullopt);
    EXPECT_FALSE(fs::exists(path));  // nothing to do writes nothing

    // A confirmed care cannot be cancelled; reject takes the newest awaiting one.
    e->add_extracted({{"三", 3, 0}, {"四", 4, 0}}, "chat");  // CARE-006, CARE-010
    // Reject takes CARE-010, confirm CARE-006, and a second reject finds nothing, as every other
    // active care is confirmed; the cancelled CARE-010 keeps confirmed false and still lists as
    // awaiting.
    EXPECT_EQ(e->reject_latest(), "CARE-010");
    EXPECT_EQ(e->confirm_latest(), "CARE-006");
    EXPECT_EQ(e->reject_latest(), std::nullopt);
    EXPECT_EQ(e->list_text(), "CARE-001 [在等] 早\nCARE-003 [在等] 晚\nCARE-006 [在等] 三\nCARE-010 [待确认] 四");
    const auto saved = read_back(path);
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[3].status, "cancelled");
    EXPECT_FALSE(saved[3].confirmed);
    EXPECT_TRUE(saved[2].confirmed);
}

TEST_F(Engine, ListLabels) {
    // An unconfirmed care shows 待确认 whatever its status; a confirmed "active" care shows 在等 even
    // after firing; any other confirmed status shows the status text itself.
    Care fired = care("CARE-001", 5, 0, true);
    fired.fired = true;
    write_cares({fired, care("CARE-002", 5, 0, false, "cancelled"), care("CARE-003", 5, 0, true, "paused"),
                 care("CARE-004", 5, 0, false, "paused"), care("CARE-005", 5, 0, false)});
    auto e = make();
    EXPECT_EQ(e->list_text(),
              "CARE-001 [在等] 事\nCARE-002 [待确认] 事\nCARE-003 [paused] 事\nCARE-004 [待确认] 事\nCARE-005 [待确认] 事");
    // Only an unconfirmed care whose status is exactly "active" awaits an answer.
    EXPECT_EQ(e->confirm_latest(), "CARE-005");
    EXPECT_EQ(e->confirm_latest(), std::nullopt);
}

TEST_F(Engine, ScanTickSendsDueRemindersAfterSaving) {
    // CARE-003 (due now) and CARE-004 (due a second ago) are due; CARE-002 is unconfirmed, and
    // CARE-001's early window opens at now + 7200 - 3600.
    write_cares({care("CARE-001", now + 7200, 3600), care("CARE-002", now - 10, 0, false), care("CARE-003", now, 0),
                 care("CARE-004", now - 1, 0)});
    // The file is looked at from inside the callback: by the time the owner is told, the
    // reminder must already be marked as sent on disk.
    std::vector<std::vector<Care>> on_disk;
    auto e = make([&](std::string t) {
        sent.push_back(std::move(t));
        on_disk.push_back(fs::exists(path) ? read_back(path) : std::vector<Care>{});
    });
    // Removing the file shows the scan itself writes it, before the first callback runs.
    fs::remove(path);
    EXPECT_EQ(e->scan_tick(), 2u);
    EXPECT_THAT(sent, ElementsAre("⏰到点提醒 CARE-003: 事", "⏰到点提醒 CARE-004: 事"));
    ASSERT_EQ(on_disk.size(), 2u);
    for (const auto& saved : on_disk) {
        ASSERT_EQ(saved.size(), 4u);
        EXPECT_TRUE(saved[2].fired && saved[3].fired);
        EXPECT_FALSE(saved[1].fired);
    }

    // Nothing due: no call and no write.
    sent.clear();
    fs::remove(path);
    EXPECT_EQ(e->scan_tick(), 0u);
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(fs::exists(path));

    now += 3600;
    // An hour later CARE-001's early window opens with (7200 - 3600) / 3600 = 1 hour left; another
    // hour later it is due.
    EXPECT_EQ(e->scan_tick(), 1u);
    EXPECT_THAT(sent, ElementsAre("📌提前提醒 CARE-001: 事(距到期还有 1 小时)"));
    now += 3600;
    EXPECT_EQ(e->scan_tick(), 1u);
    EXPECT_EQ(sent.back(), "⏰到点提醒 CARE-001: 事");
    EXPECT_TRUE(read_back(path)[0].led);
}

TEST_F(Engine, ScanTickReadsAClockBeforeTheEpochAsZero) {
    write_cares({care("CARE-001", 0, 0), care("CARE-002", 1, 0)});
    // At a clock of -50 a care due at 0 is reminded and one due at 1 is not, so the reading is
    // taken as 0.
    now = -50;
    auto e = make();
    EXPECT_EQ(e->scan_tick(), 1u);
    EXPECT_THAT(sent, ElementsAre("⏰到点提醒 CARE-001: 事"));
}

TEST_F(Engine, ACallbackThatCallsTheEngineDoesNotDeadlock) {
    write_cares({care("CARE-001", 10, 0), care("CARE-002", 10, 0)});
    CareEngine* self = nullptr;
    std::vector<std::string> seen;
    // Callbacks run outside the engine's lock, so calling back into the engine must not block;
    // both texts are sent and both see the cares unchanged in the list.
    auto e = make([&](std::string t) {
        seen.push_back(t + " | " + self->list_text());
        self->add_extracted({}, "loop");
    });
    self = e.get();
    EXPECT_EQ(e->scan_tick(), 2u);
    EXPECT_THAT(seen, ElementsAre("⏰到点提醒 CARE-001: 事 | CARE-001 [在等] 事\nCARE-002 [在等] 事",
                                  "⏰到点提醒 CARE-002: 事 | CARE-001 [在等] 事\nCARE-002 [在等] 事"));
}

// With a queueing callback a reminder reaches the file as sent only when its own send starts:
// a daemon killed with texts still queued sends the rest at its next start, and meanwhile no
// scan hands a queued reminder out twice.
TEST_F(Engine, AQueuedReminderIsSavedAsSentOnlyWhenItsSendStarts) {
    // CARE-001 and CARE-003 are due; CARE-002's early window opened an hour ago (7200 - 10800 =
    // -3600) and shows 7200 / 3600 = 2 hours; CARE-004 is unconfirmed.
    write_cares({care("CARE-001", now - 5, 0), care("CARE-002", now + 7200, 3600 * 3), care("CARE-003", now, 0),
                 care("CARE-004", now, 0, false)});
    std::vector<std::pair<std::string, std::function<void()>>> queue;
    kavo_soul::care::QueuedNotify queued = [&](std::string t, std::function<void()> sending) {
        queue.emplace_back(std::move(t), std::move(sending));
    };
    auto clock = [this] { return now; };
    auto e = std::make_unique<CareEngine>(path, queued, clock);
    EXPECT_EQ(e->scan_tick(), 3u);
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue[0].first, "⏰到点提醒 CARE-001: 事");
    EXPECT_EQ(queue[1].first, "📌提前提醒 CARE-002: 事(距到期还有 2 小时)");
    EXPECT_EQ(queue[2].first, "⏰到点提醒 CARE-003: 事");
    for (const Care& c : read_back(path)) EXPECT_FALSE(c.fired || c.led) << c.id << ": nothing has been sent yet";
    EXPECT_EQ(e->scan_tick(), 0u) << "queued reminders are not handed out again";
    EXPECT_EQ(queue.size(), 3u);

    // Another save meanwhile (a new care) writes none of them as sent either.
    e->add_extracted({{"新的", now + 99999, 0}}, "chat");
    queue[2].second();  // the third goes out first: the queue is the callback's business
    // Only the reminder whose about_to_send ran is on disk as sent; the others, still queued, are
    // saved unmarked even by an unrelated save.
    auto saved = read_back(path);
    ASSERT_EQ(saved.size(), 5u);
    EXPECT_FALSE(saved[0].fired);
    EXPECT_FALSE(saved[1].led);
    EXPECT_TRUE(saved[2].fired);

    // Killed now: the next start hands out the two that never went out, and only those.
    e.reset();
    // A new engine on the same file plays the daemon's next start.
    auto next = std::make_unique<CareEngine>(path, queued, clock);
    queue.clear();
    EXPECT_EQ(next->scan_tick(), 2u);
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].first, "⏰到点提醒 CARE-001: 事");
    EXPECT_EQ(queue[1].first, "📌提前提醒 CARE-002: 事(距到期还有 2 小时)");
    for (auto& [text, sending] : queue) sending();
    saved = read_back(path);
    // Each send set exactly its own flag: CARE-002 has led but not fired, and the unconfirmed
    // CARE-004 never fired.
    EXPECT_TRUE(saved[0].fired && saved[1].led && !saved[1].fired && saved[2].fired && !saved[3].fired);
    EXPECT_EQ(next->scan_tick(), 0u);
    // The engine may be gone before the queue sends: the reminder is still saved.
    now += 3 * 3600;
    // Three hours on, CARE-002 is due; its about_to_send runs after the engine is destroyed and
    // still saves, because the queued reminder shares the engine's state.
    EXPECT_EQ(next->scan_tick(), 1u);
    next.reset();
    queue.back().second();
    EXPECT_TRUE(read_back(path)[1].fired);
}

TEST_F(Engine, ParallelCallersGetDistinctIds) {
    // Four threads add ten cares each while listing; all 40 ids must be distinct and all 40 cares
    // must reach the file, so numbering and saving cannot interleave.
    auto e = make();
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> got(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto ids = e->add_extracted({{"x", 1, 0}}, "chat");
                got[t].insert(got[t].end(), ids.begin(), ids.end());
                (void)e->list_text();
            }
        });
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 40u);
    EXPECT_EQ(read_back(path).size(), 40u);
}

}  // namespace
