#include "kavo_core/fs.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_core/bulk.hpp"
#include "kavo_testing/full_disk.hpp"
#include "kavo_testing/pipe.hpp"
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

TEST(Fs, ConcurrentAppendsThroughOneWriterNeverInterleave) {
    kavo_testing::TempDir d;
    // Begun by a cut line: exactly one of the appends mends it.
    const auto p = d.write("log", "cut");
    fs::Appender log;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            const std::string line = std::string(300, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < 200; ++i) ASSERT_TRUE(log.append(p, line));
        });
    for (auto& t : ts) t.join();
    std::string all = d.read("log");
    ASSERT_TRUE(all.starts_with("cut\n"));
    all.erase(0, 4);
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

TEST(Fs, AnAppendAfterACutLineStartsALineOfItsOwn) {
    kavo_testing::TempDir d;
    struct Case {
        const char* what;
        std::optional<std::string> before;  // nullopt: no file yet
    };
    const Case cases[] = {
        {"no file", std::nullopt},
        {"empty file", ""},
        {"whole lines", "ADD\t记忆\tCARD-0001\n"},
        {"cut mid-record", "ADD\t记忆\tCARD-0001\nADD\tab"},
        {"cut at a character boundary", "ADD\t记忆"},
        {"cut inside a character", "ADD\t记\xe5\xbf"},
        {"carriage return without its line feed", "a\r"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto p = d / ("log" + std::to_string(i++));
        if (c.before) d.write(p.filename().string(), *c.before);
        const std::string before = c.before.value_or("");
        const std::string sep = before.empty() || before.ends_with('\n') ? "" : "\n";
        fs::Appender log;
        ASSERT_TRUE(log.append(p, "x\n")) << c.what;
        ASSERT_TRUE(log.append(p, "y\n")) << c.what;
        // A writer new to the file (a restart) finds it ending a line.
        ASSERT_TRUE(fs::Appender().append(p, "z\n")) << c.what;
        EXPECT_EQ(*fs::read_file(p), before + sep + "x\ny\nz\n") << c.what;
    }

    // Changed behind the writer's back: the end is looked at again.
    const auto p = d.write("shared", "a\n");
    fs::Appender log;
    ASSERT_TRUE(log.append(p, "b\n"));
    {
        std::ofstream other(p, std::ios::binary | std::ios::app);
        other << "cut by another writer";
    }
    ASSERT_TRUE(log.append(p, "c\n"));
    EXPECT_EQ(*fs::read_file(p), "a\nb\ncut by another writer\nc\n");
    {
        std::ofstream other(p, std::ios::binary | std::ios::app);
        other << "whole\n";
    }
    ASSERT_TRUE(log.append(p, "d\n"));
    EXPECT_EQ(*fs::read_file(p), "a\nb\ncut by another writer\nc\nwhole\nd\n");
    // Replaced by another file of the same length that ends inside a line.
    const std::string other(fs::read_file(p)->size() - 1, '-');
    d.write("new", other + "!");
    std::filesystem::rename(d / "new", p);
    ASSERT_TRUE(log.append(p, "e\n"));
    EXPECT_EQ(*fs::read_file(p), other + "!\ne\n");
    // Emptied: nothing to mend.
    std::ofstream(p, std::ios::binary | std::ios::trunc).close();
    ASSERT_TRUE(log.append(p, "f\n"));
    EXPECT_EQ(*fs::read_file(p), "f\n");
}

namespace {

// Files cannot grow beyond `bytes` while it lives: a write across the limit is cut short and
// the next one fails with "File too large", as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, old_.rlim_max};
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    sighandler_t old_signal_;
    bool ok_ = false;
};

}  // namespace

// A full disk cuts an append short (here the file-size limit does, as the kernel cuts a write):
// the file is taken back to its length before the append, so the next record starts where the
// last whole one ended, and nothing is left of the failed one to be ended by it.
TEST(Fs, AFailedOrShortAppendLeavesTheFileAsItWas) {
    kavo_testing::TempDir d;
    const auto p = d.write("log", "first\n");
    fs::Appender log;
    ASSERT_TRUE(log.append(p, "second\n"));
    {
        // Room for four more bytes: the write is cut after them, and the rest finds no room.
        FileSizeLimit limit(13 + 4);
        ASSERT_TRUE(limit.ok());
        auto cut = log.append(p, "third line\n");
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().top(), "File too large (os error 27)");
        EXPECT_EQ(*fs::read_file(p), "first\nsecond\n");
    }
    ASSERT_TRUE(log.append(p, "fourth\n"));
    EXPECT_EQ(*fs::read_file(p), "first\nsecond\nfourth\n");
    {
        // No room at all: nothing is written.
        FileSizeLimit limit(20);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(log.append(p, "fifth\n"));
        EXPECT_EQ(*fs::read_file(p), "first\nsecond\nfourth\n");
    }
    ASSERT_TRUE(log.append(p, "sixth\n"));
    EXPECT_EQ(*fs::read_file(p), "first\nsecond\nfourth\nsixth\n");

    // A file a crash left inside a line: the line feed that would have ended the cut line goes
    // back with the rest, and the next append puts it there again.
    const auto q = d.write("crashed", "a\ncut");
    {
        FileSizeLimit limit(5 + 3);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(log.append(q, "record\n"));
        EXPECT_EQ(*fs::read_file(q), "a\ncut");
    }
    ASSERT_TRUE(log.append(q, "z\n"));
    EXPECT_EQ(*fs::read_file(q), "a\ncut\nz\n");
}

// When even the roll-back fails, the file keeps what the failed append left: no later append
// through the writer goes into it until the writer has taken it back (or finds it taken back),
// while other files take appends as usual.
TEST(Fs, AFileLeftCutTakesNoAppendUntilItIsBackAtItsLength) {
    kavo_testing::TempDir d;
    const auto p = d.write("log", "first\n");
    const auto other = d.write("other", "");
    fs::Appender log;
    {
        kavo_testing::FullDisk disk("log", 4, true);
        auto cut = log.append(p, "second\n");
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().top(), "No space left on device (os error 28)");
        EXPECT_EQ(*fs::read_file(p), "first\nseco");
        // Room again, but the file cannot be taken back yet: refused, the file as it was.
        disk.set_room(1000);
        auto refused = log.append(p, "third\n");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().top(), "Input/output error (os error 5)");
        EXPECT_EQ(*fs::read_file(p), "first\nseco");
        ASSERT_TRUE(log.append(other, "elsewhere\n"));
        // Taken back now, then appended to.
        disk.set_undo_fails(false);
        ASSERT_TRUE(log.append(p, "third\n"));
        EXPECT_EQ(*fs::read_file(p), "first\nthird\n");

        // Cut again; the owner takes the file back by hand: appended to without a roll-back.
        disk.set_room(2);
        disk.set_undo_fails(true);
        ASSERT_FALSE(log.append(p, "fourth\n"));
        EXPECT_EQ(*fs::read_file(p), "first\nthird\nfo");
        std::filesystem::resize_file(p, 12);
        disk.set_room(1000);
        ASSERT_TRUE(log.append(p, "fifth\n"));
        EXPECT_EQ(*fs::read_file(p), "first\nthird\nfifth\n");
        EXPECT_EQ(disk.undone(), 1u);
    }
    EXPECT_EQ(*fs::read_file(other), "elsewhere\n");
}

// Many threads append through one writer while some appends are cut short: each roll-back
// takes away only its own append's bytes, never another thread's line.
TEST(Fs, RollBacksAmongConcurrentAppendsCutOffNoOtherLine) {
    kavo_testing::TempDir d;
    const auto p = d.write("log", "");
    std::mutex mu;
    int calls = 0;
    bool failing = false;
    fs::set_append_calls({[&](const std::filesystem::path&, int fd, std::string_view b) -> long {
                              std::lock_guard lock(mu);
                              // Every third append is cut in half, and the rest of it finds no room.
                              if (failing) {
                                  failing = false;
                                  errno = ENOSPC;
                                  return -1;
                              }
                              if (++calls % 3 == 0) {
                                  failing = true;
                                  return ::write(fd, b.data(), b.size() / 2);
                              }
                              return ::write(fd, b.data(), b.size());
                          },
                          {}});
    fs::Appender log;
    std::vector<int> ok(8, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            const std::string line = std::string(300, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < 200; ++i)
                if (log.append(p, line)) ++ok[static_cast<std::size_t>(t)];
        });
    for (auto& t : ts) t.join();
    fs::set_append_calls({});
    const std::string all = d.read("log");
    int total = 0;
    for (int n : ok) total += n;
    EXPECT_EQ(total, 8 * 200 - 8 * 200 / 3);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(total) * 301u);
    std::vector<int> seen(8, 0);
    for (std::size_t off = 0; off < all.size(); off += 301) {
        const char c = all[off];
        EXPECT_EQ(all.substr(off, 300), std::string(300, c));
        EXPECT_EQ(all[off + 300], '\n');
        if (c >= 'a' && c < 'a' + 8) ++seen[static_cast<std::size_t>(c - 'a')];
    }
    EXPECT_EQ(seen, ok);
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
        {"append", fs::Appender().append(nul, "x")},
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

// Something else than a regular file where the daemon keeps one of its files: a pipe that
// nobody has open (its open would wait for a peer), a pipe that someone reads (writes would go
// to them, and block once it is full), a link to a device that never ends, a socket. Every
// helper that opens a data file refuses them at once, naming the path, and neither reads nor
// writes them; a folder keeps the system's message.
TEST(Fs, OnlyARegularFileIsOpenedAndNothingElseIsWaitedFor) {
    kavo_testing::TempDir d;
    kavo_testing::NamedPipe lone(d / "lone.pipe");
    kavo_testing::NamedPipe read(d / "read.pipe");
    read.hold_reader();
    std::filesystem::create_symlink("/dev/zero", d / "zero");
    std::filesystem::create_directories(d / "folder");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (d / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    auto as_void = [](auto r) -> kavo_core::Result<void> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    struct Call {
        const char* what;
        std::function<kavo_core::Result<void>(const std::filesystem::path&)> run;
    };
    const Call calls[] = {
        {"read_regular", [&](const auto& p) { return as_void(fs::read_regular(p)); }},
        {"read_regular_text", [&](const auto& p) { return as_void(fs::read_regular_text(p)); }},
        {"open_regular", [&](const auto& p) {
             auto fd = fs::open_regular(p, O_RDONLY);
             if (fd) ::close(*fd);
             return as_void(fd);
         }},
        {"append", [](const auto& p) { return fs::Appender().append(p, "line\n"); }},
        {"append, kept open", [](const auto& p) {
             fs::Appender a;
             a.keep_open();
             return a.append(p, "line\n");
         }},
        {"write_replace through it", [&](const auto& p) { return fs::write_replace(d / "target", "x", {p, false}); }},
    };
    struct Kind {
        std::filesystem::path path;
        std::string error;
    };
    const std::string folder_error = "Is a directory (os error 21)";
    const Kind kinds[] = {
        {lone.path(), "不是普通文件: " + lone.path().string()},
        {read.path(), "不是普通文件: " + read.path().string()},
        {d / "zero", "不是普通文件: " + (d / "zero").string()},
        {d / "sock", "不是普通文件: " + sock_path},
        {d / "folder", folder_error},
    };
    const std::function<void()> unstick = [&] {
        lone.unstick();
        read.unstick();
    };
    for (const auto& k : kinds) {
        for (const auto& c : calls) {
            SCOPED_TRACE(k.path.filename().string() + ": " + c.what);
            const auto r = kavo_testing::within(std::chrono::seconds(5), unstick, [&] { return c.run(k.path); });
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().chain(), k.error);
        }
    }
    ::close(sock);
    EXPECT_EQ(read.taken(), "");
    EXPECT_FALSE(std::filesystem::exists(d / "target"));
    EXPECT_TRUE(std::filesystem::is_fifo(lone.path()));
    EXPECT_TRUE(std::filesystem::is_fifo(read.path()));
    EXPECT_TRUE(std::filesystem::is_symlink(d / "zero"));
    // A regular file behind a link is still a regular file.
    d.write("real", "text");
    std::filesystem::create_symlink(d / "real", d / "link");
    EXPECT_EQ(fs::read_regular_text(d / "link").value_or("?"), "text");
    EXPECT_TRUE(fs::Appender().append(d / "link", "more\n"));
    EXPECT_EQ(d.read("real"), "text\nmore\n");
}
