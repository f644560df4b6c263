/*
 * Tests the process entry by running the built daemon in a temporary folder and checking its exit
 * status and both output streams. The cases cover the admin usage, missing, broken and too deeply
 * nested config.toml files, the error report's layout, writes into a closed pipe, and a valid
 * configuration that reaches the identity check. Most tests go through run_kavo, which builds a
 * shell command line. The closed-pipe test spawns the binary itself, so it can reset SIGPIPE to
 * its default and point one stream at a pipe with no reader.
 */
#include "src/app.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_testing/temp_dir.hpp"

// Passed to posix_spawn so the daemon gets the test's own environment.
extern char** environ;

namespace {

struct Run {
    int status;
    std::string out, err;
};

// Runs the built daemon in `dir` with `args`, standard input closed.
Run run_kavo(const kavo_testing::TempDir& dir, const std::string& args) {
    // `args` is pasted unquoted, so the shell splits it into words: "serve --ignored" becomes two
    // arguments, and "" gives none. Removing KAVO_LOG keeps a filter set around the test from
    // changing what the daemon logs.
    const std::string cmd = "cd '" + dir.path().string() + "' && env -u KAVO_LOG '" + KAVO_BIN + "' " + args +
                            " </dev/null >out.txt 2>err.txt";
    const int rc = std::system(cmd.c_str());
    // std::system gives a wait status, so a daemon ended by a signal shows as -1 rather than as an
    // exit code.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, dir.read("out.txt"), dir.read("err.txt")};
}

const char* kConfig = R"([net]
bind = "127.0.0.1:0"
auth_key_env = "KAVO_TEST_KEY"
[soul]
path = "SOUL.md"
[feishu]
app_id = "cli_test"
app_secret_file = "feishu.secret"
mode = "ws"
receive = true
allow_user_open_ids = []
[brain.cloud.manager]
base_url = "http://127.0.0.1:9/v1"
model = "m"
api_key_env = "M_KEY"
[brain.cloud.fallback]
base_url = "http://127.0.0.1:9/v1"
model = "f"
api_key_env = "F_KEY"
[exec]
commands_file = "commands.toml"
perm_file = "perm.toml"
)";

}  // namespace

TEST(Entry, AdminWithoutACommandPrintsTheUsageAndFails) {
    kavo_testing::TempDir d;
    auto r = run_kavo(d, "admin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: 用法: kavo admin backup <口令文件> [库目录=backup目录]\n"
              "      kavo admin restore <口令文件> <包文件> [库目录]\n"
              "      kavo admin verify-audit [审计文件]\n");
    // The admin road reads no configuration: a broken one changes nothing.
    d.write("config.toml", "not toml at all = =");
    // config.toml is written only after the first run, and a broken one still gives the identical
    // usage, so the admin branch never reads it.
    EXPECT_EQ(run_kavo(d, "admin nonsense").err, r.err);
}

TEST(Entry, MissingConfigEndsWithTheSystemErrorAndNoLogLine) {
    kavo_testing::TempDir d;
    // Only an exact second argument "admin" takes the admin branch, so "ADMIN" and other words
    // reach load_config. The empty standard output shows that logging wrote nothing before the
    // failure.
    for (const char* args : {"", "ADMIN", "serve --ignored"}) {
        auto r = run_kavo(d, args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n") << args;
    }
}

TEST(Entry, BrokenConfigEndsWithTheParseErrorNamingTheKey) {
    kavo_testing::TempDir d;
    std::string text = kConfig;
    // 14 is the length of "receive = true", so exactly that text is replaced.
    text.replace(text.find("receive = true"), 14, "receive = \"yes\"");
    d.write("config.toml", text);
    auto r = run_kavo(d, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: TOML parse error at line 10", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("expected a boolean"), std::string::npos) << r.err;
    // A single line feed means the report has no "Caused by" section.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one report, no more";
}

TEST(Entry, AConfigNestedTooDeepIsReportedNotACrash) {
    kavo_testing::TempDir d;
    std::string key = "x";
    for (int i = 0; i < 40000; ++i) key += ".x";
    d.write("config.toml", std::string(kConfig) + "[" + key + "]\n");
    auto r = run_kavo(d, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: TOML parse error at line 23, column 1: keys, table headers and nested values go deeper than 128 "
              "levels\n");
}

TEST(Entry, ErrorReportListsCausesOnePerLine) {
    kavo_core::Error e("inner");
    // Each with_context adds an outer layer. error_report prints the newest as the top line and
    // the earlier ones, newest first, under "Caused by": outer, then middle, then inner.
    e.with_context("middle").with_context("outer");
    EXPECT_EQ(kavo::error_report(e), "Error: outer\n\nCaused by:\n    middle\n    inner\n");
    EXPECT_EQ(kavo::error_report(kavo_core::Error("only")), "Error: only\n");
}

TEST(Entry, WritingToAClosedPipeFailsInsteadOfEndingTheProcess) {
    // The real daemon, started with SIGPIPE at its default (as a service manager starts it),
    // writes its report into a pipe that nobody reads any more.
    kavo_testing::TempDir d;
    d.write("audit.log", "");
    struct Case {
        std::vector<std::string> args;
        int stream;  // the one that goes into the closed pipe
        int status;
    };
    const Case cases[] = {
        {{"admin", "verify-audit", "audit.log"}, STDOUT_FILENO, 0},  // "✅ 审计链完好 …" is lost
        {{"admin"}, STDERR_FILENO, 1},                                // the usage is lost
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        int p[2];
        // O_CLOEXEC keeps the pipe out of the daemon except through the dup2 action. Closing the
        // read end at once means any write meets no reader.
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ::close(p[0]);
        posix_spawn_file_actions_t fa;
        posix_spawnattr_t attr;
        ASSERT_EQ(::posix_spawn_file_actions_init(&fa), 0);
        ASSERT_EQ(::posix_spawnattr_init(&attr), 0);
        ::posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(&fa, p[1], c.stream);
        ::posix_spawn_file_actions_addchdir_np(&fa, d.path().c_str());
        // Only SIGPIPE goes back to its default in the child, so a death by that signal could only
        // mean the daemon did not ignore it itself.
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ::posix_spawnattr_setsigdefault(&attr, &pipe_only);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        std::vector<std::string> args{KAVO_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, KAVO_BIN, &fa, &attr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&fa);
        ::posix_spawnattr_destroy(&attr);
        ::close(p[1]);
        // Checked only after the file actions, attributes and write end are released, so a failed
        // spawn leaks none of them.
        ASSERT_EQ(rc, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
        ASSERT_TRUE(WIFEXITED(status));
        // verify-audit still exits 0 when its success line is lost, and the usage failure still
        // exits 1.
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
}

TEST(Entry, AValidConfigGoesOnToTheStartWhateverTheFilterOrFurtherArguments) {
    kavo_testing::TempDir d;
    // The configuration is read in full and the start goes on to the identity file, which
    // does not exist here: the first check after the configuration.
    d.write("config.toml", kConfig);
    const std::string want = "Error: SOUL.md 读取失败: SOUL.md\n\nCaused by:\n    No such file or directory (os error 2)\n";
    // "ADMIN backup" in capitals is not the admin branch, so it also reaches the identity check.
    for (const char* args : {"", "ADMIN backup", "serve --ignored"}) {
        auto r = run_kavo(d, args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.err, want) << args;
    }
    // The unparsable KAVO_LOG filter must neither stop the start nor add any output.
    const std::string cmd = "cd '" + d.path().string() + "' && KAVO_LOG='kavo=nonsense,,' '" + KAVO_BIN +
                            "' </dev/null >out.txt 2>err.txt";
    const int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << "an unparsable filter falls back to info";
    EXPECT_EQ(d.read("err.txt"), want);
    EXPECT_EQ(d.read("out.txt"), "") << "nothing is logged before the identity check passes";
}
