#include "kavo_memory/store.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_core/log.hpp"
#include "kavo_testing/full_disk.hpp"
#include "kavo_testing/temp_dir.hpp"

using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;
using namespace kavo_memory::store;
using kavo_testing::TempDir;
using V = std::vector<std::string>;

constexpr std::string_view kSkipped = "索引日志有一行不是完整记录, 已跳过";

// 2026-03-07T12:00:00Z
const TimePoint kNoon{std::chrono::seconds(1772884800)};

Store open_store(const TempDir& dir) {
    auto s = Store::open(dir.path());
    if (!s) throw std::runtime_error(s.error().chain());
    s->set_clock([] { return kNoon; });
    return std::move(*s);
}

V ids_of(const std::vector<Card>& cards) {
    V out;
    for (const auto& c : cards) out.push_back(c.meta.id);
    return out;
}

TEST(StoreOpen, EmptyFolderGivesFirstCardExactBytes) {
    TempDir dir;
    Store s = open_store(dir);
    EXPECT_TRUE(fs::is_directory(dir / "episodes"));
    EXPECT_TRUE(fs::is_directory(dir / "cards"));
    EXPECT_FALSE(fs::exists(dir / "index.log"));
    EXPECT_EQ(s.next_card(), 1u);

    auto id = s.add_card("craft/plc", "high", {"PLC调试", "接线"}, "## 情境\n先断电\n", "episodes/2026-03-07.jsonl#evt-1");
    ASSERT_TRUE(id.has_value()) << id.error().chain();
    EXPECT_EQ(*id, "CARD-0001");
    EXPECT_EQ(dir.read("cards/warm/CARD-0001.md"),
              "---\nid: CARD-0001\ndomain: craft/plc\nsalience: high\ntier: warm\ntriggers: [PLC调试, 接线]\n"
              "source: episodes/2026-03-07.jsonl#evt-1\nstatus: active\ncreated: 2026-03-07\nrecalled: 0\n---\n"
              "## 情境\n先断电\n");
    EXPECT_FALSE(fs::exists(dir / "cards/warm/CARD-0001.tmp"));
    EXPECT_EQ(dir.read("index.log"), "ADD\tPLC调试,接线\tCARD-0001\n");
    EXPECT_EQ(s.ids_for("plc"), V{"CARD-0001"});
    EXPECT_EQ(s.ids_for("调试"), V{"CARD-0001"});

    auto second = s.add_card("facts", "low", {}, "", "manual");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, "CARD-0002");
    EXPECT_EQ(dir.read("index.log"), "ADD\tPLC调试,接线\tCARD-0001\nADD\t\tCARD-0002\n");
    EXPECT_EQ(dir.read("cards/warm/CARD-0002.md"),
              "---\nid: CARD-0002\ndomain: facts\nsalience: low\ntier: warm\ntriggers: []\nsource: manual\n"
              "status: active\ncreated: 2026-03-07\nrecalled: 0\n---\n");
}

TEST(StoreOpen, ReplaysMessyIndexLog) {
    TempDir dir;
    dir.write("index.log",
              "ADD\tfoo, 你好 ,bar\tCARD-0012\n"
              "ADD\tfoo\t  CARD-0003 \r\n"   // CRLF and blanks around the id
              "ADD\tabcword\tCARD-abc\n"
              "ADD\tdashword\tCARD--5\n"
              "ADD\tbareword\tCARD-\n"
              "ADD\thugeword\tCARD-4294967296\n"
              "add\tlowerword\tCARD-0500\n"
              "ADD\tshortword CARD-0600\n"
              "ADD\tonetab\n"
              "ADD \tblankword\tCARD-0700\n"
              "ADD\tfourword\tCARD-0009\tCARD-0900\n"
              "\n"
              "garbage line\n"
              "ADD\tplusword\tCARD-+11\n"
              "ADD\tnodigits\tXCARD-0800\n"
              "ADD\t你好,世界\tCARD-7\n"
              " \t \n"
              "ADD\n"
              "ADD\tzeroword\0\0\0\0\n"s  // partly zero-filled by a power cut, ended by the next append
              "ADD\tcutword\tCARD-0099");  // no final line feed: cut off
    kavo_core::log::Capture cap;
    Store s = open_store(dir);
    EXPECT_EQ(s.next_card(), 13u);
    // Every line that a cut left is named to the owner, by file and line number; other lines
    // that are not records (blank, not "ADD") are ignored without a word.
    std::vector<std::string> skipped;
    for (const auto& r : cap.find(kSkipped)) {
        EXPECT_EQ(r.level, kavo_core::log::Level::warn);
        EXPECT_EQ(*r.field("path"), (dir / "index.log").string());
        skipped.push_back(*r.field("line"));
    }
    EXPECT_EQ(skipped, (V{"8", "9", "18", "19", "20"}));
    // Only the line never ended leaves the file; the others stay as they were.
    const std::string kept = dir.read("index.log");
    EXPECT_TRUE(kept.ends_with("ADD\tzeroword\0\0\0\0\n"s)) << kept;
    EXPECT_EQ(kept.find("cutword"), std::string::npos);
    EXPECT_TRUE(s.ids_for("cutword").empty());
    EXPECT_TRUE(s.ids_for("zeroword").empty());
    EXPECT_EQ(s.ids_for("foo"), (V{"CARD-0012", "CARD-0003"}));
    EXPECT_EQ(s.ids_for("你好"), (V{"CARD-0012", "CARD-7"}));
    EXPECT_EQ(s.ids_for("bar"), V{"CARD-0012"});
    // Ids the counter cannot use still index their triggers.
    EXPECT_EQ(s.ids_for("abcword"), V{"CARD-abc"});
    EXPECT_EQ(s.ids_for("dashword"), V{"CARD--5"});
    EXPECT_EQ(s.ids_for("bareword"), V{"CARD-"});
    EXPECT_EQ(s.ids_for("hugeword"), V{"CARD-4294967296"});
    EXPECT_EQ(s.ids_for("nodigits"), V{"XCARD-0800"});
    EXPECT_EQ(s.ids_for("plusword"), V{"CARD-+11"});
    // Lines that are not "ADD" with two tabs are ignored whole.
    EXPECT_TRUE(s.ids_for("lowerword").empty());
    EXPECT_TRUE(s.ids_for("shortword").empty());
    EXPECT_TRUE(s.ids_for("onetab").empty());
    EXPECT_TRUE(s.ids_for("blankword").empty());
    // Four fields: the third is the id, the fourth is ignored.
    EXPECT_EQ(s.ids_for("fourword"), V{"CARD-0009"});
    // Replay cuts at commas: the pair across the comma is not indexed.
    EXPECT_EQ(s.ids_for("世界"), V{"CARD-7"});
    EXPECT_TRUE(s.ids_for("好世").empty());

    auto id = s.add_card("d", "s", {"x"}, "b", "src");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, "CARD-0013");
}

// The system's errors, as they are: no file or folder name is added.
TEST(StoreOpen, FailuresAreTheSystemErrors) {
    {
        TempDir dir;
        fs::create_directories(dir / "index.log");
        auto s = Store::open(dir.path());
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().chain(), "Is a directory (os error 21)");
    }
    for (const char* sub : {"episodes", "cards"}) {
        TempDir dir;
        dir.write(sub, "a file where a folder belongs");
        auto s = Store::open(dir.path());
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().chain(), "Not a directory (os error 20)");
    }
}

// Records every flush to the disk while it lives.
struct SyncLog {
    std::vector<fs::path> synced;
    SyncLog() {
        kavo_core::fs::set_sync_observer([this](const fs::path& p) { synced.push_back(p); });
    }
    ~SyncLog() { kavo_core::fs::set_sync_observer({}); }
};

// The index log cut off inside its last record, as a crash or a full disk leaves it (the card
// file itself was written whole before its index line), in each of the ways a cut can fall.
TEST(StoreOpen, ACutOffIndexLogStillOpensAndTheNextCardIsReadBack) {
    const std::string whole = "ADD\t记忆,接线\tCARD-0001\nADD\tPLC调试\tCARD-0002\n";
    struct Case {
        const char* what;
        std::string cut;  // what is left of "ADD\t变频器,PLC\tCARD-0003\n"
    };
    const Case cases[] = {
        {"inside a character", "ADD\t变\xe9\xa2"},
        {"at a character boundary", "ADD\t变频器"},
        {"mid-record", "ADD\t变频器,PL"},
        {"partly zero-filled", "ADD\t变频器," + std::string(14, '\0')},
        {"zero-filled", std::string(28, '\0')},
        {"carriage return only", "\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("index.log", whole + c.cut);
        dir.write("cards/warm/CARD-0003.md", "---\nid: CARD-0003\n---\n");
        const std::string log_path = (dir / "index.log").string();
        const auto skipped_lines = [&](const kavo_core::log::Capture& cap) {
            V lines;
            for (const auto& r : cap.find(kSkipped)) {
                EXPECT_EQ(*r.field("path"), log_path);
                lines.push_back(*r.field("line"));
            }
            return lines;
        };
        {
            kavo_core::log::Capture cap;
            SyncLog sync;
            Store s = open_store(dir);
            EXPECT_EQ(skipped_lines(cap), V{"3"});
            // The cut line is gone from the disk before anything is appended.
            EXPECT_EQ(dir.read("index.log"), whole);
            EXPECT_EQ(sync.synced, std::vector<fs::path>{dir / "index.log"});
            EXPECT_EQ(s.ids_for("接线"), V{"CARD-0001"});
            EXPECT_EQ(s.ids_for("plc"), V{"CARD-0002"});
            EXPECT_TRUE(s.ids_for("变频").empty());
            auto id = s.add_card("craft", "high", {"急停", "接地"}, "先断电", "manual");
            ASSERT_TRUE(id) << id.error().chain();
            EXPECT_EQ(*id, "CARD-0004");
        }
        // The new record follows the last whole one.
        EXPECT_EQ(dir.read("index.log"), whole + "ADD\t急停,接地\tCARD-0004\n");
        kavo_core::log::Capture cap;
        SyncLog sync;
        Store again = open_store(dir);
        EXPECT_EQ(skipped_lines(cap), V{});
        EXPECT_EQ(sync.synced, std::vector<fs::path>{});  // a whole log is left alone
        EXPECT_EQ(again.ids_for("急停"), V{"CARD-0004"});
        EXPECT_EQ(again.ids_for("接地"), V{"CARD-0004"});
        EXPECT_EQ(again.ids_for("接线"), V{"CARD-0001"});
        EXPECT_EQ(again.ids_for("plc"), V{"CARD-0002"});
        EXPECT_TRUE(again.ids_for("变频").empty());
        EXPECT_EQ(ids_of(again.recall("急停", 12)), V{"CARD-0004"});
        EXPECT_EQ(again.next_card(), 5u);
    }
}

// A full disk cut the index line of a card inside its id, where what is left names another
// card or none. The first start skips the line; the line feed of the next card's record must
// not make it a record at any later start.
TEST(StoreOpen, AnIndexLineCutInsideItsIdNeverBecomesARecord) {
    struct Case {
        const char* what;
        std::string lost_id;   // the card whose index line was cut
        std::string other_id;  // the card that the cut id names, or that is near it
        std::string cut;       // what is left of the lost card's line
        std::string next_id;   // the id of the next card filed
    };
    const Case cases[] = {
        {"cut id names another card", "CARD-10000", "CARD-1000", "ADD\t香蕉\tCARD-1000", "CARD-10001"},
        {"cut id names no card", "CARD-0002", "CARD-0001", "ADD\t香蕉\tCARD-000", "CARD-0003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string apple = "ADD\t苹果\t" + c.other_id + "\n";
        dir.write("cards/warm/" + c.other_id + ".md", "---\nid: " + c.other_id + "\ntriggers: [苹果]\n---\n这是苹果卡");
        dir.write("cards/warm/" + c.lost_id + ".md", "---\nid: " + c.lost_id + "\ntriggers: [香蕉]\n---\n这是香蕉卡");
        dir.write("index.log", apple + c.cut);

        // First start: the cut line is named and goes; the next card's record follows the whole ones.
        {
            kavo_core::log::Capture cap;
            Store s = open_store(dir);
            ASSERT_EQ(cap.find(kSkipped).size(), 1u);
            EXPECT_EQ(*cap.find(kSkipped)[0].field("line"), "2");
            EXPECT_TRUE(s.recall("香蕉", 12).empty());
            auto id = s.add_card("facts", "low", {"葡萄"}, "这是葡萄卡", "manual");
            ASSERT_TRUE(id) << id.error().chain();
            EXPECT_EQ(*id, c.next_id);
        }
        const std::string after_first = apple + "ADD\t葡萄\t" + c.next_id + "\n";
        EXPECT_EQ(dir.read("index.log"), after_first);

        // Two more starts: nothing to warn of, and 香蕉 recalls no card of another name.
        for (int start = 2; start <= 3; ++start) {
            SCOPED_TRACE(start);
            kavo_core::log::Capture cap;
            Store s = open_store(dir);
            EXPECT_TRUE(cap.find(kSkipped).empty());
            EXPECT_TRUE(s.recall("香蕉", 12).empty());
            EXPECT_TRUE(s.ids_for("香蕉").empty());
            EXPECT_EQ(ids_of(s.recall("苹果", 12)), V{c.other_id});
            EXPECT_EQ(ids_of(s.recall("葡萄", 12)), V{c.next_id});
            EXPECT_EQ(dir.read("index.log"), after_first);
        }
    }
}

TEST(StoreOpen, LinesThatAreNotUtf8AreSkippedAndTheRestKept) {
    TempDir dir;
    dir.write("index.log", "ADD\ta\tCARD-0001\n\xff\nADD\tb\xff\tCARD-0040\nADD\tc\tCARD-0002\n");
    kavo_core::log::Capture cap;
    Store s = open_store(dir);
    ASSERT_EQ(cap.find(kSkipped).size(), 2u);
    EXPECT_EQ(*cap.find(kSkipped)[0].field("line"), "2");
    EXPECT_EQ(*cap.find(kSkipped)[1].field("line"), "3");
    EXPECT_EQ(s.ids_for("a"), V{"CARD-0001"});
    EXPECT_EQ(s.ids_for("c"), V{"CARD-0002"});
    EXPECT_EQ(s.next_card(), 3u);
}

TEST(StoreNumbers, NeverReuseANumberOfACardFileOnDisk) {
    TempDir dir;
    // Cards whose index lines never reached the log, and a half-written one.
    dir.write("cards/hot/CARD-0005.md", "---\nid: CARD-0005\n---\nhot");
    dir.write("cards/cold/CARD-0021.md", "x");
    dir.write("cards/warm/CARD-0030.tmp", "partial");
    dir.write("cards/warm/CARD-99999999999.md", "too large to be a number");
    dir.write("cards/warm/notes.md", "x");
    dir.write("index.log", "ADD\ta\tCARD-0002\n");
    Store s = open_store(dir);
    EXPECT_EQ(s.next_card(), 31u);

    // A card file that appears after the start (put there by hand) is skipped as well.
    dir.write("cards/warm/CARD-0031.md", "owner's own card");
    dir.write("cards/cold/CARD-0032.tmp", "left over");
    auto id = s.add_card("d", "s", {"t"}, "b", "src");
    ASSERT_TRUE(id.has_value()) << id.error().chain();
    EXPECT_EQ(*id, "CARD-0033");
    EXPECT_EQ(dir.read("cards/warm/CARD-0031.md"), "owner's own card");
    EXPECT_EQ(dir.read("cards/cold/CARD-0032.tmp"), "left over");
    EXPECT_EQ(dir.read("cards/warm/CARD-0030.tmp"), "partial");
    EXPECT_EQ(s.next_card(), 34u);
}

TEST(StoreNumbers, LargestNumberUsesUpTheCounterInsteadOfWrapping) {
    TempDir dir;
    dir.write("index.log", "ADD\ta\tCARD-4294967294\n");
    Store s = open_store(dir);
    EXPECT_EQ(s.next_card(), 4294967295u);
    auto last = s.add_card("d", "s", {"t"}, "b", "src");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, "CARD-4294967295");
    auto none = s.add_card("d", "s", {"t"}, "b", "src");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().top(), "卡片编号已用尽");

    // After a restart the largest id does not raise the counter; its file still keeps the
    // number from being handed out again, and there is none after it.
    Store again = open_store(dir);
    EXPECT_EQ(again.next_card(), 4294967295u);
    auto after = again.add_card("d", "s", {"t"}, "b", "src");
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().top(), "卡片编号已用尽");
}

TEST(StoreNumbers, CounterTableFromOneIndexLine) {
    struct Case {
        std::string id;
        std::uint64_t next;
    };
    const std::vector<Case> cases = {
        {"CARD-7", 8},
        {"CARD-0012", 13},
        {"CARD-+11", 12},
        {"CARD-++11", 1},
        {"CARD--5", 1},
        {"CARD- 5", 1},
        {"CARD-0x10", 1},
        {"CARD-", 1},
        {"card-0009", 1},
        {"CARD-4294967294", 4294967295u},
        // The largest number has no successor: it leaves the counter alone (no card file here).
        {"CARD-4294967295", 1},
        {"CARD-4294967296", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        TempDir dir;
        dir.write("index.log", "ADD\tword\t" + c.id + "\n");
        Store s = open_store(dir);
        EXPECT_EQ(s.next_card(), c.next);
        EXPECT_EQ(s.ids_for("word"), V{c.id});
    }
    // The same for a card file of that number in a tier folder.
    TempDir dir;
    dir.write("cards/hot/CARD-4294967295.md", "x");
    dir.write("cards/cold/CARD-0041.md", "x");
    EXPECT_EQ(open_store(dir).next_card(), 42u);
}

TEST(StoreAdd, FailedWritesUseUpTheirNumber) {
    TempDir dir;
    Store s = open_store(dir);
    // A file where the tier folder belongs: the card cannot be written.
    dir.write("cards/warm", "not a folder");
    auto bad = s.add_card("d", "s", {"alpha"}, "b", "src");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().top(), "Not a directory (os error 20)");
    fs::remove(dir / "cards/warm");

    // The index log cannot be appended: the card file stays, the index in memory does not grow.
    fs::create_directories(dir / "index.log");
    auto half = s.add_card("d", "s", {"beta"}, "b", "src");
    ASSERT_FALSE(half.has_value());
    EXPECT_EQ(half.error().top(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(dir / "cards/warm/CARD-0002.md"));
    EXPECT_TRUE(s.ids_for("beta").empty());
    fs::remove(dir / "index.log");

    auto ok = s.add_card("d", "s", {"gamma"}, "b", "src");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, "CARD-0003");

    // After a restart the card without an index line still keeps its number.
    Store again = open_store(dir);
    EXPECT_EQ(again.next_card(), 4u);
}

// A full disk cuts a card's index line short inside its id, where what is left names another
// card ("CARD-1234" of CARD-12345). The line is taken back off the log at once, so the next
// card's line starts clean, and no start reads the cut one as a record. When even that fails,
// no card's line goes into the log until it is back where it was.
TEST(StoreAdd, AnIndexLineCutShortByAFullDiskIsTakenBackAndTheNextCardsLineStartsClean) {
    struct Case {
        const char* what;
        bool undo_fails;      // the log cannot be taken back at first
        std::string next_id;  // the id of the first card whose line is written
    };
    const Case cases[] = {
        {"taken back at once", false, "CARD-12346"},
        {"taken back before the next line", true, "CARD-12347"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string before = "ADD\tapple\tCARD-1234\nADD\tpear\tCARD-12344\n";
        dir.write("index.log", before);
        dir.write("cards/warm/CARD-1234.md", "---\nid: CARD-1234\ntriggers: [apple]\n---\napple card");
        dir.write("cards/warm/CARD-12344.md", "---\nid: CARD-12344\ntriggers: [pear]\n---\npear card");
        {
            Store s = open_store(dir);
            ASSERT_EQ(s.next_card(), 12345u);
            {
                const std::string line = "ADD\tzebra\tCARD-12345\n";
                kavo_testing::FullDisk disk("index.log", line.size() - 2, c.undo_fails);
                auto failed = s.add_card("facts", "low", {"zebra"}, "zebra card", "manual");
                ASSERT_FALSE(failed);
                EXPECT_EQ(failed.error().top(), "No space left on device (os error 28)");
                EXPECT_EQ(disk.written(), line.size() - 2);
                EXPECT_TRUE(s.recall("zebra", 12).empty());
                if (c.undo_fails) {
                    EXPECT_EQ(dir.read("index.log"), before + "ADD\tzebra\tCARD-1234");
                    // Room again, but the cut is still there: no line goes in after it.
                    disk.set_room(1000);
                    auto refused = s.add_card("facts", "low", {"koala"}, "koala card", "manual");
                    ASSERT_FALSE(refused);
                    EXPECT_EQ(refused.error().top(), "Input/output error (os error 5)");
                    EXPECT_EQ(dir.read("index.log"), before + "ADD\tzebra\tCARD-1234");
                    disk.set_undo_fails(false);
                }
                EXPECT_EQ(dir.read("index.log").substr(0, before.size()), before);
                disk.set_room(1000);
                auto id = s.add_card("facts", "low", {"yak"}, "yak card", "manual");
                ASSERT_TRUE(id) << id.error().chain();
                EXPECT_EQ(*id, c.next_id);
            }
            EXPECT_EQ(dir.read("index.log"), before + "ADD\tyak\t" + c.next_id + "\n");
            EXPECT_EQ(ids_of(s.recall("yak", 12)), V{c.next_id});
        }
        // A restart: nothing to skip, nothing under the failed card's trigger, and its number
        // stays used by its card file.
        kavo_core::log::Capture cap;
        Store again = open_store(dir);
        EXPECT_TRUE(cap.find(kSkipped).empty());
        EXPECT_TRUE(again.recall("zebra", 12).empty());
        EXPECT_TRUE(again.ids_for("zebra").empty());
        EXPECT_TRUE(again.recall("koala", 12).empty());
        EXPECT_EQ(ids_of(again.recall("apple", 12)), V{"CARD-1234"});
        EXPECT_EQ(ids_of(again.recall("yak", 12)), V{c.next_id});
        EXPECT_GT(again.next_card(), std::stoull(c.next_id.substr(5)));
    }
}

TEST(StoreAdd, ModelValuesCannotBreakTheFormats) {
    TempDir dir;
    Store s = open_store(dir);
    auto id = s.add_card("craft\nid: CARD-9999", "high\r\n---\n", {"a\tb", "c\r\nd", "e"}, "正文\n---\n不是头", "src\tx");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(dir.read("cards/warm/CARD-0001.md"),
              "---\nid: CARD-0001\ndomain: craft id: CARD-9999\nsalience: high  --- \ntier: warm\n"
              "triggers: [a b, c  d, e]\nsource: src x\nstatus: active\ncreated: 2026-03-07\nrecalled: 0\n---\n"
              "正文\n---\n不是头");
    EXPECT_EQ(dir.read("index.log"), "ADD\ta b,c  d,e\tCARD-0001\n");

    auto card = s.load_card("CARD-0001");
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(card->meta.id, "CARD-0001");
    EXPECT_EQ(card->meta.domain, "craft id: CARD-9999");
    EXPECT_EQ(card->meta.triggers, (V{"a b", "c  d", "e"}));
    EXPECT_EQ(card->body, "正文\n---\n不是头");

    Store again = open_store(dir);
    EXPECT_EQ(again.ids_for("d"), V{"CARD-0001"});
    EXPECT_EQ(again.next_card(), 2u);
}

TEST(StoreAdd, InvalidUtf8FromTheCallerIsReplacedSoTheStoreStillOpensAndShowsTheCard) {
    TempDir dir;
    Store s = open_store(dir);
    // A lone continuation byte, a cut-off character and a byte that never starts one.
    auto id = s.add_card("do\x80main", "hi\xE4\xB8", {"plc\xFF", "好"}, "正\xC3文", "src\xFE");
    ASSERT_TRUE(id.has_value()) << id.error().chain();
    EXPECT_EQ(dir.read("index.log"), "ADD\tplc\uFFFD,好\tCARD-0001\n");
    EXPECT_EQ(dir.read("cards/warm/CARD-0001.md"),
              "---\nid: CARD-0001\ndomain: do\uFFFDmain\nsalience: hi\uFFFD\ntier: warm\n"
              "triggers: [plc\uFFFD, 好]\nsource: src\uFFFD\nstatus: active\ncreated: 2026-03-07\nrecalled: 0\n---\n"
              "正\uFFFD文");

    // The next start reads the index log, and the card is found and listed.
    auto again = Store::open(dir.path());
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    const auto cards = again->recall("plc 好", 12);
    ASSERT_EQ(ids_of(cards), V{"CARD-0001"});
    EXPECT_EQ(cards[0].body, "正\uFFFD文");
    EXPECT_EQ(cards[0].meta.triggers, (V{"plc\uFFFD", "好"}));
    ASSERT_EQ(again->list_cards().size(), 1u);
    EXPECT_EQ(again->list_cards()[0], (CardEntry{"CARD-0001", "warm/do\uFFFDmain", "hi\uFFFD"}));
}

TEST(StoreAdd, TriggerWithCommaIndexesDifferentlyAfterRestart) {
    TempDir dir;
    Store s = open_store(dir);
    ASSERT_TRUE(s.add_card("d", "s", {"你好,世界"}, "b", "src").has_value());
    EXPECT_EQ(s.ids_for("好世"), V{"CARD-0001"});
    Store again = open_store(dir);
    EXPECT_TRUE(again.ids_for("好世").empty());
    EXPECT_EQ(again.ids_for("世界"), V{"CARD-0001"});
}

class StoreRecall : public ::testing::Test {
protected:
    void SetUp() override { store_.emplace(open_store(dir_)); }
    std::string add(V triggers, std::string body) {
        auto id = store_->add_card("facts", "normal", triggers, body, "src");
        if (!id) throw std::runtime_error(id.error().chain());
        return *id;
    }
    TempDir dir_;
    std::optional<Store> store_;
};

TEST_F(StoreRecall, RanksByHitsAndCountsRepeatsInTriggersNotInQuery) {
    const auto a = add({"plc"}, "  一个命中  \n");
    const auto b = add({"plc", "modbus"}, "两个命中");
    const auto c = add({"plc plc", "modbus"}, "重复触发词");
    add({"别的"}, "不相干");
    // "plc" twice in the query counts once; card c has plc twice in its triggers.
    auto cards = store_->recall("PLC plc Modbus 通信", 12);
    EXPECT_EQ(ids_of(cards), (V{c, b, a}));
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[2].body, "一个命中");
    EXPECT_EQ(cards[1].meta.triggers, (V{"plc", "modbus"}));
    EXPECT_TRUE(store_->recall("毫无关系", 12).empty());
    EXPECT_TRUE(store_->recall("", 12).empty());
    EXPECT_EQ(store_->recall("plc modbus", 1).size(), 1u);
    EXPECT_TRUE(store_->recall("plc", 0).empty());
}

TEST_F(StoreRecall, MissingCardsAreDroppedNotReplaced) {
    V ids;
    // 13 cards with distinct hit counts: card i has i+1 hits on the query "k".
    for (int i = 0; i < 13; ++i) ids.push_back(add(V(static_cast<std::size_t>(i) + 1, "k"), "card"));
    auto all = store_->recall("k", 12);
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all.front().meta.id, ids[12]);
    EXPECT_EQ(all.back().meta.id, ids[1]);

    fs::remove(dir_ / ("cards/warm/" + ids[10] + ".md"));  // third-ranked
    auto fewer = store_->recall("k", 12);
    EXPECT_EQ(fewer.size(), 11u);
    for (const auto& c : fewer) EXPECT_NE(c.meta.id, ids[0]);  // the 13th is not loaded instead

    // A card found in no tier fails with its own message.
    auto missing = store_->load_card(ids[10]);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().top(), "卡片不存在: " + ids[10]);
}

TEST_F(StoreRecall, HotTierWinsAndIdComesFromFrontMatter) {
    const auto id = add({"tier"}, "warm body");
    dir_.write("cards/hot/" + id + ".md", "---\nid: HOT-ID\n---\nhot body");
    auto cards = store_->recall("tier", 12);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].meta.id, "HOT-ID");
    EXPECT_EQ(cards[0].body, "hot body");

    // The first existing tier is used even when it cannot be read.
    fs::remove(dir_ / ("cards/hot/" + id + ".md"));
    fs::create_directories(dir_ / ("cards/hot/" + id + ".md"));
    EXPECT_TRUE(store_->recall("tier", 12).empty());
}

TEST(StoreRecallIds, IdsThatLeaveTheTierFolderAreNeverOpened) {
    TempDir dir;
    // Card files outside the tier folders that a crafted id would reach.
    const std::string card = "---\nid: STOLEN\n---\nsecret";
    dir.write("secret.md", card);
    dir.write("cards/hot/sub/x.md", card);
    dir.write("cards/...md", card);
    dir.write("index.log",
              "ADD\tsecret\t../../secret\n"
              "ADD\tsecret\tsub/x\n"
              "ADD\tsecret\t..\n"
              "ADD\tsecret\t.\n"
              "ADD\tsecret\tCARD-1\x00/../../secret\n"s);
    Store s = open_store(dir);
    EXPECT_EQ(s.ids_for("secret").size(), 5u);
    EXPECT_TRUE(s.recall("secret", 12).empty());
    auto r = s.load_card("../../secret");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().top(), "卡片不存在: ../../secret");
}

CardMeta meta_with(std::string id, std::vector<std::string> triggers = {}, std::uint32_t recalled = 0) {
    CardMeta m;
    m.id = std::move(id);
    m.triggers = std::move(triggers);
    m.recalled = recalled;
    return m;
}

TEST(CardReader, FrontMatterTable) {
    struct Case {
        std::string name;
        std::string text;
        CardMeta meta;
        std::string body;
    };
    CardMeta full = meta_with("CARD-0001", {"a", "b"}, 3);
    full.domain = "craft";
    full.salience = "high";
    full.tier = "warm";
    full.source = "s";
    full.status = "active";
    full.created = "2026-03-07";
    const std::vector<Case> cases = {
        {"written card",
         "---\nid: CARD-0001\ndomain: craft\nsalience: high\ntier: warm\ntriggers: [a, b]\nsource: s\nstatus: "
         "active\ncreated: 2026-03-07\nrecalled: 3\n---\n\n body \n",
         full, "body"},
        {"CRLF after the first dashes means no front matter",
         "---\r\nid: X\r\n---\r\nbody\r\n", {}, "---\r\nid: X\r\n---\r\nbody"},
        {"no leading dashes still splits at the first separator",
         "id:  X \ndomain:d\n---\nbody\n---\nmore", meta_with("X"), "body\n---\nmore"},
        {"later key wins, keys and values trimmed, CRLF lines",
         "---\n id : A\r\n id: B \r\nrecalled: +7\r\n---\nb", meta_with("B", {}, 7), "b"},
        {"brackets stripped, empty triggers dropped, bad count is 0",
         "---\ntriggers: [[ x ,, y ,]]\nrecalled: -1\n---\nb", meta_with("", {"x", "y"}), "b"},
        {"recalled too large", "---\nrecalled: 4294967296\n---\nb", {}, "b"},
        {"no separator", "just text", {}, "just text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Card got = parse_card(c.text);
        EXPECT_EQ(got.meta, c.meta);
        EXPECT_EQ(got.body, c.body);
    }
}

TEST(StoreList, ListsEveryTierFileSorted) {
    TempDir dir;
    Store s = open_store(dir);
    ASSERT_TRUE(s.add_card("people", "high", {"t"}, "b", "src").has_value());
    dir.write("cards/hot/CARD-0009.md", "---\nid: CARD-0009\ndomain:  spaced \nsalience: low\n---\nb");
    dir.write("cards/cold/old.md", "---\nid: CARD-0000\ndomain: facts\n---\n");
    dir.write("cards/warm/CARD-0005.tmp", "---\nid: CARD-0005\ndomain: tmp\nsalience: normal\n---\nb");
    dir.write("cards/warm/plain.md", "no front matter");
    dir.write("cards/warm/bad.md", "---\nid: BAD\n---\n\xff");
    fs::create_directories(dir / "cards/cold/folder");
    const std::vector<CardEntry> want = {
        {"", "warm/", ""},
        {"CARD-0000", "cold/facts", ""},
        {"CARD-0001", "warm/people", "high"},
        {"CARD-0005", "warm/tmp", "normal"},
        {"CARD-0009", "hot/ spaced ", "low"},
    };
    EXPECT_EQ(s.list_cards(), want);

    fs::remove_all(dir / "cards");
    EXPECT_TRUE(s.list_cards().empty());
}

TEST(StoreEpisodes, ReadRecentTakesTodaysLastLines) {
    TempDir dir;
    Store s = open_store(dir);
    EXPECT_TRUE(s.read_recent(10).empty());
    dir.write("episodes/2026-03-06.jsonl", "yesterday\n");
    EXPECT_TRUE(s.read_recent(10).empty());
    dir.write("episodes/2026-03-07.jsonl", "l1\r\n\nl3\nl4\n");
    EXPECT_EQ(s.read_recent(10), (V{"l1", "", "l3", "l4"}));
    EXPECT_EQ(s.read_recent(2), (V{"l3", "l4"}));
    EXPECT_TRUE(s.read_recent(0).empty());
    // A line that is not UTF-8 (cut inside a character) and one not ended yet are left out.
    dir.write("episodes/2026-03-07.jsonl", "ok\n\xff\nfine\nstill being writ");
    EXPECT_EQ(s.read_recent(10), (V{"ok", "fine"}));
}

}  // namespace
