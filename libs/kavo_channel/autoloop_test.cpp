/*
 * Checks the state-file helpers and chat_material against real files in a temporary directory. A
 * table-driven test feeds load_state accepted and rejected contents. Another test round-trips
 * save_state and its failure paths, a third fixes where state_path puts the file, and the last
 * builds a memory store and a care engine to check the remark material.
 */
#include "kavo_channel/autoloop.hpp"

#include <gtest/gtest.h>

#include "kavo_memory/memory.hpp"
#include "kavo_soul/care.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

using kavo_channel::autoloop::LoopState;
namespace al = kavo_channel::autoloop;

// Pins the byte length of both prompts, so any edit to their text must update these counts as
// well.
static_assert(al::FEEDBACK_PROMPT.size() == 189);
static_assert(al::CHAT_PROMPT.size() == 139);

struct StateCase {
    const char* content;
    LoopState want;
};

TEST(LoopStateFile, ReadsOnlyAnExactStateAndFallsBackToTheDefault) {
    const LoopState def{};
    // The accepted entries cover key order, an ignored nested "date", the 32-bit maximum and a
    // negative last_week. Every other entry must collapse to the default state.
    const StateCase cases[] = {
        {R"({"date":"2026-03-07","chat_used":2,"reported":"2026-03-07","last_week":1772841600})",
         {"2026-03-07", 2, "2026-03-07", 1772841600}},
        {R"({"date":"2026-03-07","chat_used":1,"reported":"2026-03-06"})", {"2026-03-07", 1, "2026-03-06", 0}},
        {" {\"reported\":\"r\",\"extra\":{\"date\":1},\"chat_used\":4294967295,\"date\":\"d\",\"last_week\":-5}\n",
         {"d", 4294967295u, "r", -5}},
        {R"(["d",3,"r"])", {"d", 3, "r", 0}},
        {R"(["d",3,"r",9])", {"d", 3, "r", 9}},
        {R"({"date":"d","chat_used":-1,"reported":"r"})", def},
        {R"({"date":"d","chat_used":"1","reported":"r"})", def},
        {R"({"date":"d","chat_used":1.0,"reported":"r"})", def},
        {R"({"date":"d","chat_used":4294967296,"reported":"r"})", def},
        {R"({"date":"d","chat_used":1,"reported":"r","last_week":9223372036854775808})", def},
        {R"({"date":"d","chat_used":1,"reported":"r","last_week":null})", def},
        {R"({"date":"d","chat_used":1})", def},
        {R"({"date":"d","chat_used":1,"reported":"r","date":"e"})", def},
        {R"({"date":"d","chat_used":1,"reported":"r"} x)", def},
        {R"(["d",3])", def},
        {R"(["d",3,"r",9,10])", def},
        {"[\"d\",3,\"r\"", def},
        {"", def},
        {"\"text\"", def},
    };
    for (const auto& c : cases) {
        // A fresh directory per case, so no file is left over from the previous content.
        kavo_testing::TempDir d;
        d.write("data/autoloop.json", c.content);
        EXPECT_EQ(al::load_state((d / "data/audit.log").string()), c.want) << c.content;
    }
    // A directory with no state file covers the missing-file path.
    kavo_testing::TempDir d;
    EXPECT_EQ(al::load_state((d / "data/audit.log").string()), def) << "no file";
}

TEST(LoopStateFile, SavesCompactlyInFieldOrderBesideTheAuditLog) {
    kavo_testing::TempDir d;
    const std::string audit = (d / "data/audit.log").string();
    // The folder is created first because save_state does not create it.
    std::filesystem::create_directories(d / "data");
    const LoopState s{"2026-03-07", 3, "2026-03-07", 1772841600};
    al::save_state(s, audit);
    EXPECT_EQ(d.read("data/autoloop.json"),
              R"({"date":"2026-03-07","chat_used":3,"reported":"2026-03-07","last_week":1772841600})");
    EXPECT_EQ(al::load_state(audit), s);
    // The temporary file used for the replace must be gone after a successful save.
    EXPECT_FALSE(std::filesystem::exists(d / "data/autoloop.json.tmp"));

    // A file that cannot be replaced keeps its last good content and nothing is reported.
    std::filesystem::create_directories(d / "data/autoloop.json.tmp");
    al::save_state(LoopState{"x", 1, "y", 2}, audit);
    EXPECT_EQ(al::load_state(audit), s);
    // The folder itself is never created.
    al::save_state(s, (d / "missing/audit.log").string());
    EXPECT_FALSE(std::filesystem::exists(d / "missing"));
}

TEST(LoopStateFile, PlaceFollowsTheAuditPath) {
    EXPECT_EQ(al::state_path("data/audit.log"), std::filesystem::path("data/autoloop.json"));
    EXPECT_EQ(al::state_path("audit.log"), std::filesystem::path("autoloop.json"));
    // Empty and root-only paths both fall back to the current directory.
    EXPECT_EQ(al::state_path(""), std::filesystem::path("./autoloop.json"));
    EXPECT_EQ(al::state_path("/"), std::filesystem::path("./autoloop.json"));
    EXPECT_EQ(al::state_path("/var/kavo/audit.log"), std::filesystem::path("/var/kavo/autoloop.json"));
}

TEST(ChatMaterial, TheLastFourEpisodesThatAreJsonAndTheCareList) {
    kavo_testing::TempDir d;
    auto store = kavo_memory::store::Store::open(d / "data");
    ASSERT_TRUE(store);
    const auto now = std::chrono::system_clock::now();
    store->set_clock([now] { return now; });
    kavo_memory::Memory memory(std::move(*store));
    kavo_soul::care::CareEngine care(d / "data/cares.toml", [](std::string) {});

    // With no episodes and no cares, the material is only the line feed and the empty care text.
    EXPECT_EQ(al::chat_material(memory, care), "\n惦记: 我心里还没有惦记的事。");

    const std::string today = kavo_memory::store::chrono_lite_date(now);
    std::string lines = kavo_memory::episode_line("evt-1", 1, "http", "api", "最早的一句", "r");
    lines += kavo_memory::episode_line("evt-2", 2, "http", "api", "第二句", "r");
    // read_recent(4) sees evt-2, this broken line, evt-3 and evt-4. The broken line is skipped,
    // evt-3's numeric text leaves an empty entry, and evt-1 drops out.
    lines += "{broken\n";
    lines += R"({"id":"evt-3","text":7})" "\n";
    lines += kavo_memory::episode_line("evt-4", 4, "feishu", "ou_1", "最后一句", "r");
    d.write("data/episodes/" + today + ".jsonl", lines);
    care.add_extracted({{"交房租", 1900000000, 0}}, "测试");
    const std::string want = "阿砚说: 第二句\n阿砚说: \n阿砚说: 最后一句\n惦记: " + care.list_text();
    EXPECT_EQ(al::chat_material(memory, care), want);
}

}  // namespace
