#pragma once
// What the tests of the administration commands share: the built daemon run in a folder, a
// working folder with a data folder and a pass-phrase file, and the steps of the commands.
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

namespace kavo_admin_testing {

namespace fs = std::filesystem;
using kavo_testing::TempDir;

struct Outcome {
    int status = -1;
    std::string out, err;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// How the daemon is run besides its arguments.
struct RunWith {
    std::optional<std::string> input{};     // standard input through a pipe, else none
    std::optional<rlim_t> max_file_size{};  // a limit on the size of any file it writes
    // Killed when still running this long after its start (status -1): for a run that might
    // wait for ever.
    std::optional<std::chrono::seconds> kill_after{};
};

// Runs the built daemon with `args` after the program name, in `cwd`.
inline Outcome run_kavo(const fs::path& cwd, std::vector<std::string> args, const RunWith& run = {}) {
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
            // With the signal at its default, as a shell or a service manager leaves it: the
            // command itself has to make a write past the limit fail rather than end it.
            ::signal(SIGXFSZ, SIG_DFL);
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
    if (run.kill_after) {
        const auto deadline = std::chrono::steady_clock::now() + *run.kill_after;
        while (::waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else {
        ::waitpid(pid, &st, 0);
    }
    Outcome r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

inline std::uint64_t now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Every regular file below `dir`, by relative path, with its content.
inline std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
    return out;
}

// What a restore may leave beside the data folder: the old folder set aside, or the folder it
// unpacked into.
inline std::vector<std::string> restore_leftovers(const fs::path& dir, bool asides = true) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".restoring-") != std::string::npos || (asides && name.find(".broken-") != std::string::npos))
            out.push_back(name);
    }
    return out;
}

inline const std::map<std::string, std::string> kData = {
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
        const Outcome r = run_kavo(t.path(), args);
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

// Folders in the way of every name a command could form in the next half minute.
inline void block_names(const TempDir& t, const std::string& pattern) {
    const auto now = now_secs();
    for (std::uint64_t s = now; s < now + 30; ++s) {
        std::string name = pattern;
        name.replace(name.find("{}"), 2, std::to_string(s));
        t.write(name + "/in-the-way", "");
    }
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

// Runs `kavo::admin` on `args` (after the program name) in a child process working in `cwd`,
// killed when the command reaches `at`. Gives the child's id once it was killed there, or -1.
inline pid_t killed_at(kavo::AdminStep at, std::vector<std::string> args, const fs::path& cwd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(null, 1);
        ::dup2(null, 2);
        kavo::set_admin_step_observer([at](kavo::AdminStep step) {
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
inline pid_t ended_process() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

inline std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
}

// A step's name, for traces and for sequences mixed with other events.
inline std::string step_name(kavo::AdminStep s) {
    using enum kavo::AdminStep;
    switch (s) {
        case BackupListed: return "backup-listed";
        case BackupWritten: return "backup-written";
        case BackupLockBusy: return "backup-lock-busy";
        case BackupPlaced: return "backup-placed";
        case BackupReported: return "backup-reported";
        case RestoreUnpacked: return "restore-unpacked";
        case RestoreSwap: return "restore-swap";
        case RestoreSetAside: return "restore-set-aside";
        case RestoreSwapped: return "restore-swapped";
    }
    return "?";
}

}  // namespace kavo_admin_testing
