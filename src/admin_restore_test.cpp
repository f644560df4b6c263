#include "src/admin_test_support.hpp"

namespace {

using namespace kavo_admin_testing;

TEST_F(AdminTest, BackupAndRestoreRoundTrip) {
    const Backup b = backup_ok();
    EXPECT_EQ(b.package, "backups/kavo-mem-" + std::to_string(b.secs) + ".kavo");
    // The package is the archive plus 48 bytes: nothing else is stored.
    EXPECT_EQ(slurp(t / b.package).size(), kavo_guardian::pack(t / "data").value().size() + 48);

    // The phrase is trimmed, so a file without the line feed opens the same package.
    t.write("pass2.txt", "correct horse 电池");
    const Outcome r = run_kavo(t.path(), {"admin", "restore", "pass2.txt", b.package, "restored"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✅ 恢复完成: restored 共 6 个文件(恢复后请重启服务并做召回验证)\n");
    EXPECT_EQ(tree(t / "restored"), kData);
}

TEST_F(AdminTest, RestoreOverAnExistingDataFolderKeepsItAside) {
    const Backup b = backup_ok();
    t.write("data/cards/warm/CARD-0001.md", "changed since the backup");
    t.write("data/new.txt", "new");
    const auto before = now_secs();
    const Outcome r = run_kavo(t.path(), {"admin", "restore", "pass.txt", b.package});
    const auto after = now_secs();
    ASSERT_EQ(r.status, 0) << r.err;
    static const std::regex lines(
        "⚠ 现库已保护为 data\\.broken-([0-9]+)\n"
        "✅ 恢复完成: data 共 6 个文件\\(恢复后请重启服务并做召回验证\\)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, lines)) << r.out;
    const auto secs = std::stoull(m[1]);
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    EXPECT_EQ(tree(t / "data"), kData);
    const fs::path aside = t / ("data.broken-" + m[1].str());
    EXPECT_EQ(slurp(aside / "new.txt"), "new");
    EXPECT_EQ(slurp(aside / "cards/warm/CARD-0001.md"), "changed since the backup");
}

TEST_F(AdminTest, RestoreWithoutDataFolderPrintsNoAsideLine) {
    const Backup b = backup_ok();
    fs::remove_all(t / "data");
    fs::remove(t / (b.package + ".sha256"));  // no sidecar: no digest check
    const Outcome r = run_kavo(t.path(), {"admin", "restore", "pass.txt", b.package});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✅ 恢复完成: data 共 6 个文件(恢复后请重启服务并做召回验证)\n");
    EXPECT_EQ(tree(t / "data"), kData);
}

// Every refused restore leaves the data folder exactly as it was, with nothing set aside.
TEST_F(AdminTest, RefusedRestoresLeaveTheDataFolderUntouched) {
    const Backup b = backup_ok();
    const std::string pkg = slurp(t / b.package);
    t.write("wrong.txt", "correct horse battery");

    std::string flipped = pkg;
    flipped[100] = static_cast<char>(flipped[100] ^ 0x20);
    t.write("flipped.kavo", flipped);
    t.write("truncated.kavo", pkg.substr(0, 32));
    t.write("short.kavo", pkg.substr(0, 40));
    std::string upper = b.digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    t.write("upper.kavo", pkg);
    t.write("upper.kavo.sha256", upper + "  upper.kavo\n");
    t.write("blank-sidecar.kavo", flipped);
    t.write("blank-sidecar.kavo.sha256", " \n ");
    // Sealed under the right phrase, but the archive inside tries to leave the data folder.
    const std::string evil_archive = std::string("KAVOPAK1") + std::string("\x04\0\0\0../x\x01\0\0\0y", 13);
    t.write("evil.kavo", kavo_crypto::seal(evil_archive, "correct horse 电池").value());

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"admin", "restore", "wrong.txt", b.package}, "解密失败: 口令错误或包被篡改"},
        {{"admin", "restore", "pass.txt", "flipped.kavo"}, "解密失败: 口令错误或包被篡改"},
        {{"admin", "restore", "pass.txt", "blank-sidecar.kavo"}, "解密失败: 口令错误或包被篡改"},
        {{"admin", "restore", "pass.txt", "short.kavo"}, "解密失败: 口令错误或包被篡改"},
        {{"admin", "restore", "pass.txt", "truncated.kavo"}, "不是 KAVO 加密包或已截断"},
        // The sidecar is checked before the phrase is tried: the wrong phrase is never reached.
        {{"admin", "restore", "wrong.txt", "upper.kavo"}, "包哈希不符(疑篡改/损坏), 拒绝恢复"},
        {{"admin", "restore", "pass.txt", "evil.kavo"}, "包内路径越界: ../x"},
        {{"admin", "restore", "pass.txt"}, "No such file or directory (os error 2)"},
        {{"admin", "restore", "pass.txt", "absent.kavo"}, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const Outcome r = run_kavo(t.path(), c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, "Error: " + c.err + "\n") << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_EQ(tree(t / "data"), kData) << c.args.back();
    }
    EXPECT_EQ(restore_leftovers(t.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(t / "x"));
}

// The restored files and folders reach the disk with one flush of their file system before
// the data folder is swapped for them, and the folder holding both is flushed after the swap:
// a power cut leaves no empty files.
TEST_F(AdminTest, RestoredFilesAreOnTheDiskBeforeTheRestoreIsReported) {
    const Backup b = backup_ok();
    std::vector<std::string> events;
    kavo_core::fs::set_sync_observer([&](const fs::path& p) { events.push_back("flush " + p.string()); });
    kavo::set_admin_step_observer([&](kavo::AdminStep step) { events.push_back(step_name(step)); });
    kavo_testing::ChangeDir cd(t.path());
    auto r = kavo::admin({"kavo", "admin", "restore", "pass.txt", b.package});
    kavo_core::fs::set_sync_observer({});
    kavo::set_admin_step_observer({});
    ASSERT_TRUE(r) << r.error().chain();
    const std::string fresh = "data.restoring-" + std::to_string(::getpid());
    EXPECT_EQ(events, (std::vector<std::string>{"restore-unpacked", "flush " + fresh, "restore-swap",
                                                "restore-swapped", "flush ."}));
    EXPECT_EQ(tree(t / "data"), kData);
}

TEST_F(AdminTest, RestoreThatCannotMoveTheDataFolderAsideChangesNothing) {
    const Backup b = backup_ok();
    kavo_testing::ChangeDir cd(t.path());
    for (const int exchange : {0, EINVAL}) {
        SCOPED_TRACE(exchange ? "by two renames" : "in one step");
        if (exchange) kavo::set_admin_exchange([&](const std::string&, const std::string&) { return exchange; });
        kavo::set_admin_rename([](kavo::AdminRename which) -> std::optional<int> {
            if (which == kavo::AdminRename::Aside) return EBUSY;
            return std::nullopt;
        });
        testing::internal::CaptureStdout();
        auto r = kavo::admin({"kavo", "admin", "restore", "pass.txt", b.package});
        const std::string out = testing::internal::GetCapturedStdout();
        kavo::set_admin_exchange({});
        kavo::set_admin_rename({});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), "Device or resource busy (os error 16)");
        EXPECT_EQ(out, "");
        EXPECT_EQ(tree(t / "data"), kData);
        EXPECT_EQ(restore_leftovers(t.path()), std::vector<std::string>{});
    }
}

// The package is authentic but its files cannot be written ("a" is a file, then a folder):
// the data folder has not moved yet, so it stays as it was and the half-written new one goes.
TEST_F(AdminTest, UnpackFailureLeavesTheDataFolderUntouched) {
    const std::string archive = std::string("KAVOPAK1") + std::string("\x01\0\0\0a\x01\0\0\0A", 10) +
                                std::string("\x03\0\0\0a/b\x01\0\0\0B", 12);
    t.write("clash.kavo", kavo_crypto::seal(archive, "correct horse 电池").value());
    const Outcome r = run_kavo(t.path(), {"admin", "restore", "pass.txt", "clash.kavo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: 无法写入 data/a/b\n\nCaused by:\n    Not a directory (os error 20)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree(t / "data"), kData);
    EXPECT_EQ(restore_leftovers(t.path()), std::vector<std::string>{});
}

// Under a file-size limit that the largest file of the package passes, the restore ends with
// an error naming that file, with the data folder as it was and nothing of the restored one
// left; without the limit the same package restores.
TEST_F(LargeAdminTest, ARestoreThatCannotWriteAFileLeavesTheDataFolderAsItWas) {
    const Backup b = backup_ok();
    t.write("data/episodes/big.jsonl", "changed since the backup");
    const auto before = tree(t / "data");
    const Outcome r = run_kavo(t.path(), {"admin", "restore", "pass.txt", b.package},
                               RunWith{.max_file_size = kavo_guardian::kChunk});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: 无法写入 data/episodes/big.jsonl\n\nCaused by:\n    File too large (os error 27)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree(t / "data"), before);
    EXPECT_EQ(restore_leftovers(t.path()), std::vector<std::string>{});

    const Outcome again = run_kavo(t.path(), {"admin", "restore", "pass.txt", b.package});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(tree(t / "data"), expected);
}

// Made by libs/kavo_crypto/testdata/make_golden.py with other tools: a package sealed
// elsewhere restores through the command.
TEST(Admin, GoldenPackageRestores) {
    TempDir t;
    const fs::path testdata = fs::path(KAVO_SOURCE_DIR) / "libs/kavo_crypto/testdata";
    fs::copy_file(testdata / "golden.kavo", t / "golden.kavo");
    t.write("pass.txt", "口令 kavo 测试\n");
    const Outcome r = run_kavo(t.path(), {"admin", "restore", "pass.txt", "golden.kavo", "golden"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✅ 恢复完成: golden 共 2 个文件(恢复后请重启服务并做召回验证)\n");
    ASSERT_EQ(kavo_guardian::unpack(slurp(testdata / "golden.plain"), t / "expected").value(), 2u);
    EXPECT_EQ(tree(t / "golden"), tree(t / "expected"));
}

TEST_F(LargeAdminTest, BackupAndRestoreStreamLargeFiles) {
    const Backup b = backup_ok();
    // What the streaming backup wrote opens with the whole-buffer reader and holds the archive
    // of the folder, byte for byte.
    const std::string pkg = slurp(t / b.package);
    EXPECT_EQ(kavo_crypto::open(pkg, "correct horse 电池").value(), kavo_guardian::pack(t / "data").value());

    const Outcome r = run_kavo(t.path(), {"admin", "restore", "pass.txt", b.package, "restored"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✅ 恢复完成: restored 共 8 个文件(恢复后请重启服务并做召回验证)\n");
    EXPECT_EQ(tree(t / "restored"), expected);

    // A package from standard input (a pipe, whose length is known only at its end).
    t.write("small/only.txt", "只有一个");
    const Backup small = backup_ok({"small", "small-backups"});
    const Outcome piped = run_kavo(t.path(), {"admin", "restore", "pass.txt", "/dev/stdin", "from-pipe"},
                               RunWith{.input = slurp(t / small.package)});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(tree(t / "from-pipe"), (std::map<std::string, std::string>{{"only.txt", "只有一个"}}));
}

// Damage anywhere makes the tag fail: the files already unpacked from the damaged package are
// removed with their folder, and the data folder never moves.
TEST_F(LargeAdminTest, DamagedPackagesLeaveNothingBehind) {
    const Backup b = backup_ok();
    const std::string pkg = slurp(t / b.package);
    std::string tampered = pkg;
    tampered[pkg.size() / 2] = static_cast<char>(tampered[pkg.size() / 2] ^ 0x04);  // inside big.jsonl
    struct Case {
        std::string name, bytes;
        bool matching_sidecar;  // a sidecar rewritten to match the damaged bytes
    };
    const Case cases[] = {
        {"cut-in-tag.kavo", pkg.substr(0, pkg.size() - 7), false},
        {"cut-in-record.kavo", pkg.substr(0, 32 + 8 + 2 * kavo_guardian::kChunk), false},
        {"tampered.kavo", tampered, false},
        {"tampered-and-sidecar.kavo", tampered, true},
    };
    for (const auto& c : cases) {
        t.write(c.name, c.bytes);
        if (c.matching_sidecar) t.write(c.name + ".sha256", kavo::sha2_hex(c.bytes) + "  " + c.name + "\n");
        for (const std::string data : {"data", "nested/deeper/data"}) {
            const Outcome r = run_kavo(t.path(), {"admin", "restore", "pass.txt", c.name, data});
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.err, "Error: 解密失败: 口令错误或包被篡改\n") << c.name;
            EXPECT_EQ(r.out, "") << c.name;
        }
        EXPECT_EQ(tree(t / "data"), expected) << c.name;
        EXPECT_EQ(restore_leftovers(t.path()), std::vector<std::string>{}) << c.name;
        EXPECT_FALSE(fs::exists(t / "nested")) << c.name;  // the folders made for it go too
    }
}

// An archive without files restores as it always did: the old folder is set aside and no
// data folder takes its place.
TEST_F(AdminTest, RestoringAnEmptyArchiveSetsTheDataFolderAside) {
    fs::create_directory(t / "empty");
    const Backup b = backup_ok({"empty"});
    const Outcome r = run_kavo(t.path(), {"admin", "restore", "pass.txt", b.package});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto left = restore_leftovers(t.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("data.broken-", 0), 0u);
    EXPECT_EQ(r.out, "⚠ 现库已保护为 " + left[0] + "\n✅ 恢复完成: data 共 0 个文件(恢复后请重启服务并做召回验证)\n");
    EXPECT_EQ(tree(t / left[0]), kData);
    EXPECT_FALSE(fs::exists(t / "data"));
}

// A restore killed on either side of the one-step swap leaves a whole data folder, the old or
// the restored one, with the other beside it under the aside name. Where the file system
// cannot swap in one step, a restore killed between its two renames leaves the old folder under
// its aside name and the restored one under the name it was unpacked into, and no data folder.
TEST_F(AdminTest, ARestoreKilledAroundTheSwapLeavesTheOldDataFolderWhole) {
    const Backup b = backup_ok();
    t.write("data/new.txt", "since the backup");
    const auto old = tree(t / "data");
    enum class Data { Old, Restored, None };
    struct Case {
        kavo::AdminStep step;
        int exchange;  // what the one-step exchange gives: 0, or the errno of a file system without it
        Data data;
    };
    const Case cases[] = {
        {kavo::AdminStep::RestoreSwap, 0, Data::Old},
        {kavo::AdminStep::RestoreSwapped, 0, Data::Restored},
        {kavo::AdminStep::RestoreSetAside, EINVAL, Data::None},
        {kavo::AdminStep::RestoreSwapped, EINVAL, Data::Restored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(step_name(c.step) + (c.exchange ? " by two renames" : " in one step"));
        // The child inherits the stand-in.
        if (c.exchange) kavo::set_admin_exchange([&](const std::string&, const std::string&) { return c.exchange; });
        const pid_t killed = killed_at(c.step, {"admin", "restore", "pass.txt", b.package}, t.path());
        kavo::set_admin_exchange({});
        ASSERT_GT(killed, 0);
        const auto asides = names_starting(t.path(), "data.broken-");
        ASSERT_EQ(asides.size(), 1u);
        const auto restoring = names_starting(t.path(), "data.restoring-");
        if (c.data == Data::None) {
            EXPECT_FALSE(fs::exists(t / "data"));
            EXPECT_EQ(tree(t / asides[0]), old);
            ASSERT_EQ(restoring, std::vector<std::string>{"data.restoring-" + std::to_string(killed)});
            EXPECT_EQ(tree(t / restoring[0]), kData);
            fs::rename(t / asides[0], t / "data");
            fs::remove_all(t / restoring[0]);
            continue;
        }
        ASSERT_TRUE(fs::is_directory(t / "data"));
        EXPECT_EQ(tree(t / "data"), c.data == Data::Restored ? kData : old);
        EXPECT_EQ(tree(t / asides[0]), c.data == Data::Restored ? old : kData);
        EXPECT_EQ(restoring, std::vector<std::string>{});
        if (c.data == Data::Restored) {
            fs::remove_all(t / "data");
            fs::rename(t / asides[0], t / "data");
        } else {
            fs::remove_all(t / asides[0]);
        }
    }
}

// Whether two folders can trade names in one step is tried before anything is unpacked. Where
// that try is refused (a file system without the exchange), the restore puts the old folder
// aside and the restored one in its place with two renames, and succeeds. Where it passes and
// the swap itself then fails, the system's error is reported and nothing has changed.
TEST_F(AdminTest, RestoreWhereTheSwapIsRefusedGoesByTwoRenames) {
    const Backup b = backup_ok();
    t.write("data/new.txt", "since the backup");
    const auto old = tree(t / "data");
    kavo_testing::ChangeDir cd(t.path());
    struct Case {
        int probe, swap;                    // what the exchange gives, on the try and on the swap
        std::vector<std::string> messages;  // the error; empty: the restore succeeds
    };
    const Case cases[] = {
        {EINVAL, 0, {}},
        {ENOSYS, 0, {}},
        {EOPNOTSUPP, 0, {}},
        {EIO, 0, {}},
        {0, EINVAL, {"无法把恢复的库换到 data", "Invalid argument (os error 22)"}},
        {0, EIO, {"无法把恢复的库换到 data", "Input/output error (os error 5)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.probe) + "/" + std::to_string(c.swap));
        int calls = 0;
        kavo::set_admin_exchange(
            [&](const std::string&, const std::string&) { return calls++ == 0 ? c.probe : c.swap; });
        std::vector<kavo::AdminStep> steps;
        kavo::set_admin_step_observer([&](kavo::AdminStep step) { steps.push_back(step); });
        testing::internal::CaptureStdout();
        auto r = kavo::admin({"kavo", "admin", "restore", "pass.txt", b.package});
        const std::string out = testing::internal::GetCapturedStdout();
        kavo::set_admin_exchange({});
        kavo::set_admin_step_observer({});
        if (!c.messages.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().messages(), c.messages);
            EXPECT_EQ(calls, 2);
            EXPECT_EQ(out, "");
            EXPECT_EQ(tree(t / "data"), old);
            EXPECT_EQ(restore_leftovers(t.path()), std::vector<std::string>{});
            continue;
        }
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(calls, 1);  // the try alone
        EXPECT_EQ(steps, (std::vector<kavo::AdminStep>{kavo::AdminStep::RestoreUnpacked, kavo::AdminStep::RestoreSetAside,
                                                      kavo::AdminStep::RestoreSwapped}));
        const auto asides = names_starting(t.path(), "data.broken-");
        ASSERT_EQ(asides.size(), 1u);
        EXPECT_EQ(out, "⚠ 现库已保护为 " + asides[0] + "\n✅ 恢复完成: data 共 6 个文件(恢复后请重启服务并做召回验证)\n");
        EXPECT_EQ(tree(t / "data"), kData);
        EXPECT_EQ(tree(t / asides[0]), old);
        EXPECT_EQ(names_starting(t.path(), "data.restoring-"), std::vector<std::string>{});
        fs::remove_all(t / "data");
        fs::rename(t / asides[0], t / "data");
    }

    // The restored folder cannot take the data folder's place (here it was moved away after the
    // old one was set aside): the old one goes back.
    kavo::set_admin_exchange([](const std::string&, const std::string&) { return EINVAL; });
    kavo::set_admin_step_observer([&](kavo::AdminStep step) {
        if (step == kavo::AdminStep::RestoreSetAside) fs::rename(names_starting(".", "data.restoring-").at(0), "moved-away");
    });
    auto r = kavo::admin({"kavo", "admin", "restore", "pass.txt", b.package});
    kavo::set_admin_exchange({});
    kavo::set_admin_step_observer({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "No such file or directory (os error 2)");
    EXPECT_EQ(tree(t / "data"), old);
    EXPECT_EQ(restore_leftovers(t.path()), std::vector<std::string>{});
    EXPECT_EQ(tree(t / "moved-away"), kData);
}

// A data folder written as a shell's completion writes it, or with "." parts, names the same
// folder: the restore replaces it, and the old one goes aside beside it, never inside it, in
// one step as by two renames.
TEST_F(AdminTest, ADataFolderWrittenWithATrailingSlashOrDotRestoresInPlace) {
    const Backup b = backup_ok();
    t.write("data/new.txt", "since the backup");
    const auto old = tree(t / "data");
    kavo_testing::ChangeDir cd(t.path());
    for (const int exchange : {0, EINVAL}) {
        for (const std::string form : {"data/", "data/.", "./data//", "data/./"}) {
            SCOPED_TRACE(form + (exchange ? " by two renames" : " in one step"));
            if (exchange) kavo::set_admin_exchange([&](const std::string&, const std::string&) { return exchange; });
            testing::internal::CaptureStdout();
            auto r = kavo::admin({"kavo", "admin", "restore", "pass.txt", b.package, form});
            const std::string out = testing::internal::GetCapturedStdout();
            kavo::set_admin_exchange({});
            ASSERT_TRUE(r) << r.error().chain();
            const auto asides = names_starting(t.path(), "data.broken-");
            ASSERT_EQ(asides.size(), 1u);
            EXPECT_EQ(out, "⚠ 现库已保护为 " + asides[0] + "\n✅ 恢复完成: " + form +
                               " 共 6 个文件(恢复后请重启服务并做召回验证)\n");
            EXPECT_EQ(tree(t / "data"), kData);
            EXPECT_EQ(tree(t / asides[0]), old);
            EXPECT_EQ(restore_leftovers(t.path(), false), std::vector<std::string>{});
            fs::remove_all(t / "data");
            fs::rename(t / asides[0], t / "data");
        }
    }
}

// An empty data-folder argument to a restore is refused before anything is read, written or
// removed (a leftover of a killed restore included).
TEST_F(AdminTest, RestoreRefusesAnEmptyDataFolderArgumentFirst) {
    const Backup b = backup_ok();
    t.write("data.restoring-" + std::to_string(ended_process()) + "/f", "x");
    const auto listing = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(t.path())) out.insert(e.path().string());
        return out;
    };
    const auto before = listing();
    for (const std::string& package : {b.package, std::string("absent.kavo")}) {
        const Outcome r = run_kavo(t.path(), {"admin", "restore", "pass.txt", package, ""});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: 库目录参数为空\n") << package;
        EXPECT_EQ(r.out, "") << package;
        EXPECT_EQ(listing(), before) << package;
    }
}

// Restores in one second form one aside name: where it is taken, "-1", "-2", ... after it make
// it free. Three restores in a row into one folder, with the plain aside name of every second
// taken meanwhile, all succeed, each old folder aside under a name of its own, in one step as
// by two renames.
TEST_F(AdminTest, ThreeRestoresInARowKeepEveryOldFolderAside) {
    const Backup b = backup_ok();
    block_names(t, "data.broken-{}");
    const auto blocked = tree(t.path());
    kavo_testing::ChangeDir cd(t.path());
    std::set<std::string> asides;
    for (const int exchange : {0, EINVAL}) {
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::to_string(i) + (exchange ? " by two renames" : " in one step"));
            t.write("data/new.txt", std::to_string(exchange) + "/" + std::to_string(i));
            const auto old = tree(t / "data");
            if (exchange) kavo::set_admin_exchange([&](const std::string&, const std::string&) { return exchange; });
            testing::internal::CaptureStdout();
            auto r = kavo::admin({"kavo", "admin", "restore", "pass.txt", b.package});
            const std::string out = testing::internal::GetCapturedStdout();
            kavo::set_admin_exchange({});
            ASSERT_TRUE(r) << r.error().chain();
            static const std::regex lines(
                "⚠ 现库已保护为 (data\\.broken-[0-9]+-[1-9][0-9]*)\n"
                "✅ 恢复完成: data 共 6 个文件\\(恢复后请重启服务并做召回验证\\)\n");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(out, m, lines)) << out;
            EXPECT_TRUE(asides.insert(m[1]).second) << m[1];
            EXPECT_EQ(tree(t / m[1].str()), old);
            EXPECT_EQ(tree(t / "data"), kData);
        }
    }
    // What stood under the plain names stays as it was.
    for (const auto& [path, content] : blocked) {
        if (path.starts_with("data.broken-")) {
            EXPECT_EQ(t.read(path), content) << path;
        }
    }
    EXPECT_EQ(restore_leftovers(t.path(), false), std::vector<std::string>{});
}

// When the second of the two renames fails, the old data folder goes back; when that fails
// too, there is no data folder and the error says where the old one is.
TEST_F(AdminTest, ARestoreThatCannotPlaceTheRestoredFolderSaysWhereTheOldOneIs) {
    const Backup b = backup_ok();
    t.write("data/new.txt", "since the backup");
    const auto old = tree(t / "data");
    kavo_testing::ChangeDir cd(t.path());
    for (const bool put_back : {true, false}) {
        SCOPED_TRACE(put_back ? "put back" : "not put back");
        kavo::set_admin_exchange([](const std::string&, const std::string&) { return EINVAL; });
        kavo::set_admin_rename([&](kavo::AdminRename which) -> std::optional<int> {
            if (which == kavo::AdminRename::Place || (which == kavo::AdminRename::PutBack && !put_back)) return EXDEV;
            return std::nullopt;
        });
        testing::internal::CaptureStdout();
        auto r = kavo::admin({"kavo", "admin", "restore", "pass.txt", b.package});
        const std::string out = testing::internal::GetCapturedStdout();
        kavo::set_admin_exchange({});
        kavo::set_admin_rename({});
        ASSERT_FALSE(r);
        EXPECT_EQ(out, "");
        EXPECT_EQ(names_starting(t.path(), "data.restoring-"), std::vector<std::string>{});
        const auto asides = names_starting(t.path(), "data.broken-");
        if (put_back) {
            EXPECT_EQ(r.error().chain(), "Invalid cross-device link (os error 18)");
            EXPECT_EQ(tree(t / "data"), old);
            EXPECT_EQ(asides, std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(asides.size(), 1u);
        EXPECT_EQ(r.error().chain(),
                  "无法把恢复的库换到 data, 现库已保护为 " + asides[0] + ": Invalid cross-device link (os error 18)");
        EXPECT_FALSE(fs::exists(t / "data"));
        EXPECT_EQ(tree(t / asides[0]), old);
    }
}

}  // namespace
