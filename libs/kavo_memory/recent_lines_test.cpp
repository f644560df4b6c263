#include "kavo_memory/recent_lines.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "kavo_core/text.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

using kavo_memory::store::recent_lines;
using kavo_memory::store::split_lines;
using kavo_testing::TempDir;
using V = std::vector<std::string>;

// What a whole read of the file gives: the reference every tail read must match. Every line
// ended by a line feed, valid UTF-8 and free of NUL bytes counts, the last `n` of them are given.
V whole_read(std::string_view bytes, std::size_t n) {
    V lines;
    for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n')) {
        std::string_view line = bytes.substr(0, lf);
        bytes.remove_prefix(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (kavo_core::text::is_valid_utf8(line) && line.find('\0') == std::string_view::npos) lines.emplace_back(line);
    }
    const std::size_t from = lines.size() > n ? lines.size() - n : 0;
    return V(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
}

// Appends in place (same file), as the episode writer does.
void append(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::app);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(RecentLines, MatchesAWholeReadAtEveryWindowSize) {
    const std::string long_line(5000, 'x');
    const std::string chinese = "{\"text\":\"你好, 今天几号\"}";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"one line, no line feed", "only"},
        {"one line feed", "\n"},
        {"blank lines only", "\n\n\n"},
        {"crlf and empty middle lines", "l1\r\n\nl3\r\nl4\n"},
        {"last line still open", "a\nb\nc"},
        {"carriage return at the very end", "a\nb\r"},
        {"lines longer than the window", "s\n" + long_line + "\n" + long_line + "y\n" + long_line + "z\n"},
        {"non-ASCII lines", chinese + "\n" + chinese + "\n" + chinese + "\n" + chinese + "\n"},
        {"a line cut inside a character, then mended", chinese + "\n{\"text\":\"你\xe5\xa5\n" + chinese + "\n"},
        {"a broken byte far back", "\xff\n" + chinese + "\n" + long_line + "\nlast\n"},
        {"only broken lines", "\xff\n\xfe\n"},
        {"many short lines", [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "line " + std::to_string(i) + " 行\n";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        for (std::size_t window : {1u, 2u, 3u, 7u, 16u, 100u, 4096u, 16384u}) {
            for (std::size_t n : {0u, 1u, 2u, 4u, 6u, 10u, 1000u}) {
                TempDir dir;
                const auto p = dir.write("day.jsonl", c.bytes);
                EXPECT_EQ(recent_lines(p, n, window), whole_read(c.bytes, n))
                    << c.what << " window " << window << " n " << n;
                append(p, "tail 尾\n");
                EXPECT_EQ(recent_lines(p, n, window), whole_read(c.bytes + "tail 尾\n", n))
                    << c.what << " window " << window << " n " << n;
            }
        }
    }
}

TEST(RecentLines, LineSplitAtTheWindowEdge) {
    // 12 bytes per line; a window of 18 ends in the middle of the second line from the end,
    // one of 12 right after a line feed, one of 13 just behind one.
    const std::string bytes = "first line\r\nsecond 行\nthird line\nfourth lin\n";
    for (std::size_t window : {11u, 12u, 13u, 18u, 24u, 25u}) {
        TempDir dir;
        const auto p = dir.write("day.jsonl", "");
        ASSERT_EQ(recent_lines(p, 2, window), V{});
        append(p, bytes);
        EXPECT_EQ(recent_lines(p, 2, window), (V{"third line", "fourth lin"})) << window;
        EXPECT_EQ(recent_lines(p, 3, window), (V{"second 行", "third line", "fourth lin"})) << window;
        EXPECT_EQ(recent_lines(p, 4, window), (V{"first line", "second 行", "third line", "fourth lin"})) << window;
    }
}

TEST(RecentLines, CutAndBrokenLinesAreLeftOutAndTheRestKeptInOrder) {
    TempDir dir;
    const auto p = dir.write("day.jsonl", "");
    std::string bytes;
    for (int i = 0; i < 50; ++i) bytes += "{\"text\":\"第" + std::to_string(i) + "句\"}\n";
    append(p, bytes);
    const V last_two = {"{\"text\":\"第48句\"}", "{\"text\":\"第49句\"}"};
    ASSERT_EQ(recent_lines(p, 2, 8), last_two);

    // A line another writer is still appending (its end not there yet, here inside a
    // character): left out until it is whole.
    append(p, "{\"text\":\"第50\xe5\x8f");
    EXPECT_EQ(recent_lines(p, 2, 8), last_two);
    append(p, "\xa5\"}\n");
    EXPECT_EQ(recent_lines(p, 2, 8), (V{"{\"text\":\"第49句\"}", "{\"text\":\"第50句\"}"}));

    // A line cut inside a character by a crash, ended by the next append: left out for good,
    // and the lines around it still count.
    append(p, "{\"text\":\"第51\xe5\x8f\n{\"text\":\"第52句\"}\n");
    EXPECT_EQ(recent_lines(p, 3, 8), (V{"{\"text\":\"第49句\"}", "{\"text\":\"第50句\"}", "{\"text\":\"第52句\"}"}));
    EXPECT_EQ(recent_lines(p, 100, 8)->size(), 52u);

    // A power cut after the file grew, before its bytes reached the disk: the tail reads as NUL
    // bytes, left out both while it is the last line and once the next append has ended it.
    const V before = {"{\"text\":\"第50句\"}", "{\"text\":\"第52句\"}"};
    append(p, std::string(40, '\0'));
    EXPECT_EQ(recent_lines(p, 2, 8), before);
    append(p, "\n{\"text\":\"第53句\"}\n");
    EXPECT_EQ(recent_lines(p, 2, 8), (V{"{\"text\":\"第52句\"}", "{\"text\":\"第53句\"}"}));
    append(p, "{\"text\":\"第54" + std::string(9, '\0') + "\n");
    EXPECT_EQ(recent_lines(p, 3, 8), (V{"{\"text\":\"第50句\"}", "{\"text\":\"第52句\"}", "{\"text\":\"第53句\"}"}));
}

TEST(RecentLines, MissingOrNotAFileGivesNothing) {
    TempDir dir;
    EXPECT_EQ(recent_lines(dir / "missing.jsonl", 3), std::nullopt);
    std::filesystem::create_directories(dir / "folder.jsonl");
    EXPECT_EQ(recent_lines(dir / "folder.jsonl", 3), std::nullopt);
    const auto a = dir.write("a.jsonl", "a1\na2\n");
    EXPECT_EQ(recent_lines(a, 1), V{"a2"});
    EXPECT_EQ(recent_lines(a, 0), V{});
}

TEST(RecentLines, RandomAppendsAgreeWithAWholeRead) {
    std::mt19937 rng(20261213);
    const std::string pieces[] = {"a",          "行",   "\n",   "\r\n",
                                  "{\"text\":\"你好\"}", std::string(300, 'q'), "\xe4\xbd", "\xa0",
                                  "\xff",       std::string(3, '\0')};
    for (int round = 0; round < 40; ++round) {
        TempDir dir;
        const auto p = dir.write("day.jsonl", "");
        const std::size_t window = 1 + rng() % 64;
        std::string bytes;
        for (int step = 0; step < 30; ++step) {
            std::string add;
            const int count = 1 + static_cast<int>(rng() % 6);
            for (int k = 0; k < count; ++k) {
                // Broken bytes are rare, so that most lines stay valid.
                const std::size_t pick = rng() % 100 < 3 ? 6 + rng() % 4 : rng() % 6;
                add += pieces[pick];
            }
            append(p, add);
            bytes += add;
            const std::size_t n = rng() % 12;
            ASSERT_EQ(recent_lines(p, n, window), whole_read(bytes, n)) << "round " << round << " step " << step;
        }
    }
}

TEST(SplitLines, LineEnds) {
    EXPECT_EQ(split_lines("a\r\n\nb\r\nc"), (std::vector<std::string_view>{"a", "", "b", "c"}));
    EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_TRUE(split_lines("").empty());
}

}  // namespace
