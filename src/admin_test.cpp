#include "src/admin.hpp"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <csignal>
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
    const std::string package = synced[0].string().substr(0, synced[0].string().size() - 4);
    EXPECT_TRUE(std::regex_match(package, std::regex("backups/kavo-mem-[0-9]+\\.kavo"))) << package;
    EXPECT_EQ(synced, (std::vector<fs::path>{package + ".tmp", "backups", package + ".sha256.tmp", "backups"}));
    EXPECT_FALSE(fs::exists(t / (package + ".tmp")));
    EXPECT_TRUE(fs::exists(t / (package + ".sha256")));
}

// Every restored file and folder is flushed before the data folder is swapped for them, and
// the folder holding both is flushed after the renames: a power cut leaves no empty files.
TEST_F(AdminTest, RestoredFilesAreOnTheDiskBeforeTheRestoreIsReported) {
    const Backup b = backup_ok();
    std::vector<fs::path> synced;
    kavo_core::fs::set_sync_observer([&](const fs::path& p) { synced.push_back(p); });
    kavo_testing::ChangeDir cd(t.path());
    auto r = kavo::admin({"kavo", "admin", "restore", "pass.txt", b.package});
    kavo_core::fs::set_sync_observer({});
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.back(), ".");
    const fs::path fresh = "data.restoring-" + std::to_string(::getpid());
    std::set<fs::path> want = {fresh};
    for (const auto& e : fs::recursive_directory_iterator(t / "data"))
        want.insert(fresh / fs::relative(e.path(), t / "data"));
    EXPECT_EQ(std::set<fs::path>(synced.begin(), synced.end() - 1), want);
    EXPECT_EQ(synced.size(), want.size() + 1);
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

}  // namespace
