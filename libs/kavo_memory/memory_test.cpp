/*
 * Exercises Memory over a Store in a temporary directory, with ManualClock standing in for the
 * store's clock so that day file names and event ids are fixed numbers. The tests cover the exact
 * bytes of an episode line, the change of day file, concurrent appends counted by count_turn, day
 * files cut short by a crash or a full disk, callers whose context ends with the answer, recall
 * formatting, and named pipes in place of the files. Most calls run through run_async; the
 * concurrency test spawns coroutines on an io_context served by four threads.
 */
#include "kavo_memory/memory.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kavo_core/json.hpp"
#include "kavo_memory/skills.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/full_disk.hpp"
#include "kavo_testing/pipe.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using kavo_memory::Memory;
using kavo_memory::store::Store;
using kavo_memory::store::TimePoint;
using kavo_testing::run_async;
using kavo_testing::TempDir;
using V = std::vector<std::string>;

// A clock the test moves by hand.
struct ManualClock {
    // Atomic so the store can read it on the io threads while the test sets it.
    std::atomic<std::int64_t> ms{0};
    // The function captures this, so the clock must outlive the Memory using it; every test
    // declares its clock before the memory.
    kavo_memory::store::Clock fn() {
        return [this] { return TimePoint{std::chrono::milliseconds(ms.load())}; };
    }
};

// Throws rather than asserting, since gtest's ASSERT macros work only in functions returning void.
// The clock is set before the Store is moved in, because Memory offers no way to change it later.
std::unique_ptr<Memory> open_memory(const TempDir& dir, ManualClock* clock = nullptr) {
    auto s = Store::open(dir.path());
    if (!s) throw std::runtime_error(s.error().chain());
    if (clock) s->set_clock(clock->fn());
    return std::make_unique<Memory>(std::move(*s));
}

TEST(EpisodeLine, ExactBytes) {
    EXPECT_EQ(kavo_memory::episode_line("evt-1772884800123", 1772884800124, "chat", "ou_abc",
                                        "他说\"好\"\n\t\\ 结束\x01", "回复 ✅"),
              "{\"actor\":\"ou_abc\",\"channel\":\"chat\",\"id\":\"evt-1772884800123\","
              "\"reply\":\"回复 ✅\",\"text\":\"他说\\\"好\\\"\\n\\t\\\\ 结束\\u0001\",\"ts\":1772884800124}\n");
    // Bytes that are not UTF-8 cannot break the line either.
    EXPECT_EQ(kavo_memory::episode_line("evt-0", 0, "chat", "api", "a\xff", ""),
              "{\"actor\":\"api\",\"channel\":\"chat\",\"id\":\"evt-0\",\"reply\":\"\",\"text\":\"a\xEF\xBF\xBD\","
              "\"ts\":0}\n");
}

// The id and the ts both come from the clock's milliseconds, and the day file's name comes from
// its date.
TEST(MemoryEpisodes, AppendWritesTodaysFileAndGivesReference) {
    TempDir dir;
    ManualClock clock;
    clock.ms = 1772927999999;  // 2026-03-07T23:59:59.999Z
    auto mem = open_memory(dir, &clock);

    auto ref = run_async(mem->append_episode("chat", "ou_1", "第一行\n第二行", "好的"));
    ASSERT_TRUE(ref.has_value()) << ref.error().chain();
    EXPECT_EQ(*ref, "episodes/2026-03-07.jsonl#evt-1772927999999");
    EXPECT_EQ(dir.read("episodes/2026-03-07.jsonl"),
              "{\"actor\":\"ou_1\",\"channel\":\"chat\",\"id\":\"evt-1772927999999\",\"reply\":\"好的\","
              "\"text\":\"第一行\\n第二行\",\"ts\":1772927999999}\n");
    // read_recent reads today's file, so it sees this one line.
    EXPECT_EQ(mem->read_recent(10).size(), 1u);

    clock.ms = 1772928000000;  // midnight: a new file, and today's list starts empty
    EXPECT_TRUE(mem->read_recent(10).empty());
    auto next = run_async(mem->append_episode("chat", "api", "x", "y"));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, "episodes/2026-03-08.jsonl#evt-1772928000000");
    EXPECT_TRUE(fs::exists(dir / "episodes/2026-03-08.jsonl"));
    // Lines come back without their trailing line feed.
    EXPECT_EQ(mem->read_recent(10), V{R"({"actor":"api","channel":"chat","id":"evt-1772928000000","reply":"y","text":"x","ts":1772928000000})"});
}

TEST(MemoryEpisodes, AppendFailureIsTheSystemError) {
    TempDir dir;
    auto mem = open_memory(dir);
    fs::remove_all(dir / "episodes");
    // A file where the episodes folder belongs makes the append fail; the top of the error chain
    // is the system's message as it stands.
    dir.write("episodes", "a file where the folder belongs");
    auto ref = run_async(mem->append_episode("chat", "api", "x", "y"));
    ASSERT_FALSE(ref.has_value());
    EXPECT_EQ(ref.error().top(), "Not a directory (os error 20)");
}

TEST(MemoryEpisodes, ConcurrentAppendsStayWholeAndCountEveryTurnOnce) {
    TempDir dir;
    ManualClock clock;
    clock.ms = 1772884800000;
    auto mem = open_memory(dir, &clock);
    // The day begins with a line cut inside a character: one append mends it, once.
    const std::string cut = "{\"actor\":\"api\",\"channel\":\"chat\",\"id\":\"evt-1\",\"reply\":\"\xe5\xa5";
    dir.write("episodes/2026-03-07.jsonl", cut);
    constexpr int kAppends = 300;
    // Long texts make any interleaving of two writes visible as a broken JSON line.
    const std::string filler(3000, 'z');

    std::mutex mu;
    std::vector<std::uint64_t> distill_at;
    // The concurrency hint of 4 matches the four threads that run the context below.
    asio::io_context io(4);
    for (int i = 0; i < kAppends; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto ref = co_await mem->append_episode("chat", "api", "msg-" + std::to_string(i) + filler, "r");
                // A failed append is not counted as a turn.
                if (!ref) co_return;
                const std::uint64_t n = mem->count_turn();
                if (n % 5 == 0) {
                    std::lock_guard lock(mu);
                    distill_at.push_back(n);
                }
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    // io.run returns on each thread once every spawned coroutine has finished, so the joins wait
    // for all 300 appends.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();

    EXPECT_EQ(mem->turn_count.load(), static_cast<std::uint64_t>(kAppends));
    std::set<std::uint64_t> seen(distill_at.begin(), distill_at.end());
    // count_turn hands out 1 to 300 once each, so the multiples of five (5, 10, up to 300) give
    // exactly 60 entries, none repeated, the last being 300.
    EXPECT_EQ(distill_at.size(), static_cast<std::size_t>(kAppends / 5));
    EXPECT_EQ(seen.size(), distill_at.size());
    EXPECT_EQ(*seen.rbegin(), static_cast<std::uint64_t>(kAppends));

    // The first append ends the cut line with one line feed before its own line; later appends add
    // none.
    EXPECT_TRUE(dir.read("episodes/2026-03-07.jsonl").starts_with(cut + "\n{"));
    const V lines = mem->read_recent(1000);
    // Exactly 300 lines: the cut line, broken inside a character, is not read back.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kAppends));
    std::set<std::string> texts;
    for (const auto& l : lines) {
        auto j = kavo_core::json::parse(l);
        // Every line parses, so no two 3000-byte writes were interleaved.
        ASSERT_TRUE(j.has_value()) << l.substr(0, 80);
        texts.insert(*kavo_core::json::string_member(*j, "text"));
    }
    // 300 distinct texts: no episode was lost or written twice.
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(kAppends));
}

// Today's file cut off inside its last episode line, as a crash or a full disk leaves it.
TEST(MemoryEpisodes, ACutOffDayKeepsItsWholeLinesAndTheNextEpisodeIsReadBack) {
    const std::string whole = kavo_memory::episode_line("evt-1", 1, "chat", "api", "早上好", "早");
    const std::string torn = kavo_memory::episode_line("evt-2", 2, "chat", "api", "接线怎么弄", "先断电");
    struct Case {
        const char* what;
        std::size_t keep;  // bytes of the torn line left
        bool read_back;    // the cut line, ended by the next append, still reads as a line
    };
    // Each Chinese character here is three UTF-8 bytes: +4 stops one byte into the second
    // character, +6 right after it, and +3 past the start of the id key stops inside the key,
    // which is still valid UTF-8.
    const Case cases[] = {
        {"inside a character", torn.find("接线") + 4, false},
        {"at a character boundary", torn.find("接线") + 6, true},
        {"mid-record", torn.find("\"id\"") + 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ManualClock clock;
        clock.ms = 1772884800000;  // 2026-03-07
        const std::string cut = torn.substr(0, c.keep);
        dir.write("episodes/2026-03-07.jsonl", whole + cut);
        // The whole line without its line feed, as read_recent gives lines.
        const std::string first = whole.substr(0, whole.size() - 1);
        {
            auto mem = open_memory(dir, &clock);
            // A line not ended yet is left out; the day is not emptied.
            EXPECT_EQ(mem->read_recent(10), V{first});
            auto ref = run_async(mem->append_episode("chat", "api", "再问一次", "好的"));
            ASSERT_TRUE(ref) << ref.error().chain();
        }
        const std::string next = kavo_memory::episode_line("evt-1772884800000", 1772884800000, "chat", "api",
                                                           "再问一次", "好的");
        // The append keeps the cut bytes and ends them with a line feed before its own line.
        EXPECT_EQ(dir.read("episodes/2026-03-07.jsonl"), whole + cut + "\n" + next);
        auto again = open_memory(dir, &clock);
        // A cut that is valid UTF-8 comes back as a line of its own, though it is not JSON; a cut
        // inside a character is left out.
        const V want = c.read_back ? V{first, cut, next.substr(0, next.size() - 1)} : V{first, next.substr(0, next.size() - 1)};
        EXPECT_EQ(again->read_recent(10), want);
        // read_recent(1) gives just the last line.
        EXPECT_EQ(again->read_recent(1), V{next.substr(0, next.size() - 1)});
    }
}

// A full disk cuts an episode's line short: the day's file is taken back as it was, and the
// next episode's line follows the last whole one.
TEST(MemoryEpisodes, AnEpisodeCutShortByAFullDiskLeavesTheDayAsItWas) {
    TempDir dir;
    ManualClock clock;
    clock.ms = 1772884800000;  // 2026-03-07
    const std::string whole = kavo_memory::episode_line("evt-1", 1, "chat", "api", "早上好", "早");
    dir.write("episodes/2026-03-07.jsonl", whole);
    auto mem = open_memory(dir, &clock);
    {
        // Lets 40 bytes of writes to the day file through, then fails as a full disk.
        kavo_testing::FullDisk disk("2026-03-07.jsonl", 40);
        auto ref = run_async(mem->append_episode("chat", "api", "接线怎么弄", "先断电"));
        ASSERT_FALSE(ref);
        EXPECT_EQ(ref.error().top(), "No space left on device (os error 28)");
        EXPECT_EQ(disk.written(), 40u);
        // Though 40 bytes reached the file, it is back to the whole line alone.
        EXPECT_EQ(dir.read("episodes/2026-03-07.jsonl"), whole);
    }
    // One millisecond on, so the next episode gets a new id.
    clock.ms = 1772884800001;
    auto ref = run_async(mem->append_episode("chat", "api", "再问一次", "好的"));
    ASSERT_TRUE(ref) << ref.error().chain();
    const std::string next =
        kavo_memory::episode_line("evt-1772884800001", 1772884800001, "chat", "api", "再问一次", "好的");
    // The new line follows the whole one directly: the taken-back bytes leave no fragment and no
    // extra line feed.
    EXPECT_EQ(dir.read("episodes/2026-03-07.jsonl"), whole + next);
    EXPECT_EQ(mem->read_recent(10), (V{whole.substr(0, whole.size() - 1), next.substr(0, next.size() - 1)}));
}

TEST(MemoryEpisodes, AnswersACallerWhoseContextEndsWithTheAnswer) {
    // Every append runs on a context of its own, destroyed as soon as it runs out of work,
    // which is right after the answer: the file thread must be done with that context by
    // then (ThreadSanitizer reports it when it is not).
    TempDir dir;
    ManualClock clock;
    clock.ms = 1772884800000;
    auto mem = open_memory(dir, &clock);
    constexpr std::size_t kRounds = 200;
    // Two hundred rounds give that race many chances to show.
    for (std::size_t i = 0; i < kRounds; ++i) {
        auto ref = run_async(mem->append_episode("chat", "api", std::to_string(i), "r"));
        ASSERT_TRUE(ref.has_value()) << ref.error().chain();
    }
    EXPECT_EQ(mem->read_recent(1000).size(), kRounds);
}

TEST(MemoryTurns, CountStopsAtTheLargestValue) {
    TempDir dir;
    auto mem = open_memory(dir);
    // Counting from 0 gives 1; from one below the maximum it reaches the maximum and then stays
    // there.
    EXPECT_EQ(mem->count_turn(), 1u);
    mem->turn_count = std::numeric_limits<std::uint64_t>::max() - 1;
    EXPECT_EQ(mem->count_turn(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(mem->count_turn(), std::numeric_limits<std::uint64_t>::max());
}

TEST(MemoryCards, RecallFormatsAtMostTwelveCards) {
    TempDir dir;
    auto mem = open_memory(dir);
    kavo_core::traits::MemoryStore& as_trait = *mem;
    // Fourteen cards share the trigger 共同 and each has one of its own; the bodies carry leading
    // spaces and a line feed that recall's output lacks.
    for (int i = 0; i < 14; ++i) {
        auto id = mem->add_card("facts", "normal", {"共同", "卡" + std::to_string(i)}, "  正文" + std::to_string(i) + "\n",
                                "src");
        ASSERT_TRUE(id.has_value());
    }
    // A query matching no trigger gives an empty list, not an error.
    auto none = run_async(as_trait.recall("毫无关系"));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    auto many = run_async(as_trait.recall("共同"));
    ASSERT_TRUE(many.has_value());
    // Capped at kRecallLimit.
    EXPECT_EQ(many->size(), 12u);

    // Card 13 has one more hit than the others, so it comes first.
    auto best = run_async(as_trait.recall("共同 卡13"));
    ASSERT_TRUE(best.has_value());
    ASSERT_FALSE(best->empty());
    // Ids count from CARD-0001, so the card made in round 13 is CARD-0014, and its body is read
    // back trimmed.
    EXPECT_EQ(best->front(), "[CARD-0014] 正文13");

    EXPECT_EQ(mem->list_cards().size(), 14u);
    // The second member of an entry is the tier and domain as a path.
    EXPECT_EQ(std::get<1>(mem->list_cards().front()), "warm/facts");
    EXPECT_EQ(mem->root_path(), dir.path());
}

// Pipes in place of the memory's files, read by someone but written by nobody (an open for
// reading would wait for a writer): each use fails or passes the file over at once, as for a
// file that cannot be read, and nothing is written into a pipe.
TEST(MemoryFiles, PipesInPlaceOfTheFilesAreRefusedOrPassedOverWithoutWaiting) {
    TempDir dir;
    ManualClock clock;
    clock.ms = 1772884800000;  // 2026-03-07
    auto mem = open_memory(dir, &clock);
    kavo_core::traits::MemoryStore& as_trait = *mem;
    // The card is filed, then its file is swapped for a pipe.
    ASSERT_TRUE(mem->add_card("facts", "normal", {"茶"}, "正文", "src"));
    fs::remove(dir / "cards/warm/CARD-0001.md");
    fs::create_directories(dir / "skills/tea");
    std::vector<std::unique_ptr<kavo_testing::NamedPipe>> pipes;
    for (const char* rel : {"cards/warm/CARD-0001.md", "episodes/2026-03-07.jsonl", "skills/tea/SKILL.md"})
        pipes.push_back(std::make_unique<kavo_testing::NamedPipe>(dir / rel));
    for (auto& p : pipes) p->hold_reader();
    // Releases every pipe; it is handed to within together with a five-second limit for each call.
    const std::function<void()> unstick = [&] {
        for (auto& p : pipes) p->unstick();
    };
    const auto within = [&](auto call) { return kavo_testing::within(std::chrono::seconds(5), unstick, call); };
    // Refusals read this prefix followed by the full path of the pipe.
    const std::string not_regular = "不是普通文件: " + dir.path().string();

    // Recall, listing and reading the day pass the pipe over as an unreadable file and give empty
    // results.
    const auto recalled = within([&] { return run_async(as_trait.recall("茶")); });
    ASSERT_TRUE(recalled);
    EXPECT_TRUE(recalled->empty());
    EXPECT_TRUE(within([&] { return mem->list_cards(); }).empty());
    EXPECT_TRUE(within([&] { return mem->read_recent(10); }).empty());
    // An append refuses the pipe with an error rather than writing into it.
    const auto appended = within([&] { return run_async(mem->append_episode("chat", "api", "x", "y")); });
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().chain(), not_regular + "/episodes/2026-03-07.jsonl");
    EXPECT_TRUE(within([&] { return kavo_memory::skills::SkillStore::open(dir / "skills"); }).skill_list().empty());

    // The index file becomes a pipe too: adding a card and reopening the store both refuse it.
    fs::remove(dir / "index.log");
    pipes.push_back(std::make_unique<kavo_testing::NamedPipe>(dir / "index.log"));
    pipes.back()->hold_reader();
    const auto added = within([&] { return mem->add_card("facts", "normal", {"水"}, "正文", "src"); });
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().chain(), not_regular + "/index.log");
    const auto reopened = within([&] { return Store::open(dir.path()); });
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().chain(), not_regular + "/index.log");
    // No pipe received a single byte.
    for (auto& p : pipes) EXPECT_EQ(p->taken(), "") << p->path();
}

}  // namespace
