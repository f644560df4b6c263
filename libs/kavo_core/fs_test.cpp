#include "kavo_core/fs.hpp"

#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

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
