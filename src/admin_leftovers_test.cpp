#include "src/admin_test_support.hpp"

namespace {

using namespace kavo_admin_testing;

// Holds an exclusive lock on a file or folder, as a running command holds its own.
class Held {
public:
    explicit Held(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << p;
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << p;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

// A backup killed after writing its temporary package, or a restore killed after unpacking,
// leaves its file or folder behind; the next command of the same kind removes every such
// leftover that no command holds, whatever process id its name carries, says so in one line,
// and leaves alone what a command holds (one still running, here or in another PID namespace
// sharing the folder, where its id names no process of ours) and everything else.
TEST_F(AdminTest, LeftoversAreRemovedUnlessACommandHoldsThem) {
    const std::string self = std::to_string(::getpid()), gone = std::to_string(ended_process());
    t.write("outside/precious.txt", "keep me");
    std::vector<std::unique_ptr<Held>> held;

    const pid_t killed_backup = killed_at(kavo::AdminStep::BackupWritten, {"admin", "backup", "pass.txt"}, t.path());
    ASSERT_GT(killed_backup, 0);
    const auto temps = names_starting(t / "backups", "kavo-mem-");
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_TRUE(temps[0].ends_with(".kavo.tmp-" + std::to_string(killed_backup))) << temps[0];
    EXPECT_GT(fs::file_size(t / "backups" / temps[0]), 48u);
    const std::vector<std::string> backup_removed = {temps[0], "kavo-mem-5.kavo.sha256.tmp-" + gone,
                                                     "kavo-mem-5.kavo.tmp-" + gone + "-2",
                                                     "kavo-mem-5.kavo.tmp-" + self};  // a live id, nothing holds it
    for (const auto& n : backup_removed) t.write("backups/" + n, "x");
    const std::vector<std::string> backup_held = {
        "kavo-mem-5.kavo.tmp-" + self + "-1",  // a backup still running
        "kavo-mem-6.kavo.sha256.tmp-" + gone,  // one in another PID namespace
    };
    for (const auto& n : backup_held) held.push_back(std::make_unique<Held>(t.write("backups/" + n, "x")));
    const std::vector<std::string> backup_kept = {
        "kavo-mem-5.kavo.tmp-" + gone + "x",
        "kavo-mem-5.kavo.tmp-0" + gone,
        "kavo-mem-5.kavo.tmp-" + gone + "-0",
        "kavo-mem-.kavo.tmp-" + gone,
        "kavo-mem-5.kavo.sha256.tmp",
        "other-5.kavo.tmp-" + gone,
        "kavo-mem-6.kavo.tmp-" + gone,  // a folder
        "kavo-mem-7.kavo.tmp-" + gone,  // a link: not followed, not ours
    };
    for (std::size_t i = 0; i < backup_kept.size() - 2; ++i) t.write("backups/" + backup_kept[i], "x");
    t.write("backups/" + backup_kept[backup_kept.size() - 2] + "/inside", "x");
    fs::create_symlink(t / "outside/precious.txt", t / "backups" / backup_kept.back());

    const Outcome backed = run_kavo(t.path(), {"admin", "backup", "pass.txt"});
    ASSERT_EQ(backed.status, 0) << backed.err;
    static const std::regex removed_line("🧹 (已删除中断的[^:]+): ([^\n]+)\n");
    const auto removed = [](const std::string& out, const std::string& what) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(out, m, removed_line)) << out;
        EXPECT_EQ(m.position(0), 0) << out;
        EXPECT_EQ(m[1].str(), what);
        std::set<std::string> names;
        const std::string list = m[2];
        for (std::size_t at = 0; at <= list.size();) {
            const std::size_t comma = std::min(list.find(", ", at), list.size());
            names.insert(list.substr(at, comma - at));
            at = comma + 2;
        }
        return names;
    };
    std::set<std::string> want;
    for (const auto& n : backup_removed) want.insert("backups/" + n);
    EXPECT_EQ(removed(backed.out, "已删除中断的备份留下的临时文件"), want);
    for (const auto& n : backup_removed) EXPECT_FALSE(fs::exists(fs::symlink_status(t / "backups" / n))) << n;
    for (const auto& n : backup_held) EXPECT_EQ(t.read("backups/" + n), "x") << n;
    for (const auto& n : backup_kept) EXPECT_TRUE(fs::exists(fs::symlink_status(t / "backups" / n))) << n;
    EXPECT_EQ(t.read("outside/precious.txt"), "keep me");
    held.clear();
    for (const auto& n : backup_held) fs::remove(t / "backups" / n);
    const Backup b = backup_ok();  // nothing left to remove: no line

    // A restore killed after unpacking leaves the plaintext of the package in its folder.
    const pid_t killed_restore = killed_at(kavo::AdminStep::RestoreUnpacked, {"admin", "restore", "pass.txt", b.package}, t.path());
    ASSERT_GT(killed_restore, 0);
    const std::string left = "data.restoring-" + std::to_string(killed_restore);
    EXPECT_EQ(tree(t / left), kData);
    // Another one with links inside: they go, what they point to stays.
    const std::string nested = "data.restoring-" + gone + "-1";
    t.write(nested + "/cards/x.md", "x");
    fs::create_directory_symlink(t / "outside", t / nested / "cards/linked-folder");
    fs::create_symlink(t / "outside/precious.txt", t / nested / "linked-file");
    const std::string unheld = "data.restoring-" + self;  // a live id, nothing holds it
    t.write(unheld + "/f", "x");
    const std::vector<std::string> restore_held = {"data.restoring-" + self + "-3", "data.restoring-" + gone + "-7"};
    for (const auto& n : restore_held) {
        t.write(n + "/f", "x");
        held.push_back(std::make_unique<Held>(t / n));
    }
    const std::vector<std::string> restore_kept = {
        "data.restoring-" + gone + "x",
        "other.restoring-" + gone,
        "data.restoring-" + gone + "-1-1",
        "data.restoring-" + gone,  // a link to a folder
    };
    for (std::size_t i = 0; i < restore_kept.size() - 1; ++i) t.write(restore_kept[i] + "/f", "x");
    fs::create_directory_symlink(t / "outside", t / restore_kept.back());

    const Outcome restored = run_kavo(t.path(), {"admin", "restore", "pass.txt", b.package});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(removed(restored.out, "已删除中断的恢复留下的目录"), (std::set<std::string>{left, nested, unheld}));
    for (const auto& n : {left, nested, unheld}) EXPECT_FALSE(fs::exists(t / n)) << n;
    for (const auto& n : restore_held) EXPECT_EQ(t.read(n + "/f"), "x") << n;
    for (const auto& n : restore_kept) EXPECT_TRUE(fs::exists(fs::symlink_status(t / n))) << n;
    EXPECT_EQ(tree(t / "outside"), (std::map<std::string, std::string>{{"precious.txt", "keep me"}}));
    EXPECT_EQ(tree(t / "data"), kData);
}

}  // namespace
