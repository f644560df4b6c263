#include "kavo_core/fs.hpp"

#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_core/bulk.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace fs = kavo_core::fs;

TEST(Fs, ReadErrorsCarryTheSystemText) {
    kavo_testing::TempDir d;
    auto missing = fs::read_file(d / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().top(), "No such file or directory (os error 2)");
    auto dir = fs::read_file(d.path());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().top(), "Is a directory (os error 21)");
    d.write("bad", "a\xFF");
    auto bad = fs::read_text(d / "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().top(), "stream did not contain valid UTF-8");
    EXPECT_EQ(*fs::read_file(d / "bad"), "a\xFF");
}

TEST(Fs, WriteReplaceSwapsTheWholeFileAndLeavesNoTemporary) {
    kavo_testing::TempDir d;
    const auto p = d / "cares.toml";
    ASSERT_TRUE(fs::write_replace(p, "old content that is longer"));
    ASSERT_TRUE(fs::write_replace(p, "new"));
    EXPECT_EQ(d.read("cares.toml"), "new");
    EXPECT_FALSE(std::filesystem::exists(d / "cares.toml.tmp"));
    // A folder in the way is an error, not a silent loss.
    std::filesystem::create_directories(d / "busy");
    std::filesystem::create_directories(d / "busy.tmp");
    EXPECT_FALSE(fs::write_replace(d / "busy", "x"));
}

TEST(Fs, ConcurrentAppendsNeverInterleave) {
    kavo_testing::TempDir d;
    const auto p = d / "log";
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            const std::string line = std::string(300, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < 200; ++i) ASSERT_TRUE(fs::append(p, line));
        });
    for (auto& t : ts) t.join();
    const std::string all = d.read("log");
    ASSERT_EQ(all.size(), 8u * 200u * 301u);
    for (std::size_t off = 0; off < all.size(); off += 301) {
        const char c = all[off];
        EXPECT_EQ(all.substr(off, 300), std::string(300, c));
        EXPECT_EQ(all[off + 300], '\n');
    }
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

namespace {

// What the disk holds each time a rewrite flushes something.
struct SyncLog {
    struct Seen {
        std::filesystem::path synced;
        std::string target;  // the target file's content at that moment ("-" when absent)
        bool temp_exists;
    };
    std::vector<Seen> seen;
    SyncLog(const std::filesystem::path& target, const std::filesystem::path& temp) {
        fs::set_sync_observer([this, target, temp](const std::filesystem::path& p) {
            auto content = fs::read_file(target);
            seen.push_back({p, content ? *content : "-", std::filesystem::exists(temp)});
        });
    }
    ~SyncLog() { fs::set_sync_observer({}); }
};

}  // namespace

TEST(Fs, RewritesFlushTheTemporaryBeforeTheRenameAndTheFolderAfterIt) {
    kavo_testing::TempDir d;
    const auto p = d / "cares.toml";
    const auto tmp = d / "cares.toml.tmp";
    d.write("cares.toml", "old");
    {
        SyncLog log(p, tmp);
        ASSERT_TRUE(fs::write_replace(p, "new"));
        ASSERT_EQ(log.seen.size(), 2u);
        // The new text is on the disk while the old file still stands under its name ...
        EXPECT_EQ(log.seen[0].synced, tmp);
        EXPECT_EQ(log.seen[0].target, "old");
        // ... and the rename is flushed with the folder once it has happened.
        EXPECT_EQ(log.seen[1].synced, d.path());
        EXPECT_EQ(log.seen[1].target, "new");
        EXPECT_FALSE(log.seen[1].temp_exists);
    }
    {
        // A card is placed the same way, under a name that must still be free.
        const auto card = d / "CARD-0001.md";
        const auto card_tmp = d / "CARD-0001.tmp";
        SyncLog log(card, card_tmp);
        auto placed = fs::write_new(card, "card", card_tmp);
        ASSERT_TRUE(placed);
        EXPECT_TRUE(*placed);
        ASSERT_EQ(log.seen.size(), 2u);
        EXPECT_EQ(log.seen[0].synced, card_tmp);
        EXPECT_EQ(log.seen[0].target, "-");
        EXPECT_EQ(log.seen[1].synced, d.path());
        EXPECT_EQ(log.seen[1].target, "card");
        EXPECT_FALSE(log.seen[1].temp_exists);
    }
    // A relative path flushes the working directory's entry.
    {
        kavo_testing::ChangeDir cd(d.path());
        SyncLog log("rel.txt", "rel.txt.tmp");
        ASSERT_TRUE(fs::write_replace("rel.txt", "r"));
        ASSERT_EQ(log.seen.size(), 2u);
        EXPECT_EQ(log.seen[1].synced, ".");
    }
}

TEST(Fs, WriteNewNeverReplacesAFile) {
    kavo_testing::TempDir d;
    d.write("taken.md", "owner's");
    auto r = fs::write_new(d / "taken.md", "new", d / "taken.tmp");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(d.read("taken.md"), "owner's");
    EXPECT_FALSE(std::filesystem::exists(d / "taken.tmp"));

    d.write("busy.tmp", "half");
    r = fs::write_new(d / "busy.md", "new", d / "busy.tmp");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(d.read("busy.tmp"), "half");
    EXPECT_FALSE(std::filesystem::exists(d / "busy.md"));

    // A failed rename leaves no temporary behind unless asked to.
    std::filesystem::create_directories(d / "folder/inside");
    EXPECT_FALSE(fs::write_replace(d / "folder", "x"));
    EXPECT_FALSE(std::filesystem::exists(d / "folder.tmp"));
    EXPECT_FALSE(fs::write_replace(d / "folder", "x", {d / "kept.tmp", true}));
    EXPECT_EQ(d.read("kept.tmp"), "x");
}

TEST(Fs, SyncFileSystemFlushesOnceOrNamesTheSystemError) {
    kavo_testing::TempDir d;
    d.write("restored/a/b.txt", "b");
    std::vector<std::filesystem::path> synced;
    fs::set_sync_observer([&](const std::filesystem::path& p) { synced.push_back(p); });
    const auto done = fs::sync_file_system(d / "restored");
    const auto missing = fs::sync_file_system(d / "absent");
    fs::set_sync_observer({});
    EXPECT_TRUE(done);
    EXPECT_EQ(synced, std::vector<std::filesystem::path>{d / "restored"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().top(), "No such file or directory (os error 2)");
}

TEST(Fs, APathHoldingNulIsRefusedInsteadOfCutShort) {
    kavo_testing::TempDir d;
    d.write("secret", "wrong file");
    const std::string cut = (d / "secret").string();
    const std::filesystem::path nul = cut + std::string("\0.toml", 6);
    const std::string want = "file name contained an unexpected NUL byte";
    struct Case {
        const char* what;
        kavo_core::Result<void> result;
    };
    auto as_void = [](auto r) -> kavo_core::Result<void> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    const Case cases[] = {
        {"read_file", as_void(fs::read_file(nul))},
        {"read_text", as_void(fs::read_text(nul))},
        {"bulk read_file", as_void(kavo_core::bulk::read_file(nul))},
        {"write_replace", fs::write_replace(nul, "x")},
        {"write_replace temp", fs::write_replace(d / "other", "x", {nul, false})},
        {"write_new", as_void(fs::write_new(nul, "x", d / "n.tmp"))},
        {"append", fs::append(nul, "x")},
        {"create_dirs", fs::create_dirs(nul)},
        {"sync_file_system", fs::sync_file_system(nul)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().top(), want);
    }
    EXPECT_EQ(d.read("secret"), "wrong file");
    EXPECT_FALSE(std::filesystem::exists(d / "other"));
    EXPECT_FALSE(std::filesystem::exists(d / "n.tmp"));
    EXPECT_FALSE(std::filesystem::exists(d / "secret.tmp"));
}
