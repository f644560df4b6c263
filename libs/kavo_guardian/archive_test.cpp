#include "kavo_guardian/archive.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kavo_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kavo_guardian::pack;
using kavo_guardian::unpack;
using kavo_testing::TempDir;

std::string u32le(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

std::string record(std::string_view path, std::string_view content) {
    return u32le(static_cast<std::uint32_t>(path.size())) + std::string(path) +
           u32le(static_cast<std::uint32_t>(content.size())) + std::string(content);
}

std::string archive(std::initializer_list<std::pair<std::string_view, std::string_view>> recs) {
    std::string a = "KAVOPAK1";
    for (const auto& [p, c] : recs) a += record(p, c);
    return a;
}

// Every regular file below `dir`, by relative path, with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        out[fs::relative(e.path(), dir).string()] = s;
    }
    return out;
}

TEST(Pack, EmptyFolderIsTheMagicAloneAndUnpacksToNothing) {
    TempDir t;
    fs::create_directory(t / "data");
    auto a = pack(t / "data");
    ASSERT_TRUE(a) << a.error().chain();
    EXPECT_EQ(*a, "KAVOPAK1");
    auto n = unpack(*a, t / "out");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_FALSE(fs::exists(t / "out"));
}

TEST(Pack, RecordsAreSortedComponentByComponent) {
    TempDir t;
    t.write("d/b.txt", "B");
    t.write("d/a.b", "dot");
    t.write("d/a/x", "");
    auto a = pack(t / "d");
    ASSERT_TRUE(a) << a.error().chain();
    EXPECT_EQ(*a, archive({{"a/x", ""}, {"a.b", "dot"}, {"b.txt", "B"}}));
}

TEST(Pack, PathOrder) {
    struct Case {
        std::string_view a, b;
        bool less;
    };
    const Case cases[] = {
        {"a/b", "a.b", true},  {"a.b", "a/b", false}, {"a", "a/b", true},     {"a/b", "a", false},
        {"a", "a", false},     {"ab", "a/z", false},  {"a/b/c", "a/c", true}, {"\xC3\xA9", "z", false},
        {"z/y", "\xFF", true}, {"", "a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kavo_guardian::path_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Pack, RoundTripOfADataFolder) {
    TempDir t;
    const std::map<std::string, std::string> files = {
        {"audit.log", "{\"h\":\"x\"}\n"},
        {"cares.toml", ""},
        {"cards/warm/CARD-0001.md", "---\nid: CARD-0001\n---\n记住"},
        {"cards/hot/.hidden", "h"},
        {"episodes/2024-05-01.jsonl", std::string("bin\0ary\xFF", 8)},
        {"技能/中文 名字.md", "技能正文"},
        {"a/b/c/d/e/deep.txt", std::string(100000, 'x')},
        {"index.log.tmp", "ADD\tx\tCARD-0001\n"},
    };
    for (const auto& [p, c] : files) t.write("data/" + p, c);
    fs::create_directories(t / "data/cards/cold");  // empty folders are not kept

    auto a = pack(t / "data");
    ASSERT_TRUE(a) << a.error().chain();
    auto n = unpack(*a, t / "new/nested");  // a missing target is created
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(*n, files.size());
    EXPECT_EQ(tree(t / "new/nested"), files);
    EXPECT_FALSE(fs::exists(t / "new/nested/cards/cold"));
}

TEST(Pack, FolderLinksAreFollowedAndFileLinksKeepTheirOwnName) {
    TempDir t;
    t.write("outside/o.txt", "outside");
    t.write("data/real.txt", "real");
    fs::create_directory_symlink(t / "outside", t / "data/linked");
    fs::create_symlink(t / "data/real.txt", t / "data/alias.txt");
    auto a = pack(t / "data");
    ASSERT_TRUE(a) << a.error().chain();
    EXPECT_EQ(*a, archive({{"alias.txt", "real"}, {"linked/o.txt", "outside"}, {"real.txt", "real"}}));
}

TEST(Pack, LinkCycleEndsWithAnError) {
    TempDir t;
    t.write("data/sub/f", "1");
    fs::create_directory_symlink("..", t / "data/sub/up");
    auto a = pack(t / "data");
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().top().find("目录链接成环"), std::string::npos) << a.error().top();

    TempDir u;
    fs::create_directories(u / "data");
    fs::create_directory_symlink(u / "data", u / "data/self");
    EXPECT_FALSE(pack(u / "data"));
}

TEST(Pack, ReadErrorsCarryTheSystemText) {
    TempDir t;
    auto missing = pack(t / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().top(), "No such file or directory (os error 2)");

    t.write("file", "x");
    auto not_dir = pack(t / "file");
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().top(), "Not a directory (os error 20)");

    t.write("data/ok", "x");
    fs::create_symlink(t / "gone", t / "data/broken");
    auto broken = pack(t / "data");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().top(), "No such file or directory (os error 2)");
}

// Makes a socket file at `p`; the socket itself is closed again, the file stays.
bool make_socket(const fs::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (p.native().size() >= sizeof a.sun_path) return false;
    std::copy(p.native().begin(), p.native().end(), a.sun_path);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return false;
    const bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return bound;
}

// Streams the plan on a thread of its own: a read of a pipe would wait for ever, so after a
// minute the test fails and every pipe of `pipes` gets a writer that leaves at once, which
// lets such a read end.
kavo_core::Result<std::string> stream_within_a_minute(const kavo_guardian::Packer& plan,
                                                     const std::vector<fs::path>& pipes) {
    auto done = std::async(std::launch::async, [&]() -> kavo_core::Result<std::string> {
        std::string streamed;
        auto written = plan.write([&](std::string_view p) -> kavo_core::Result<void> {
            streamed.append(p);
            return {};
        });
        if (!written) return std::unexpected(written.error());
        return streamed;
    });
    if (done.wait_for(std::chrono::minutes(1)) == std::future_status::timeout) {
        ADD_FAILURE() << "the stream still waits after a minute";
        while (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout)
            for (const auto& p : pipes)
                if (const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    }
    return done.get();
}

// Pipes, sockets and devices hold nothing a restore could put back, and reading one could wait
// for ever: the plan leaves them out, links to them too, and tells each one's path in path
// order. A log in the plan that is one of them is no log and left out the same.
TEST(Pack, EntriesNeitherFileNorFolderAreLeftOutAndTold) {
    TempDir t;
    t.write("data/a.txt", "a");
    t.write("data/sub/b.txt", "b");
    ASSERT_EQ(::mkfifo((t / "data/feed.pipe").c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo((t / "data/index.log").c_str(), 0666), 0);
    ASSERT_TRUE(make_socket(t / "data/sub/agent.sock"));
    fs::create_symlink("/dev/null", t / "data/null");
    fs::create_symlink("feed.pipe", t / "data/pipe-link");
    std::vector<std::string> told;
    auto plan = kavo_guardian::Packer::plan(t / "data", {"index.log"},
                                            [&](const std::string& p) { told.push_back(p); });
    ASSERT_TRUE(plan) << plan.error().chain();
    const fs::path d = t / "data";
    EXPECT_EQ(told, (std::vector<std::string>{d / "feed.pipe", d / "index.log", d / "null", d / "pipe-link",
                                              d / "sub/agent.sock"}));
    EXPECT_EQ(plan->files(), 2u);
    auto streamed = stream_within_a_minute(*plan, {d / "feed.pipe", d / "index.log"});
    ASSERT_TRUE(streamed) << streamed.error().chain();
    const std::string want = archive({{"a.txt", "a"}, {"sub/b.txt", "b"}});
    EXPECT_EQ(*streamed, want);
    EXPECT_EQ(plan->planned_size(), want.size());
    EXPECT_EQ(told.size(), 5u);  // nothing more told by the stream

    // The whole archive in memory leaves them out the same.
    told.clear();
    EXPECT_EQ(pack(d, [&](const std::string& p) { told.push_back(p); }).value(), want);
    EXPECT_EQ(told.size(), 5u);
}

// A file that became a pipe, a socket or a link since the plan listed it is opened so that the
// open cannot wait and not through the link, and left out when it is no file; a link listed as
// one is still followed.
TEST(Stream, AFileThatBecameAPipeASocketOrALinkSinceThePlanIsLeftOut) {
    TempDir t;
    for (const char* f : {"a", "b", "c", "d"}) t.write(std::string("data/") + f, f);
    t.write("outside", "outside");
    fs::create_symlink(t / "outside", t / "data/e");
    std::vector<std::string> told;
    auto plan = kavo_guardian::Packer::plan(t / "data", {}, [&](const std::string& p) { told.push_back(p); });
    ASSERT_TRUE(plan) << plan.error().chain();
    ASSERT_EQ(told, std::vector<std::string>{});
    const fs::path d = t / "data";
    fs::remove(d / "a");
    ASSERT_EQ(::mkfifo((d / "a").c_str(), 0666), 0);
    fs::remove(d / "b");
    fs::create_symlink(t / "outside", d / "b");
    fs::remove(d / "c");
    ASSERT_TRUE(make_socket(d / "c"));
    auto streamed = stream_within_a_minute(*plan, {d / "a"});
    ASSERT_TRUE(streamed) << streamed.error().chain();
    EXPECT_EQ(*streamed, archive({{"d", "d"}, {"e", "outside"}}));
    EXPECT_EQ(told, (std::vector<std::string>{d / "a", d / "b", d / "c"}));
}

TEST(Pack, InvalidUtf8NamesAreStoredWithReplacementCharacters) {
    TempDir t;
    t.write("data/a\xFF" "b", "content");
    auto a = pack(t / "data");
    ASSERT_TRUE(a) << a.error().chain();
    EXPECT_EQ(*a, archive({{"a\xEF\xBF\xBD" "b", "content"}}));
    ASSERT_TRUE(unpack(*a, t / "out"));
    EXPECT_EQ(t.read("out/a\xEF\xBF\xBD" "b"), "content");
}

TEST(Pack, NamesThatBecomeTheSameTextAreRefused) {
    // Restoring both would leave only one of them.
    for (const auto& other : {std::string("a\xFE"), std::string("a\xEF\xBF\xBD")}) {
        TempDir t;
        t.write("data/a\xFF", "one");
        t.write("data/" + other, "two");
        auto a = pack(t / "data");
        ASSERT_FALSE(a);
        EXPECT_NE(a.error().top().find("重名"), std::string::npos) << a.error().top();
    }
}

TEST(Pack, AConvertedFileNameThatIsAlsoAFolderIsRefused) {
    // "a\xFE" and the folder "a\xFF" both become "a\uFFFD": the restore could not write both.
    for (const bool file_first : {true, false}) {
        TempDir t;
        t.write(file_first ? "data/a\xFE" : "data/a\xFF", "file");
        t.write(file_first ? "data/a\xFF/x" : "data/a\xFE/x", "inside");
        auto a = pack(t / "data");
        ASSERT_FALSE(a) << file_first;
        EXPECT_EQ(a.error().top(), "文件名转成 UTF-8 后与目录重名, 无法备份: a\xEF\xBF\xBD");
    }
    // Names that only share a leading part are fine.
    TempDir t;
    t.write("data/a\xFF", "file");
    t.write("data/a\xFF" "b/x", "inside");
    EXPECT_TRUE(pack(t / "data"));
}

TEST(Unpack, PathTable) {
    struct Case {
        std::string path;
        bool accepted;
        std::string lands;  // where an accepted file ends up, relative to the target
    };
    const Case cases[] = {
        {"/etc/kavo-x", false, ""},
        {"../x", false, ""},
        {"a/../../x", false, ""},
        {"a/../b", false, ""},
        {"a/..", false, ""},
        {"..", false, ""},
        {"", false, ""},
        {std::string("a\0b", 3), false, ""},
        {std::string("\0", 1), false, ""},
        {"./a", true, "a"},
        {"a//b", true, "a/b"},
        {"..a/b", true, "..a/b"},
        {"a/..b", true, "a/..b"},
        {"a/b..", true, "a/b.."},
        {"a/./c", true, "a/c"},
        {"...", true, "..."},
    };
    for (const auto& c : cases) {
        TempDir t;
        auto n = unpack(archive({{"ok.txt", "first"}, {c.path, "payload"}}), t / "in");
        if (c.accepted) {
            ASSERT_TRUE(n) << c.path << ": " << n.error().chain();
            EXPECT_EQ(*n, 2u);
            EXPECT_EQ(t.read("in/" + c.lands), "payload") << c.path;
        } else {
            ASSERT_FALSE(n) << c.path;
            EXPECT_EQ(n.error().top(), "包内路径越界: " + c.path);
            // The record before stays written; the refused one lands nowhere.
            EXPECT_EQ(t.read("in/ok.txt"), "first") << c.path;
            EXPECT_FALSE(fs::exists(t / "x")) << c.path;
            EXPECT_FALSE(fs::exists("/etc/kavo-x")) << c.path;
            EXPECT_EQ(std::distance(fs::recursive_directory_iterator(t / "in"), fs::recursive_directory_iterator()), 1)
                << c.path;
        }
    }
}

TEST(Unpack, BadMagic) {
    TempDir t;
    for (const std::string& bad : {std::string("KAVOPAK"), std::string("KAVOPAK2"), std::string(""),
                                   std::string("kavopak1") + record("a", "b")}) {
        auto n = unpack(bad, t / "out");
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().top(), "包格式头不对");
    }
    EXPECT_FALSE(fs::exists(t / "out"));
}

TEST(Unpack, EveryTruncationIsAnErrorOrAShorterWholeArchive) {
    const std::pair<std::string, std::string> recs[] = {{"a/一.txt", "alpha"}, {"b", ""}, {"c/d", "delta-delta"}};
    std::string full = "KAVOPAK1";
    std::vector<std::size_t> ends;  // where each record ends
    for (const auto& [p, c] : recs) {
        full += record(p, c);
        ends.push_back(full.size());
    }
    // A cut at a record boundary leaves a complete shorter archive; every other cut must fail
    // without reading past the buffer, after writing the records that are whole.
    for (std::size_t len = 0; len < full.size(); ++len) {
        TempDir t;
        // A copy of exactly `len` bytes, so that a read past its end is caught by sanitizers.
        const std::string cut = full.substr(0, len);
        auto n = unpack(cut, t / "out");
        const std::size_t whole = static_cast<std::size_t>(std::count_if(ends.begin(), ends.end(), [&](std::size_t e) { return e <= len; }));
        const bool boundary = len == 8 || std::find(ends.begin(), ends.end(), len) != ends.end();
        if (boundary) {
            ASSERT_TRUE(n) << len;
            EXPECT_EQ(*n, whole);
        } else {
            ASSERT_FALSE(n) << "cut at " << len;
            if (len < 8) EXPECT_EQ(n.error().top(), "包格式头不对");
            else EXPECT_NE(n.error().top().find("越过结尾"), std::string::npos) << len << ": " << n.error().top();
        }
        for (std::size_t k = 0; k < std::size(recs); ++k) {
            const fs::path f = t / "out" / recs[k].first;
            if (k < whole) EXPECT_EQ(t.read("out/" + recs[k].first), recs[k].second) << len;
            else EXPECT_FALSE(fs::exists(f)) << len << " " << recs[k].first;
        }
    }
}

// Within a record the path must be UTF-8 and the record whole before the path is judged.
TEST(Unpack, WhichErrorWins) {
    struct Case {
        std::string archive, error;
    };
    const Case cases[] = {
        {std::string("KAVOPAK1") + record("../\xFF", "x"), "包内路径不是有效的 UTF-8: ../\xEF\xBF\xBD"},
        {std::string("KAVOPAK1") + u32le(4) + "../x" + u32le(9) + "short", "包内记录越过结尾(已截断或损坏), 偏移 8"},
        {std::string("KAVOPAK1") + u32le(4) + "../x" + u32le(1) + "y", "包内路径越界: ../x"},
    };
    for (const auto& c : cases) {
        TempDir t;
        auto n = unpack(c.archive, t / "out");
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().top(), c.error);
        EXPECT_FALSE(fs::exists(t / "out"));
    }
}

TEST(Unpack, LengthsPastTheEndAreErrors) {
    TempDir t;
    const std::string huge_path = std::string("KAVOPAK1") + u32le(0xFFFFFFFFu) + "abc";
    const std::string huge_content = std::string("KAVOPAK1") + u32le(1) + "a" + u32le(0xFFFFFFF0u) + "xyz";
    for (const auto& bad : {huge_path, huge_content}) {
        auto n = unpack(bad, t / "out");
        ASSERT_FALSE(n);
        EXPECT_NE(n.error().top().find("越过结尾"), std::string::npos) << n.error().top();
    }
    EXPECT_FALSE(fs::exists(t / "out"));
}

TEST(Unpack, InvalidUtf8PathIsRefused) {
    TempDir t;
    auto n = unpack(archive({{"a\xC3", "x"}}), t / "out");
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().top().find("UTF-8"), std::string::npos);
    EXPECT_FALSE(fs::exists(t / "out"));
}

TEST(Unpack, ReplacesExistingFilesAndKeepsTheirMode) {
    TempDir t;
    t.write("out/keep.txt", "old content that is longer");
    ::chmod((t / "out/keep.txt").c_str(), 0600);
    auto n = unpack(archive({{"keep.txt", "one"}, {"keep.txt", "two"}}), t / "out");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);  // a repeated path is written and counted twice
    EXPECT_EQ(t.read("out/keep.txt"), "two");
    struct stat st {};
    ASSERT_EQ(::stat((t / "out/keep.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Unpack, IoErrorStopsAfterTheRecordsBefore) {
    TempDir t;
    t.write("out/blocker", "a file where a folder is needed");
    auto n = unpack(archive({{"first", "1"}, {"blocker/inner", "2"}, {"last", "3"}}), t / "out");
    ASSERT_FALSE(n);
    // The error names the file it could not write, under the target or the folder shown.
    EXPECT_EQ(n.error().messages(),
              (std::vector<std::string>{"无法写入 " + (t / "out/blocker/inner").string(), "Not a directory (os error 20)"}));
    EXPECT_EQ(t.read("out/first"), "1");
    EXPECT_FALSE(fs::exists(t / "out/last"));

    const std::string a = archive({{"blocker/inner", "2"}});
    kavo_guardian::Unpacker shown(a.size(), t / "out", "data");
    ASSERT_TRUE(shown.feed(a));
    auto m = shown.finish();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().top(), "无法写入 data/blocker/inner");
}

}  // namespace

namespace {

// Bytes that differ from chunk to chunk, so a misplaced or repeated piece shows.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Feeds `a` to an unpacker in pieces of `piece` bytes.
kavo_core::Result<std::size_t> unpack_in_pieces(std::string_view a, std::size_t piece, const fs::path& target) {
    kavo_guardian::Unpacker u(a.size(), target);
    for (std::size_t at = 0; at < a.size(); at += piece)
        if (auto r = u.feed(a.substr(at, piece)); !r) return std::unexpected(r.error());
    return u.finish();
}

}  // namespace

TEST(Stream, FilesLargerThanAChunkAndEmptyFilesPassInPieces) {
    using kavo_guardian::kChunk;
    TempDir t;
    const std::string big = pattern(2 * kChunk + kChunk / 2 + 3, 1);
    const std::string exact = pattern(kChunk, 2);
    t.write("data/episodes/big.jsonl", big);
    t.write("data/exact", exact);
    t.write("data/empty", "");
    t.write("data/cards/small.md", "小");

    auto plan = kavo_guardian::Packer::plan(t / "data");
    ASSERT_TRUE(plan) << plan.error().chain();
    EXPECT_EQ(plan->files(), 4u);
    std::string streamed;
    std::vector<std::size_t> pieces;
    auto written = plan->write([&](std::string_view p) -> kavo_core::Result<void> {
        pieces.push_back(p.size());
        streamed.append(p);
        return {};
    });
    ASSERT_TRUE(written) << written.error().chain();
    const std::string whole =
        archive({{"cards/small.md", "小"}, {"empty", ""}, {"episodes/big.jsonl", big}, {"exact", exact}});
    EXPECT_EQ(streamed, whole);
    EXPECT_EQ(*written, whole.size());
    EXPECT_EQ(plan->planned_size(), whole.size());
    // Full pieces except the last: the sink never sees more than one chunk at a time.
    ASSERT_FALSE(pieces.empty());
    for (std::size_t k = 0; k + 1 < pieces.size(); ++k) EXPECT_EQ(pieces[k], kChunk) << k;
    EXPECT_LE(pieces.back(), kChunk);
    EXPECT_EQ(pack(t / "data").value(), whole);

    // Any cut of the stream into pieces unpacks to the same files.
    for (const std::size_t piece : {std::size_t{4099}, kChunk - 1, kChunk, whole.size()}) {
        TempDir u;
        auto n = unpack_in_pieces(whole, piece, u / "out");
        ASSERT_TRUE(n) << piece << ": " << n.error().chain();
        EXPECT_EQ(*n, 4u);
        EXPECT_EQ(tree(u / "out"), tree(t / "data")) << piece;
    }
    // Down to single bytes, which split every length field and path.
    const std::string small = archive({{"a/一.txt", "alpha"}, {"b", ""}, {"c/d", "delta"}});
    TempDir u;
    auto n = unpack_in_pieces(small, 1, u / "out");
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(tree(u / "out"), (std::map<std::string, std::string>{{"a/一.txt", "alpha"}, {"b", ""}, {"c/d", "delta"}}));
}

// A file that changes while the stream reads it: the sink runs when the first chunk is out,
// after the file's record has begun.
TEST(Stream, FileChangingWhileItIsRead) {
    using kavo_guardian::kChunk;
    const std::string big = pattern(3 * kChunk, 3);
    struct Case {
        const char* name;
        std::size_t resize_to;  // the file's new length
        bool ok;
    };
    for (const Case& c : {Case{"shrinks", kChunk + kChunk / 2, false}, Case{"grows", 4 * kChunk, true}}) {
        TempDir t;
        const fs::path f = t.write("data/log", big);
        auto plan = kavo_guardian::Packer::plan(t / "data");
        ASSERT_TRUE(plan);
        std::string streamed;
        bool changed = false;
        auto written = plan->write([&](std::string_view p) -> kavo_core::Result<void> {
            if (!changed) fs::resize_file(f, c.resize_to);
            changed = true;
            streamed.append(p);
            return {};
        });
        ASSERT_TRUE(changed) << c.name;
        if (c.ok) {
            // Taken at the size it had when its reading began: the archive stays well formed.
            ASSERT_TRUE(written) << c.name << ": " << written.error().chain();
            EXPECT_EQ(streamed, archive({{"log", big}})) << c.name;
        } else {
            ASSERT_FALSE(written) << c.name;
            EXPECT_EQ(written.error().top(), "文件在备份过程中变短, 无法备份: log");
        }
    }
}

// A daemon writing beside a backup renames its temporary files into place and removes others:
// an entry gone between the plan's listing and its reading is passed over, while a link to
// nothing is still an error.
TEST(Stream, EntriesGoneSinceTheListingArePassedOver) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> change;  // made after the plan
        std::string archive;                          // "" when the stream fails
    };
    const std::string kept = archive({{"cards/warm/CARD-0001.md", "one"}, {"cares.toml", "old"}});
    const Case cases[] = {
        {"a temporary renamed into place",
         [](const TempDir& t) { fs::rename(t / "data/cares.toml.tmp", t / "data/cares.toml"); },
         archive({{"cards/warm/CARD-0001.md", "one"}, {"cards/warm/CARD-0002.tmp", "two"}, {"cares.toml", "new"}})},
        {"a file removed", [](const TempDir& t) { fs::remove(t / "data/cards/warm/CARD-0002.tmp"); },
         archive({{"cards/warm/CARD-0001.md", "one"}, {"cares.toml", "old"}, {"cares.toml.tmp", "new"}})},
        {"a folder removed with its files", [](const TempDir& t) { fs::remove_all(t / "data/cards"); },
         archive({{"cares.toml", "old"}, {"cares.toml.tmp", "new"}})},
        {"every new entry gone", [](const TempDir& t) {
             fs::remove(t / "data/cares.toml.tmp");
             fs::remove(t / "data/cards/warm/CARD-0002.tmp");
         }, kept},
        {"a link's target removed", [](const TempDir& t) { fs::remove(t / "outside"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        t.write("data/cards/warm/CARD-0001.md", "one");
        t.write("data/cards/warm/CARD-0002.tmp", "two");
        t.write("data/cares.toml", "old");
        t.write("data/cares.toml.tmp", "new");
        t.write("outside", "linked");
        const bool linked = c.archive.empty();
        if (linked) fs::create_symlink(t / "outside", t / "data/link");
        auto plan = kavo_guardian::Packer::plan(t / "data");
        ASSERT_TRUE(plan) << plan.error().chain();
        c.change(t);
        std::string streamed;
        auto written = plan->write([&](std::string_view p) -> kavo_core::Result<void> {
            streamed.append(p);
            return {};
        });
        if (linked) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().top(), "No such file or directory (os error 2)");
            continue;
        }
        ASSERT_TRUE(written) << written.error().chain();
        EXPECT_EQ(streamed, c.archive);
        EXPECT_EQ(*written, streamed.size());
    }
}

// The first refusal of the sink ends the stream: nothing more is handed to it, wherever in a
// record the piece it refused was cut.
TEST(Stream, SinkErrorEndsTheStream) {
    using kavo_guardian::kChunk;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::size_t>> files;
    };
    const Case cases[] = {
        {"inside a file's content", {{"big", 3 * kChunk}}},
        // "a" leaves two bytes of the first piece, so it is cut inside the record head of "b".
        {"inside a record head", {{"a", kChunk - 8 - 9 - 2}, {"b", 2 * kChunk}}},
    };
    for (const auto& c : cases) {
        TempDir t;
        unsigned seed = 4;
        for (const auto& [name, size] : c.files) t.write("data/" + name, pattern(size, seed++));
        auto plan = kavo_guardian::Packer::plan(t / "data");
        ASSERT_TRUE(plan);
        int calls = 0;
        auto written = plan->write([&](std::string_view) -> kavo_core::Result<void> {
            ++calls;
            return kavo_core::fail("No space left on device (os error 28)");
        });
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error().top(), "No space left on device (os error 28)") << c.name;
        EXPECT_EQ(calls, 1) << c.name;
    }
}

// Neither length field can hold 4 GiB: such a file is refused by the plan, before any byte of
// the archive exists (a sparse file, so the test costs no disk).
TEST(Stream, FileOf4GiBIsRefusedByThePlan) {
    TempDir t;
    t.write("data/a", "a");
    const fs::path big = t.write("data/big", "");
    fs::resize_file(big, std::uint64_t{1} << 32);
    auto plan = kavo_guardian::Packer::plan(t / "data");
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().top(), "文件达到 4 GiB, 无法装入备份: big");
}

TEST(Stream, UnpackerLengthsAndErrorOrder) {
    const std::string good = archive({{"a", "1"}, {"b", "22"}});
    struct Case {
        const char* name;
        std::uint64_t declared;
        std::string fed;
        std::string error;  // empty: succeeds
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"exact", good.size(), good, "", {"a", "b"}},
        {"fewer bytes than declared", good.size() + 5, good, "包内记录越过结尾(已截断或损坏), 偏移 " + std::to_string(good.size()), {"a", "b"}},
        // The stream ends inside the content of "b", which is left as far as it came.
        {"stream ends early", good.size(), good.substr(0, good.size() - 1), "包内记录越过结尾(已截断或损坏), 偏移 18", {"a", "b"}},
        {"more bytes than declared", good.size() - 1, good, "包比声明的长度长", {}},
        {"path beyond the bound", 8 + 4 + kavo_guardian::kMaxStoredPath + 1 + 4,
         "KAVOPAK1" + u32le(kavo_guardian::kMaxStoredPath + 1) + std::string(kavo_guardian::kMaxStoredPath + 1, 'p') + u32le(0),
         "包内路径过长, 偏移 8", {}},
        // A write error stops the writing but not the checking: a refused path further on is
        // what the archive is reported for.
        {"write error, then a refused path", 0, archive({{"a", "1"}, {"a/x", "2"}, {"c", "3"}, {"../d", "4"}}),
         "包内路径越界: ../d", {"a"}},
    };
    for (const auto& c : cases) {
        TempDir t;
        const std::uint64_t declared = c.declared ? c.declared : c.fed.size();
        kavo_guardian::Unpacker u(declared, t / "out");
        const auto fed = u.feed(c.fed);
        auto n = u.finish();
        if (c.error.empty()) {
            ASSERT_TRUE(fed && n) << c.name;
            EXPECT_EQ(*n, c.written.size()) << c.name;
        } else {
            ASSERT_FALSE(n) << c.name;
            EXPECT_EQ(n.error().top(), c.error) << c.name;
        }
        std::vector<std::string> files;
        if (fs::exists(t / "out"))
            for (const auto& [p, _] : tree(t / "out")) files.push_back(p);
        EXPECT_EQ(files, c.written) << c.name;
    }
}

// A log named to the plan is opened and measured before the walk, and stored as it was then,
// up to its last line feed: what is appended later, and the files it names, stay out.
TEST(Stream, LogsAreTakenAsTheyWereBeforeTheWalk) {
    struct Case {
        std::string name;
        std::optional<std::string> at_plan;  // the log when the plan is made; none: not there
        std::string appended;                // appended between the plan and the writing
        std::optional<std::string> stored;   // the log in the archive; none: not in it
    };
    const Case cases[] = {
        {"whole lines", "ADD\t一\tCARD-0001\n", "ADD\t二\tCARD-0002\n", "ADD\t一\tCARD-0001\n"},
        {"a line being written at the end", "ADD\t一\tCARD-0001\nADD\t二\tCARD-00", "02\n", "ADD\t一\tCARD-0001\n"},
        {"no line ended yet", "ADD\t一\tCARD-0001", "\n", ""},
        {"empty", "", "ADD\t二\tCARD-0002\n", ""},
        {"made after the plan", std::nullopt, "ADD\t二\tCARD-0002\n", std::nullopt},
        // Longer than the pieces the end is searched in.
        {"long", std::string(9000, 'x') + "\n" + std::string(5000, 'y'), "\n", std::string(9000, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        t.write("data/cards/warm/CARD-0001.md", "一");
        if (c.at_plan) t.write("data/index.log", *c.at_plan);
        auto plan = kavo_guardian::Packer::plan(t / "data", {"index.log"});
        ASSERT_TRUE(plan) << plan.error().chain();
        // As the store files a card: the card file first, then its line.
        t.write("data/cards/warm/CARD-0002.md", "二");
        {
            std::ofstream log(t / "data/index.log", std::ios::binary | std::ios::app);
            log << c.appended;
        }
        std::string streamed;
        auto written = plan->write([&](std::string_view p) -> kavo_core::Result<void> {
            streamed.append(p);
            return {};
        });
        ASSERT_TRUE(written) << written.error().chain();
        std::string want = std::string(kavo_guardian::kMagic) + record("cards/warm/CARD-0001.md", "一");
        if (c.stored) want += record("index.log", *c.stored);
        EXPECT_EQ(streamed, want);
        EXPECT_EQ(plan->planned_size(), want.size());
    }
}

// A log cut shorter than it was when planned cannot be stored as it was: the backup fails.
TEST(Stream, ALogCutShorterSinceThePlanFails) {
    TempDir t;
    t.write("data/index.log", "ADD\t一\tCARD-0001\nADD\t二\tCARD-0002\n");
    auto plan = kavo_guardian::Packer::plan(t / "data", {"index.log"});
    ASSERT_TRUE(plan) << plan.error().chain();
    fs::resize_file(t / "data/index.log", 5);
    auto written = plan->write([](std::string_view) -> kavo_core::Result<void> { return {}; });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain(), "文件在备份过程中变短, 无法备份: index.log");
}
