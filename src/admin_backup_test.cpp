#include "src/admin_test_support.hpp"

#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "kavo_memory/store.hpp"

namespace {

using namespace kavo_admin_testing;

TEST_F(AdminTest, TwoBackupsInDifferentSecondsKeepBoth) {
    const Backup first = backup_ok();
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(first.secs + 1)));
    const Backup second = backup_ok();
    EXPECT_NE(first.package, second.package);
    EXPECT_TRUE(fs::exists(t / first.package));
    EXPECT_TRUE(fs::exists(t / (first.package + ".sha256")));
    EXPECT_NE(first.digest, second.digest);  // fresh salt and nonce every time
}

TEST_F(AdminTest, ExplicitFoldersAreUsedAsGiven) {
    fs::rename(t / "data", t / "库");
    const Backup b = backup_ok({"库", "deep/er/备份"});
    EXPECT_EQ(b.package, "deep/er/备份/kavo-mem-" + std::to_string(b.secs) + ".kavo");
    const Outcome missing = run_kavo(t.path(), {"admin", "backup", "pass.txt", "nope", "out"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
    EXPECT_TRUE(fs::is_directory(t / "out"));  // made before the packing failed
}

TEST_F(AdminTest, BackupFilesAreOnTheDiskBeforeTheBackupIsReported) {
    std::vector<fs::path> synced;
    kavo_core::fs::set_sync_observer([&](const fs::path& p) { synced.push_back(p); });
    kavo_testing::ChangeDir cd(t.path());
    auto r = kavo::admin({"kavo", "admin", "backup", "pass.txt"});
    kavo_core::fs::set_sync_observer({});
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(synced.size(), 4u);
    // The temporary names carry the process id: no other backup writes to them.
    const std::string temp_end = ".tmp-" + std::to_string(::getpid());
    const std::string package = synced[0].string().substr(0, synced[0].string().size() - temp_end.size());
    EXPECT_TRUE(std::regex_match(package, std::regex("backups/kavo-mem-[0-9]+\\.kavo"))) << package;
    EXPECT_EQ(synced,
              (std::vector<fs::path>{package + temp_end, "backups", package + ".sha256" + temp_end, "backups"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(t / "backups"), fs::directory_iterator()), 2);
    EXPECT_TRUE(fs::exists(t / (package + ".sha256")));
}

TEST_F(AdminTest, SidecarWriteFailureKeepsThePackage) {
    block_names(t, "backups/kavo-mem-{}.kavo.sha256");
    const Outcome r = run_kavo(t.path(), {"admin", "backup", "pass.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<fs::path> packages;
    for (const auto& e : fs::directory_iterator(t / "backups"))
        if (e.is_regular_file()) packages.push_back(e.path());
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].extension(), ".kavo");
    // The error names the sidecar it could not write.
    EXPECT_EQ(r.err, "Error: 无法写入校验文件 backups/" + packages[0].filename().string() +
                         ".sha256\n\nCaused by:\n    Is a directory (os error 21)\n");
    EXPECT_EQ(kavo_crypto::open(slurp(packages[0]), "correct horse 电池").value(),
              kavo_guardian::pack(t / "data").value());
}

TEST_F(AdminTest, BackupOfALinkCycleFails) {
    fs::create_directory_symlink("..", t / "data/cards/loop");
    const Outcome r = run_kavo(t.path(), {"admin", "backup", "pass.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("目录链接成环"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(t / "backups"));
}

// A package larger than the file-size limit: the command ends with an error that names the
// package, and leaves no part of it.
TEST_F(LargeAdminTest, FailingWriteLeavesNoPackageNorTemporary) {
    const auto before = now_secs();
    const Outcome r = run_kavo(t.path(), {"admin", "backup", "pass.txt"}, RunWith{.max_file_size = kavo_guardian::kChunk});
    const auto after = now_secs();
    EXPECT_EQ(r.status, 1);
    static const std::regex report(
        "Error: 无法写入备份包 backups/kavo-mem-([0-9]+)\\.kavo\n\nCaused by:\n    File too large \\(os error 27\\)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, report)) << r.err;
    EXPECT_GE(std::stoull(m[1]), before);
    EXPECT_LE(std::stoull(m[1]), after);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(t / "backups"));
}

// A pipe in the data folder, another in the index log's place, a socket and a link to a device
// are never read (a read of a pipe waits for ever): the backup leaves each out with a line that
// names it, and its package restores every file.
TEST_F(AdminTest, PipesSocketsAndDevicesInTheDataFolderAreLeftOutAndNamed) {
    ASSERT_EQ(::mkfifo((t / "data/feed.pipe").c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo((t / "data/index.log").c_str(), 0666), 0);
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string p = (t / "data/cards/agent.sock").string();
        ASSERT_LT(p.size(), sizeof a.sun_path);
        std::copy(p.begin(), p.end(), a.sun_path);
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ::close(s);
    }
    fs::create_symlink("/dev/null", t / "data/null");

    const Outcome r = run_kavo(t.path(), {"admin", "backup", "pass.txt"}, RunWith{.kill_after = std::chrono::seconds(60)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string warned = "⚠ 不是普通文件或目录, 未装入备份: data/cards/agent.sock\n"
                               "⚠ 不是普通文件或目录, 未装入备份: data/feed.pipe\n"
                               "⚠ 不是普通文件或目录, 未装入备份: data/index.log\n"
                               "⚠ 不是普通文件或目录, 未装入备份: data/null\n";
    ASSERT_TRUE(r.out.starts_with(warned)) << r.out;
    std::smatch m;
    const std::string done = r.out.substr(warned.size());
    ASSERT_TRUE(std::regex_match(done, m, std::regex("✅ 备份完成: (\\S+) .*\n.*\n"))) << done;

    const Outcome restored = run_kavo(t.path(), {"admin", "restore", "pass.txt", m[1].str(), "restored"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out, "✅ 恢复完成: restored 共 6 个文件(恢复后请重启服务并做召回验证)\n");
    EXPECT_EQ(tree(t / "restored"), kData);
}

// Two backups into one folder at the same time, the first held at one of its steps until the
// second reaches one of its own (or ends): each line printed gives the digest of the package
// in place at that moment, with a sidecar that matches it, and no temporary is left.
TEST_F(AdminTest, TwoBackupsAtOnceLeaveEveryPackageWithItsOwnSidecar) {
    struct Case {
        std::string name;
        kavo::AdminStep hold_at;
        std::optional<kavo::AdminStep> until;  // none: the second backup's end
    };
    const Case cases[] = {
        // The first has written its temporary package when the second writes, places and
        // reports its own, in the same second or the next.
        {"temporaries side by side", kavo::AdminStep::BackupWritten, std::nullopt},
        // The first has placed its package, not yet its sidecar, when the second comes to place
        // its own: the second waits for the first's lock, and says so once.
        {"placing under the lock", kavo::AdminStep::BackupPlaced, kavo::AdminStep::BackupLockBusy},
    };
    const std::string waits = "⏳ 备份目录 backups 正被另一个备份占用, 等它完成后继续\n";
    static thread_local int role = 0;  // 1: the first backup's thread, 2: the second's
    kavo_testing::ChangeDir cd(t.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(t / "backups");
        std::mutex mu;
        std::condition_variable cv;
        bool held = false, released = false;
        // Every package in the folder with its digest, and whether its sidecar matches, as
        // each backup reports (under the folder's lock).
        std::vector<std::map<std::string, std::pair<std::string, bool>>> at_report;
        kavo::set_admin_step_observer([&](kavo::AdminStep step) {
            std::unique_lock lock(mu);
            if (role == 1 && step == c.hold_at) {
                held = true;
                cv.notify_all();
                cv.wait(lock, [&] { return released; });
            }
            if (role == 2 && step == c.until) {
                released = true;
                cv.notify_all();
            }
            if (step == kavo::AdminStep::BackupReported) {
                auto& seen = at_report.emplace_back();
                for (const auto& e : fs::directory_iterator("backups")) {
                    const std::string p = e.path().string();
                    if (!p.ends_with(".kavo")) continue;
                    const std::string digest = kavo::sha2_hex(slurp(p));
                    seen[p] = {digest, slurp(p + ".sha256") == digest + "  " + p + "\n"};
                }
            }
        });
        testing::internal::CaptureStdout();
        kavo_core::Result<void> first, second;
        std::thread a([&] {
            role = 1;
            first = kavo::admin({"kavo", "admin", "backup", "pass.txt"});
        });
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return held; });
        }
        role = 2;
        second = kavo::admin({"kavo", "admin", "backup", "pass.txt"});
        role = 0;
        {
            std::lock_guard lock(mu);
            // The second ended without reaching its step: nothing made it wait for the first.
            EXPECT_TRUE(!c.until || released);
            released = true;
            cv.notify_all();
        }
        a.join();
        kavo::set_admin_step_observer({});
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(first) << first.error().chain();
        ASSERT_TRUE(second) << second.error().chain();

        static const std::regex line("✅ 备份完成: (\\S+) \\([0-9]+ 字节, sha256=([0-9a-f]{64})\\)\n");
        std::vector<std::pair<std::string, std::string>> printed;  // package, digest
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            printed.emplace_back((*it)[1], (*it)[2]);
        ASSERT_EQ(printed.size(), 2u) << out;
        ASSERT_EQ(at_report.size(), 2u);
        if (!c.until) {
            EXPECT_EQ(out.find("⏳"), std::string::npos) << out;
        } else {
            // Before the first backup's report, which ends the wait.
            EXPECT_EQ(out.find(waits), 0u) << out;
            EXPECT_EQ(out.find("⏳", 1), std::string::npos) << out;
        }
        for (std::size_t k = 0; k < 2; ++k) {
            const auto& [package, digest] = printed[k];
            ASSERT_TRUE(at_report[k].contains(package)) << package;
            EXPECT_EQ(at_report[k].at(package).first, digest) << package;
            for (const auto& [p, seen] : at_report[k]) EXPECT_TRUE(seen.second) << p;
        }
        // What stays: the packages with their sidecars, each as the last report gave it.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator("backups")) names.insert(e.path().string());
        std::set<std::string> want;
        for (const auto& [p, seen] : at_report[1]) {
            want.insert({p, p + ".sha256"});
            EXPECT_EQ(kavo::sha2_hex(slurp(p)), seen.first) << p;
        }
        EXPECT_EQ(names, want);
    }
}

// A backup of a data folder that the daemon writes meanwhile: a writer keeps writing files under
// a temporary name and renaming them into place, so that every listing of the folder holds
// temporaries, and each backup waits after listing until those are renamed. Every backup
// succeeds and holds the folder as it was listed: no temporary, every other file whole.
TEST_F(AdminTest, ABackupWhileFilesAreRenamedIntoTheDataFolderPassesOverTheGoneOnes) {
    const auto body = [](int k) {
        return "---\nid: CARD-" + std::to_string(k) + "\n---\n" + std::string(100 + k % 50, 'x');
    };
    const fs::path warm = t / "data/cards/warm";
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread writer([&] {
        // A temporary is always there: the next one is written before the last is renamed.
        t.write("data/cards/warm/CARD-1000.tmp", body(1000));
        for (int k = 1000; !stop; ++k) {
            t.write("data/cards/warm/CARD-" + std::to_string(k + 1) + ".tmp", body(k + 1));
            fs::rename(warm / ("CARD-" + std::to_string(k) + ".tmp"), warm / ("CARD-" + std::to_string(k) + ".md"));
            t.write("data/cares.toml.tmp", "# " + std::to_string(k) + "\n");
            fs::rename(t / "data/cares.toml.tmp", t / "data/cares.toml");
            ++rounds;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // Every backup must find at least one card renamed into place.
    while (rounds < 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
    kavo::set_admin_step_observer([&](kavo::AdminStep step) {
        if (step != kavo::AdminStep::BackupListed) return;
        const int listed_at = rounds;
        while (rounds < listed_at + 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    kavo_testing::ChangeDir cd(t.path());
    std::vector<std::string> outs;
    for (int i = 0; i < 5; ++i) {
        testing::internal::CaptureStdout();
        auto r = kavo::admin({"kavo", "admin", "backup", "pass.txt"});
        outs.push_back(testing::internal::GetCapturedStdout());
        EXPECT_TRUE(r) << r.error().chain();
    }
    kavo::set_admin_step_observer({});
    stop = true;
    writer.join();

    for (const auto& out : outs) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("✅ 备份完成: (\\S+) ")));
        const std::string package = m[1];
        auto plain = kavo_crypto::open(slurp(t / package), "correct horse 电池");
        ASSERT_TRUE(plain) << package;
        fs::remove_all(t / "unpacked");
        ASSERT_TRUE(kavo_guardian::unpack(*plain, t / "unpacked"));
        const auto files = tree(t / "unpacked");
        int cards = 0;
        for (const auto& [path, content] : files) {
            EXPECT_FALSE(path.ends_with(".tmp")) << path;
            if (!path.starts_with("cards/warm/CARD-1")) continue;
            ++cards;
            EXPECT_EQ(content, body(std::stoi(path.substr(16)))) << path;
        }
        EXPECT_GT(cards, 0);
        for (const auto& [path, content] : kData) {
            if (path == "cares.toml") continue;
            EXPECT_EQ(files.at(path), content) << path;
        }
        EXPECT_TRUE(files.at("cares.toml").starts_with("# ")) << files.at("cares.toml");
    }
}

// The ids named by the lines of the index log below `data` that have no card file in any tier;
// `lines` counts the lines.
std::vector<std::string> ids_without_card(const fs::path& data, std::size_t& lines) {
    std::vector<std::string> out;
    std::istringstream log(slurp(data / "index.log"));
    for (std::string line; std::getline(log, line);) {
        ++lines;
        const std::string id = line.substr(line.rfind('\t') + 1);
        bool found = false;
        for (const char* tier : {"hot", "warm", "cold"}) found = found || fs::exists(data / "cards" / tier / (id + ".md"));
        if (!found) out.push_back(id);
    }
    return out;
}

// The files of a package, unpacked below `dir`.
void unpack_package(const fs::path& package, const fs::path& dir) {
    auto plain = kavo_crypto::open(slurp(package), "correct horse 电池");
    ASSERT_TRUE(plain) << package;
    fs::remove_all(dir);
    ASSERT_TRUE(kavo_guardian::unpack(*plain, dir)) << package;
}

// The memory files a card by putting its file in place and then appending its line to the
// index log. A backup of a daemon filing cards holds, for every line of its index log, the card
// that line names.
TEST_F(AdminTest, EveryIndexLineOfABackupOfABusyDaemonHasItsCard) {
    auto store = kavo_memory::store::Store::open(t / "data");
    ASSERT_TRUE(store) << store.error().chain();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->add_card("日常", "中", {"茶"}, "主人喜欢喝茶", "test"));
    kavo_testing::ChangeDir cd(t.path());

    // A card filed between the listing of the card folders and the reading of the files.
    std::string late;
    kavo::set_admin_step_observer([&](kavo::AdminStep step) {
        if (step == kavo::AdminStep::BackupListed) late = store->add_card("日常", "中", {"咖啡"}, "迟到的卡", "test").value();
    });
    testing::internal::CaptureStdout();
    auto r = kavo::admin({"kavo", "admin", "backup", "pass.txt"});
    const std::string out = testing::internal::GetCapturedStdout();
    kavo::set_admin_step_observer({});
    ASSERT_TRUE(r) << r.error().chain();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("✅ 备份完成: (\\S+) ")));
    unpack_package(m[1].str(), t / "unpacked");
    std::size_t lines = 0;
    EXPECT_EQ(ids_without_card(t / "unpacked", lines), std::vector<std::string>{});
    EXPECT_EQ(lines, 3u);
    EXPECT_FALSE(late.empty());
    EXPECT_EQ(slurp(t / "unpacked/index.log").find(late), std::string::npos);

    // Two writers file cards, each through a store of its own, while backups run.
    std::atomic<bool> stop{false};
    std::atomic<int> filed{0}, ended{0};
    const auto writer = [&](std::string domain) {
        auto own = kavo_memory::store::Store::open(t / "data");
        ASSERT_TRUE(own) << own.error().chain();
        for (int i = 0; i < 5000 && !stop; ++i) {
            ASSERT_TRUE(own->add_card(domain, "中", {"茶", domain}, "卡片 " + std::to_string(i), "test"));
            ++filed;
        }
    };
    const auto writer_thread = [&](const char* domain) {
        return std::thread([&, domain] {
            writer(domain);
            ++ended;
        });
    };
    std::thread a = writer_thread("甲"), b = writer_thread("乙");
    // The backups begin once cards are being filed.
    while (filed < 50 && ended < 2) std::this_thread::yield();
    std::vector<std::string> packages;
    for (int k = 0; k < 4; ++k) {
        testing::internal::CaptureStdout();
        auto backed = kavo::admin({"kavo", "admin", "backup", "pass.txt", "data", "busy-" + std::to_string(k)});
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(backed) << backed.error().chain();
        if (std::regex_search(said, m, std::regex("✅ 备份完成: (\\S+) "))) packages.push_back(m[1]);
    }
    stop = true;
    a.join();
    b.join();
    ASSERT_EQ(packages.size(), 4u);
    EXPECT_GT(filed.load(), 0);
    for (const auto& package : packages) {
        SCOPED_TRACE(package);
        unpack_package(package, t / "unpacked");
        std::size_t n = 0;
        EXPECT_EQ(ids_without_card(t / "unpacked", n), std::vector<std::string>{});
        EXPECT_GE(n, 4u);
    }
}

}  // namespace
