#include "src/admin.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <csignal>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kavo_core/fs.hpp"
#include "kavo_crypto/package.hpp"
#include "kavo_exec/audit.hpp"
#include "kavo_guardian/archive.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kavo_testing::TempDir;

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// How the daemon is run besides its arguments.
struct RunWith {
    std::optional<std::string> input{};     // standard input through a pipe, else none
    std::optional<rlim_t> max_file_size{};  // a limit on the size of any file it writes
};

// Runs the built daemon with `args` after the program name, in `cwd`.
Outcome kavo(const fs::path& cwd, std::vector<std::string> args, const RunWith& run = {}) {
    const TempDir io;
    const fs::path out = io / "out", err = io / "err";
    args.insert(args.begin(), KAVO_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int feed[2] = {-1, -1};
    if (run.input && ::pipe(feed) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = run.input ? feed[0] : ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (run.input) ::close(feed[1]);
        if (run.max_file_size) {
            // A write past the limit then fails with EFBIG instead of ending the process.
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{*run.max_file_size, *run.max_file_size};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
        }
        ::execv(KAVO_BIN, argv.data());
        ::_exit(127);
    }
    if (run.input) {
        ::close(feed[0]);
        std::string_view rest = *run.input;
        while (!rest.empty()) {
            const ssize_t n = ::write(feed[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(feed[1]);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    Outcome r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

std::uint64_t now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Every regular file below `dir`, by relative path, with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
    return out;
}

// What a restore may leave beside the data folder: the old folder set aside, or the folder it
// unpacked into.
std::vector<std::string> restore_leftovers(const fs::path& dir, bool asides = true) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".restoring-") != std::string::npos || (asides && name.find(".broken-") != std::string::npos))
            out.push_back(name);
    }
    return out;
}

const std::map<std::string, std::string> kData = {
    {"audit.log", "{\"prev\":\"GENESIS\"}\n"},
    {"cards/warm/CARD-0001.md", "---\nid: CARD-0001\n---\n主人喜欢喝茶"},
    {"episodes/2024-05-01.jsonl", ""},
    {"skills/中文技能/说明.md", "技能"},
    {"cares.toml", ""},
    {".hidden", std::string("\0\xFF", 2)},
};

struct Backup {
    std::string package;  // path relative to the working folder, as printed
    std::string digest;
    std::uint64_t secs = 0;
};

// A working folder with a data folder and a pass-phrase file ending in a line feed.
class AdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [p, c] : kData) t.write("data/" + p, c);
        t.write("pass.txt", "  correct horse 电池\n");
    }

    Backup backup_ok(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"admin", "backup", "pass.txt"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto before = now_secs();
        const Outcome r = kavo(t.path(), args);
        const auto after = now_secs();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        static const std::regex line(
            "✅ 备份完成: (.*/kavo-mem-([0-9]+)\\.kavo) \\(([0-9]+) 字节, sha256=([0-9a-f]{64})\\)\n"
            "   请把包文件与 \\.sha256 一起推送到异地介质\\(方案 17\\.12 周推云端\\)\n");
        std::smatch m;
        EXPECT_TRUE(std::regex_match(r.out, m, line)) << r.out;
        if (m.empty()) return {};
        Backup b{m[1], m[4], std::stoull(m[2])};
        EXPECT_GE(b.secs, before);
        EXPECT_LE(b.secs, after);
        const std::string bytes = slurp(t / b.package);
        EXPECT_EQ(std::to_string(bytes.size()), m[3].str());
        EXPECT_EQ(b.digest, kavo::sha2_hex(bytes));
        EXPECT_EQ(slurp(t / (b.package + ".sha256")), b.digest + "  " + b.package + "\n");
        return b;
    }

    TempDir t;
};

TEST(Admin, UsageForMissingOrUnknownCommand) {
    TempDir t;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"admin"}, {"admin", "Backup"}, {"admin", "help"}, {"admin", ""}, {"admin", "verify_audit"}}) {
        const Outcome r = kavo(t.path(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Error: ") + kavo::kAdminUsage + "\n");
    }
    EXPECT_EQ(std::string_view(kavo::kAdminUsage).size(), 174u);
}

TEST(Admin, PassPhraseFileErrors) {
    TempDir t;
    t.write("blank.txt", " \n\t\u3000\n");
    t.write("latin1.txt", "caf\xE9");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"admin", "backup"}, "缺口令文件参数"},
        {{"admin", "backup", ""}, "缺口令文件参数"},
        {{"admin", "restore"}, "缺口令文件参数"},
        {{"admin", "backup", "blank.txt"}, "口令文件为空"},
        {{"admin", "restore", "blank.txt", "x.kavo"}, "口令文件为空"},
        {{"admin", "backup", "missing.txt"}, "No such file or directory (os error 2)"},
        {{"admin", "backup", "latin1.txt"}, "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        const Outcome r = kavo(t.path(), c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: " + c.err + "\n") << c.args.back();
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(t / "backups"));
}

TEST(Admin, Parse3DefaultsApplyOnlyToMissingArguments) {
    TempDir t;
    const std::string pass = t.write("p", "\n 口令 with inner  blanks \r\n").string();
    using T = std::tuple<std::string, std::string, std::string>;
    EXPECT_EQ(kavo::parse3({"kavo", "admin", "backup", pass}, "d4", "d5").value(), (T{"口令 with inner  blanks", "d4", "d5"}));
    EXPECT_EQ(kavo::parse3({"kavo", "admin", "backup", pass, ""}, "d4", "d5").value(), (T{"口令 with inner  blanks", "", "d5"}));
    EXPECT_EQ(kavo::parse3({"kavo", "admin", "backup", pass, "a", "b", "c"}, "d4", "d5").value(),
              (T{"口令 with inner  blanks", "a", "b"}));
}

TEST(Admin, Sha2Hex) {
    EXPECT_EQ(kavo::sha2_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(kavo::sha2_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(AdminTest, BackupAndRestoreRoundTrip) {
    const Backup b = backup_ok();
    EXPECT_EQ(b.package, "backups/kavo-mem-" + std::to_string(b.secs) + ".kavo");
    // The package is the archive plus 48 bytes: nothing else is stored.
    EXPECT_EQ(slurp(t / b.package).size(), kavo_guardian::pack(t / "data").value().size() + 48);

    // The phrase is trimmed, so a file without the line feed opens the same package.
    t.write("pass2.txt", "correct horse 电池");
    const Outcome r = kavo(t.path(), {"admin", "restore", "pass2.txt", b.package, "restored"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✅ 恢复完成: restored 共 6 个文件(恢复后请重启服务并做召回验证)\n");
    EXPECT_EQ(tree(t / "restored"), kData);
}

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
    const Outcome missing = kavo(t.path(), {"admin", "backup", "pass.txt", "nope", "out"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
    EXPECT_TRUE(fs::is_directory(t / "out"));  // made before the packing failed
}

TEST_F(AdminTest, RestoreOverAnExistingDataFolderKeepsItAside) {
    const Backup b = backup_ok();
    t.write("data/cards/warm/CARD-0001.md", "changed since the backup");
    t.write("data/new.txt", "new");
    const auto before = now_secs();
    const Outcome r = kavo(t.path(), {"admin", "restore", "pass.txt", b.package});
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
    const Outcome r = kavo(t.path(), {"admin", "restore", "pass.txt", b.package});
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
        const Outcome r = kavo(t.path(), c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, "Error: " + c.err + "\n") << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_EQ(tree(t / "data"), kData) << c.args.back();
    }
    EXPECT_EQ(restore_leftovers(t.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(t / "x"));
}

// Folders in the way of every name a command could form in the next half minute.
void block_names(const TempDir& t, const std::string& pattern) {
    const auto now = now_secs();
    for (std::uint64_t s = now; s < now + 30; ++s) {
        std::string name = pattern;
        name.replace(name.find("{}"), 2, std::to_string(s));
        t.write(name + "/in-the-way", "");
    }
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

// The restored files and folders reach the disk with one flush of their file system before
// the data folder is swapped for them, and the folder holding both is flushed after the swap:
// a power cut leaves no empty files.
TEST_F(AdminTest, RestoredFilesAreOnTheDiskBeforeTheRestoreIsReported) {
    const Backup b = backup_ok();
    std::vector<std::string> events;
    kavo_core::fs::set_sync_observer([&](const fs::path& p) { events.push_back("flush " + p.string()); });
    kavo::set_admin_step_observer([&](std::string_view step) { events.push_back(std::string(step)); });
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

TEST_F(AdminTest, SidecarWriteFailureKeepsThePackage) {
    block_names(t, "backups/kavo-mem-{}.kavo.sha256");
    const Outcome r = kavo(t.path(), {"admin", "backup", "pass.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Is a directory (os error 21)\n");
    EXPECT_EQ(r.out, "");
    std::vector<fs::path> packages;
    for (const auto& e : fs::directory_iterator(t / "backups"))
        if (e.is_regular_file()) packages.push_back(e.path());
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].extension(), ".kavo");
    EXPECT_EQ(kavo_crypto::open(slurp(packages[0]), "correct horse 电池").value(),
              kavo_guardian::pack(t / "data").value());
}

TEST_F(AdminTest, RestoreThatCannotMoveTheDataFolderAsideChangesNothing) {
    const Backup b = backup_ok();
    block_names(t, "data.broken-{}");
    const Outcome r = kavo(t.path(), {"admin", "restore", "pass.txt", b.package});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Directory not empty (os error 39)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree(t / "data"), kData);
    EXPECT_EQ(restore_leftovers(t.path(), false), std::vector<std::string>{});
}

// The package is authentic but its files cannot be written ("a" is a file, then a folder):
// the data folder has not moved yet, so it stays as it was and the half-written new one goes.
TEST_F(AdminTest, UnpackFailureLeavesTheDataFolderUntouched) {
    const std::string archive = std::string("KAVOPAK1") + std::string("\x01\0\0\0a\x01\0\0\0A", 10) +
                                std::string("\x03\0\0\0a/b\x01\0\0\0B", 12);
    t.write("clash.kavo", kavo_crypto::seal(archive, "correct horse 电池").value());
    const Outcome r = kavo(t.path(), {"admin", "restore", "pass.txt", "clash.kavo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Not a directory (os error 20)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree(t / "data"), kData);
    EXPECT_EQ(restore_leftovers(t.path()), std::vector<std::string>{});
}

TEST_F(AdminTest, BackupOfALinkCycleFails) {
    fs::create_directory_symlink("..", t / "data/cards/loop");
    const Outcome r = kavo(t.path(), {"admin", "backup", "pass.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("目录链接成环"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(t / "backups"));
}

TEST(Admin, VerifyAudit) {
    TempDir t;
    // No log at the default path.
    const Outcome missing = kavo(t.path(), {"admin", "verify-audit"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "⛔ No such file or directory (os error 2)\n");
    EXPECT_EQ(missing.err, "Error: 审计链校验失败\n");

    t.write("data/audit.log", "");
    const Outcome empty = kavo(t.path(), {"admin", "verify-audit"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "✅ 审计链完好: data/audit.log 共 0 条\n");
    EXPECT_EQ(empty.err, "");

    const std::string log = (t / "logs/审计.log").string();
    fs::create_directories(t / "logs");
    auto audit = kavo_exec::audit::Audit::open(log);
    for (const char* result : {"ok: a", "deny:命中黑名单: rm", "fail(1): boom"})
        ASSERT_TRUE(audit.record("executor", "cmd", "{\"x\":1}", result, 5));
    // An explicit path is used; anything after it is ignored.
    const Outcome good = kavo(t.path(), {"admin", "verify-audit", "logs/审计.log", "extra", "more"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "✅ 审计链完好: logs/审计.log 共 3 条\n");

    const std::string text = slurp(log);
    const auto second = text.find('\n') + 1;
    std::string tampered = text;
    tampered.replace(tampered.find("命中黑名单"), std::string("命中黑名单").size(), "命中白名单");
    std::string dropped = text;
    dropped.erase(second, text.find('\n', second) + 1 - second);
    struct Case {
        std::string content, shown;
    };
    for (const auto& c : {Case{tampered, "第 2 行哈希不符(疑篡改)"}, Case{dropped, "第 2 行链断裂"}}) {
        t.write("logs/bad.log", c.content);
        const Outcome bad = kavo(t.path(), {"admin", "verify-audit", "logs/bad.log"});
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.out, "⛔ " + c.shown + "\n");
        EXPECT_EQ(bad.err, "Error: 审计链校验失败\n");
    }
}

// Made by libs/kavo_crypto/testdata/make_golden.py with other tools: a package sealed
// elsewhere restores through the command.
TEST(Admin, GoldenPackageRestores) {
    TempDir t;
    const fs::path testdata = fs::path(KAVO_SOURCE_DIR) / "libs/kavo_crypto/testdata";
    fs::copy_file(testdata / "golden.kavo", t / "golden.kavo");
    t.write("pass.txt", "口令 kavo 测试\n");
    const Outcome r = kavo(t.path(), {"admin", "restore", "pass.txt", "golden.kavo", "golden"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✅ 恢复完成: golden 共 2 个文件(恢复后请重启服务并做召回验证)\n");
    ASSERT_EQ(kavo_guardian::unpack(slurp(testdata / "golden.plain"), t / "expected").value(), 2u);
    EXPECT_EQ(tree(t / "golden"), tree(t / "expected"));
}

// Contents larger than the pieces the commands work in, and an empty file.
class LargeAdminTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
        t.write("data/episodes/big.jsonl", big);
        t.write("data/empty", "");
        expected = kData;
        expected["episodes/big.jsonl"] = big;
        expected["empty"] = "";
    }

    std::string big = std::string(3 * kavo_guardian::kChunk + 1, '\0');
    std::map<std::string, std::string> expected;
};

TEST_F(LargeAdminTest, BackupAndRestoreStreamLargeFiles) {
    const Backup b = backup_ok();
    // What the streaming backup wrote opens with the whole-buffer reader and holds the archive
    // of the folder, byte for byte.
    const std::string pkg = slurp(t / b.package);
    EXPECT_EQ(kavo_crypto::open(pkg, "correct horse 电池").value(), kavo_guardian::pack(t / "data").value());

    const Outcome r = kavo(t.path(), {"admin", "restore", "pass.txt", b.package, "restored"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✅ 恢复完成: restored 共 8 个文件(恢复后请重启服务并做召回验证)\n");
    EXPECT_EQ(tree(t / "restored"), expected);

    // A package from standard input (a pipe, whose length is known only at its end).
    t.write("small/only.txt", "只有一个");
    const Backup small = backup_ok({"small", "small-backups"});
    const Outcome piped = kavo(t.path(), {"admin", "restore", "pass.txt", "/dev/stdin", "from-pipe"},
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
            const Outcome r = kavo(t.path(), {"admin", "restore", "pass.txt", c.name, data});
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.err, "Error: 解密失败: 口令错误或包被篡改\n") << c.name;
            EXPECT_EQ(r.out, "") << c.name;
        }
        EXPECT_EQ(tree(t / "data"), expected) << c.name;
        EXPECT_EQ(restore_leftovers(t.path()), std::vector<std::string>{}) << c.name;
        EXPECT_FALSE(fs::exists(t / "nested")) << c.name;  // the folders made for it go too
    }
}

TEST_F(LargeAdminTest, FailingWriteLeavesNoPackageNorTemporary) {
    const Outcome r = kavo(t.path(), {"admin", "backup", "pass.txt"}, RunWith{.max_file_size = kavo_guardian::kChunk});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: File too large (os error 27)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(t / "backups"));
}

// An archive without files restores as it always did: the old folder is set aside and no
// data folder takes its place.
TEST_F(AdminTest, RestoringAnEmptyArchiveSetsTheDataFolderAside) {
    fs::create_directory(t / "empty");
    const Backup b = backup_ok({"empty"});
    const Outcome r = kavo(t.path(), {"admin", "restore", "pass.txt", b.package});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto left = restore_leftovers(t.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("data.broken-", 0), 0u);
    EXPECT_EQ(r.out, "⚠ 现库已保护为 " + left[0] + "\n✅ 恢复完成: data 共 0 个文件(恢复后请重启服务并做召回验证)\n");
    EXPECT_EQ(tree(t / left[0]), kData);
    EXPECT_FALSE(fs::exists(t / "data"));
}

// Runs `kavo::admin` on `args` (after the program name) in a child process working in `cwd`,
// killed when the command reaches `at`. Gives the child's id once it was killed there, or -1.
pid_t killed_at(std::string_view at, std::vector<std::string> args, const fs::path& cwd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(null, 1);
        ::dup2(null, 2);
        kavo::set_admin_step_observer([at](std::string_view step) {
            if (step == at) ::raise(SIGKILL);
        });
        args.insert(args.begin(), "kavo");
        ::_exit(kavo::admin(args) ? 0 : 1);
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
    return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL ? pid : -1;
}

// The id of a process that has ended.
pid_t ended_process() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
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
        std::string step;
        int exchange;  // what the one-step exchange gives: 0, or the errno of a file system without it
        Data data;
    };
    const Case cases[] = {
        {"restore-swap", 0, Data::Old},
        {"restore-swapped", 0, Data::Restored},
        {"restore-set-aside", EINVAL, Data::None},
        {"restore-swapped", EINVAL, Data::Restored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step + (c.exchange ? " by two renames" : " in one step"));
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
        std::vector<std::string> steps;
        kavo::set_admin_step_observer([&](std::string_view step) { steps.emplace_back(step); });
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
        EXPECT_EQ(steps, (std::vector<std::string>{"restore-unpacked", "restore-set-aside", "restore-swapped"}));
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
    kavo::set_admin_step_observer([&](std::string_view step) {
        if (step == "restore-set-aside") fs::rename(names_starting(".", "data.restoring-").at(0), "moved-away");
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

// Two backups into one folder at the same time, the first held at one of its steps until the
// second reaches one of its own (or ends): each line printed gives the digest of the package
// in place at that moment, with a sidecar that matches it, and no temporary is left.
TEST_F(AdminTest, TwoBackupsAtOnceLeaveEveryPackageWithItsOwnSidecar) {
    struct Case {
        std::string name, hold_at, until;  // `until` empty: the second backup's end
    };
    const Case cases[] = {
        // The first has written its temporary package when the second writes, places and
        // reports its own, in the same second or the next.
        {"temporaries side by side", "backup-written", ""},
        // The first has placed its package, not yet its sidecar, when the second comes to place
        // its own: the second waits for the first's lock, and says so once.
        {"placing under the lock", "backup-placed", "backup-lock-busy"},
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
        kavo::set_admin_step_observer([&](std::string_view step) {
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
            if (step == "backup-reported") {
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
            EXPECT_TRUE(c.until.empty() || released);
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
        if (c.until.empty()) {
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

    const pid_t killed_backup = killed_at("backup-written", {"admin", "backup", "pass.txt"}, t.path());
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

    const Outcome backed = kavo(t.path(), {"admin", "backup", "pass.txt"});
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
    const pid_t killed_restore = killed_at("restore-unpacked", {"admin", "restore", "pass.txt", b.package}, t.path());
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

    const Outcome restored = kavo(t.path(), {"admin", "restore", "pass.txt", b.package});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(removed(restored.out, "已删除中断的恢复留下的目录"), (std::set<std::string>{left, nested, unheld}));
    for (const auto& n : {left, nested, unheld}) EXPECT_FALSE(fs::exists(t / n)) << n;
    for (const auto& n : restore_held) EXPECT_EQ(t.read(n + "/f"), "x") << n;
    for (const auto& n : restore_kept) EXPECT_TRUE(fs::exists(fs::symlink_status(t / n))) << n;
    EXPECT_EQ(tree(t / "outside"), (std::map<std::string, std::string>{{"precious.txt", "keep me"}}));
    EXPECT_EQ(tree(t / "data"), kData);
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
    kavo::set_admin_step_observer([&](std::string_view step) {
        if (step != "backup-listed") return;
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
        const Outcome r = kavo(t.path(), {"admin", "restore", "pass.txt", package, ""});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: 库目录参数为空\n") << package;
        EXPECT_EQ(r.out, "") << package;
        EXPECT_EQ(listing(), before) << package;
    }
}

}  // namespace
