#include "kavo_memory/recent_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "kavo_core/text.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

using kavo_memory::store::RecentLines;
using kavo_memory::store::split_lines;
using kavo_testing::TempDir;
using V = std::vector<std::string>;

// What a whole read of the file gives: the reference every tail read must match.
std::optional<V> whole_read(const std::string& bytes, std::size_t n) {
    if (!kavo_core::text::is_valid_utf8(bytes)) return std::nullopt;
    const auto lines = split_lines(bytes);
    const std::size_t from = lines.size() > n ? lines.size() - n : 0;
    return V(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
}

// Appends in place (same file), as the episode writer does.
void append(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::app);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites the file's bytes from `at` on, keeping the same file.
void overwrite_at(const std::filesystem::path& p, std::size_t at, std::string_view bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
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
                RecentLines r;
                r.set_window(window);
                // First call (whole file checked), then a second one on the unchanged file.
                EXPECT_EQ(r.read(p, n), whole_read(c.bytes, n)) << c.what << " window " << window << " n " << n;
                EXPECT_EQ(r.read(p, n), whole_read(c.bytes, n)) << c.what << " window " << window << " n " << n;
                // Grown by a line: read back from the end this time.
                append(p, "tail 尾\n");
                EXPECT_EQ(r.read(p, n), whole_read(c.bytes + "tail 尾\n", n))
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
        RecentLines r;
        r.set_window(window);
        ASSERT_EQ(r.read(p, 2), V{});
        append(p, bytes);
        EXPECT_EQ(r.read(p, 2), (V{"third line", "fourth lin"})) << window;
        EXPECT_EQ(r.read(p, 3), (V{"second 行", "third line", "fourth lin"})) << window;
        EXPECT_EQ(r.read(p, 4), (V{"first line", "second 行", "third line", "fourth lin"})) << window;
    }
}

TEST(RecentLines, BytesThatAreNotUtf8AnywhereGiveNothing) {
    TempDir dir;
    const auto p = dir.write("day.jsonl", "");
    RecentLines r;
    r.set_window(8);
    std::string bytes;
    for (int i = 0; i < 50; ++i) bytes += "{\"text\":\"第" + std::to_string(i) + "句\"}\n";
    append(p, bytes);
    ASSERT_EQ(r.read(p, 2)->size(), 2u);

    // Long before the lines asked for: still nothing, as a whole read gives.
    append(p, "broken \xff line\n");
    for (int i = 0; i < 20; ++i) append(p, "later line\n");
    EXPECT_EQ(r.read(p, 2), std::nullopt);
    EXPECT_EQ(r.read(p, 2), std::nullopt);
    append(p, "more\n");
    EXPECT_EQ(r.read(p, 2), std::nullopt);

    // A character cut off at the end (a line being written) gives nothing until it is whole.
    TempDir other;
    const auto q = other.write("day.jsonl", "a\nb\n");
    RecentLines s;
    ASSERT_EQ(s.read(q, 1), V{"b"});
    append(q, "c\xe5\xb0");
    EXPECT_EQ(s.read(q, 1), std::nullopt);
    append(q, "\xbe\n");
    EXPECT_EQ(s.read(q, 1), V{"c尾"});
}

TEST(RecentLines, AFileRewrittenRatherThanAppendedIsCheckedWhole) {
    TempDir dir;
    const std::string good = "{\"text\":\"one\"}\n{\"text\":\"two\"}\n{\"text\":\"three\"}\n";
    const auto p = dir.write("day.jsonl", good);
    RecentLines r;
    r.set_window(4);
    ASSERT_EQ(r.read(p, 1), V{"{\"text\":\"three\"}"});

    // Same file, same length, one early byte broken in place.
    overwrite_at(p, 3, "\xff");
    EXPECT_EQ(r.read(p, 1), std::nullopt);
    overwrite_at(p, 3, "e");
    EXPECT_EQ(r.read(p, 1), V{"{\"text\":\"three\"}"});

    // Rewritten longer with a broken first line.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "\xff\n" << good << "four\n";
    EXPECT_EQ(r.read(p, 1), std::nullopt);

    // Replaced by another file (as an editor saves) holding good lines again, then shorter.
    dir.write("new.jsonl", "x\ny\n");
    std::filesystem::rename(dir / "new.jsonl", p);
    EXPECT_EQ(r.read(p, 5), (V{"x", "y"}));
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "z\n";
    EXPECT_EQ(r.read(p, 5), V{"z"});
}

TEST(RecentLines, MissingOrNotAFileGivesNothing) {
    TempDir dir;
    RecentLines r;
    EXPECT_EQ(r.read(dir / "missing.jsonl", 3), std::nullopt);
    std::filesystem::create_directories(dir / "folder.jsonl");
    EXPECT_EQ(r.read(dir / "folder.jsonl", 3), std::nullopt);
    // One reader serves whichever file it is asked about.
    const auto a = dir.write("a.jsonl", "a1\na2\n");
    const auto b = dir.write("b.jsonl", "b1\n\xff\n");
    EXPECT_EQ(r.read(a, 1), V{"a2"});
    EXPECT_EQ(r.read(b, 1), std::nullopt);
    EXPECT_EQ(r.read(a, 5), (V{"a1", "a2"}));
}

TEST(RecentLines, RandomAppendsAgreeWithAWholeRead) {
    std::mt19937 rng(20261213);
    const std::string pieces[] = {"a", "行", "\n", "\r\n", "{\"text\":\"你好\"}", std::string(300, 'q'), "\xe4\xbd", "\xa0", "\xff"};
    for (int round = 0; round < 40; ++round) {
        TempDir dir;
        const auto p = dir.write("day.jsonl", "");
        RecentLines r;
        r.set_window(1 + rng() % 64);
        std::string bytes;
        for (int step = 0; step < 30; ++step) {
            std::string add;
            const int count = 1 + static_cast<int>(rng() % 6);
            for (int k = 0; k < count; ++k) {
                // Broken bytes are rare, so that most rounds stay valid for a while.
                const std::size_t pick = rng() % 100 < 3 ? 6 + rng() % 3 : rng() % 6;
                add += pieces[pick];
            }
            append(p, add);
            bytes += add;
            const std::size_t n = rng() % 12;
            ASSERT_EQ(r.read(p, n), whole_read(bytes, n)) << "round " << round << " step " << step;
        }
    }
}

}  // namespace
