#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_core/budget.hpp"
#include "kavo_core/log.hpp"
#include "kavo_exec/dispatch_test.hpp"

namespace kavo_exec {
namespace {

using namespace fixtures;

// ---------------------------------------------------------------------------------------
// Running registered programs

struct RunCase {
    std::string label, name, args;
    bool ok;
    std::string outcome;
};

TEST_F(Dispatch, RunnerOutcomes) {
    const std::vector<RunCase> cases = {
        {"plain output", "echo", text_args("hello"), true, "ok: hello"},
        {"shell syntax arrives literally", "echo", text_args("$(id) `id` 'a' \"b\" ; ls | wc && *"), true,
         "ok: $(id) `id` 'a' \"b\" ; ls | wc && *"},
        {"one argument stays one", "printf", text_args("a b   c"), true, "ok: a b   c"},
        {"white space trimmed, Unicode too", "printf", text_args(" \t\n\u3000你好 世界\u00a0\r\n\u2029"), true,
         "ok: 你好 世界"},
        {"only white space", "printf", text_args("\n \t"), true, "ok: "},
        {"invalid UTF-8 shown as U+FFFD", "binary", "{}", true, "ok: \uFFFDok\uFFFD"},
        {"exit 3 shows standard error only", "streams", R"({"out":"visible?","err":"  broke\n","code":"3"})", false,
         "fail(3): broke"},
        {"exit 0 shows standard output only", "streams", R"({"out":"fine\n","err":"noise","code":"0"})", true,
         "ok: fine"},
        {"ended by a signal", "raise", R"({"err":"dying\n","sig":"15"})", false, "fail(-1): dying"},
        {"broken pipe is not ignored in the child", "raise", R"({"err":"pipe","sig":"13"})", false,
         "fail(-1): pipe"},
        {"nor is the file-size limit's signal", "raise", R"({"err":"too large","sig":"25"})", false,
         "fail(-1): too large"},
        {"no descriptor of the daemon leaks", "fds", "{}", true, "ok: 0"},
        {"time limit 0 ends the child at once", "instant", "{}", false, "fail(-1): 超时已杀进程"},
        {"a limit too large is no limit", "endless", "{}", true, "ok: patient"},
        {"program removed after start", "gone", "{}", false,
         "fail(-1): 起进程失败: No such file or directory (os error 2)"},
    };
    // A descriptor the daemon holds without close-on-exec (as a library might leave one).
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = run(c.name, c.args);
        EXPECT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(r ? *r : r.error().chain(), c.outcome);
        EXPECT_EQ(last_result(), c.outcome);
        EXPECT_EQ(audit_lines().back()["cmd"], c.name);
        EXPECT_EQ(audit_lines().back()["params"], c.args);
    }
    ::close(plain);
    EXPECT_TRUE(seen().empty());
}

TEST_F(Dispatch, ABareProgramNameRunsTheFileThatTheLoadFound) {
    // The load finds the bare name in its working directory; the run must start that very
    // file, not whatever the name means in another directory or along the search path.
    fs::create_directories(dir / "load");
    fs::create_directories(dir / "later");
    fs::create_symlink(EXEC_CHILD, dir / "load" / "kavo-tool");
    fs::create_symlink("/bin/echo", dir / "later" / "kavo-tool");
    const auto file = dir.write("bare.toml",
                                "[[command]]\nname = \"bare\"\nlevel = \"read\"\nexecutable = \"kavo-tool\"\n"
                                "argv = [\"streams\", \"the checked file\", \"\", \"0\"]\ndescription = \"d\"\n");
    Result<Registry> reg;
    {
        kavo_testing::ChangeDir cd(dir / "load");
        reg = Registry::load(file.string());
    }
    ASSERT_TRUE(reg) << reg.error().chain();
    exec = Exec::create(std::move(*reg), rules, (dir / "audit.log").string(), [](Approval) {});
    kavo_testing::ChangeDir cd(dir / "later");
    auto r = run("bare");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: the checked file");
}

// The pid of a child of this process whose command line is exactly `argv`, if one runs.
std::optional<int> find_child(const std::vector<std::string>& argv) {
    std::string want;
    for (const auto& a : argv) want += a + '\0';
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
        std::stringstream s;
        s << cmd.rdbuf();
        if (s.str() != want) continue;
        std::ifstream st(e.path() / "stat");
        std::string line;
        std::getline(st, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid == ::getpid()) return std::stoi(name);
    }
    return std::nullopt;
}

TEST_F(Dispatch, TimeLimitKillsAndReapsTheChild) {
    auto f = start("nap", R"({"secs":"31.4159"})");
    std::optional<int> pid;
    for (int i = 0; i < 200 && !pid; ++i) {
        pid = find_child({"/bin/sleep", "31.4159"});
        if (!pid) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(pid) << "the child never showed up";
    auto r = finish(f);
    ++lines_expected;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "fail(-1): 超时已杀进程");
    EXPECT_EQ(last_result(), "fail(-1): 超时已杀进程");
    // Killed and reaped: not even a zombie remains.
    const auto proc_dir = "/proc/" + std::to_string(*pid);
    for (int i = 0; i < 300 && fs::exists(proc_dir); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(proc_dir));
}

TEST_F(Dispatch, TheChildReadsTheDaemonsStandardInput) {
    const int saved = ::dup(STDIN_FILENO);  // -1 when the tests run without standard input
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "from the owner\n", 15), 15);
    ::close(p[1]);
    if (p[0] != STDIN_FILENO) {
        ::dup2(p[0], STDIN_FILENO);
        ::close(p[0]);
    }
    auto r = run("cat", "");
    if (saved >= 0) {
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
    } else {
        ::close(STDIN_FILENO);
    }
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: from the owner");
}

TEST_F(Dispatch, RegisteredCommandsRunInParallel) {
    // Each child waits until all three have started; run one after another, none would.
    const auto meet_dir = dir / "meet";
    fs::create_directories(meet_dir);
    const std::string args = json{{"dir", meet_dir.string()}, {"n", "3"}}.dump();
    std::vector<std::future<Result<std::string>>> fs_;
    for (int i = 0; i < 3; ++i) fs_.push_back(start("meet", args));
    for (auto& f : fs_) {
        auto r = finish(f);
        ++lines_expected;
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(*r, "ok: met");
    }
    EXPECT_EQ(audit_lines().size(), 3u);
}

// A run takes its descriptors from the process's budget and waits its turn while it is spent:
// with room for two runs, four dispatched at once run two by two, and all four run.
TEST_F(Dispatch, RunsWaitTheirTurnForTheDescriptorBudget) {
    auto& budget = kavo_core::descriptor_budget();
    budget.set_capacity(kRunStartDescriptors + kRunDescriptors);
    struct Unbounded {
        ~Unbounded() { kavo_core::descriptor_budget().set_capacity(std::nullopt); }
    } restore;
    std::vector<std::future<Result<std::string>>> runs;
    for (int i = 0; i < 4; ++i) runs.push_back(start("nap", R"({"secs":"0.7"})"));
    bool two_by_two = false;
    for (int i = 0; i < 400 && !two_by_two; ++i) {
        two_by_two = budget.waiting() == 2 && budget.in_use() == 2 * kRunDescriptors;
        if (!two_by_two) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(two_by_two) << budget.waiting() << " waiting, " << budget.in_use() << " in use";
    for (auto& f : runs) {
        auto r = finish(f);
        ++lines_expected;
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(*r, "ok: ");
    }
    EXPECT_EQ(audit_lines().size(), 4u);
    EXPECT_EQ(budget.in_use(), 0u);
}

// Calls that hold all they may of the budget do not hold a run back: it takes the units kept
// for starts. With those held too, a run waits no longer than its own time limit (nap: 1.5 s)
// and fails, audited, saying why; its wait past a second is logged.
TEST_F(Dispatch, ARunTakesTheStartReserveAndGivesUpAtItsTimeLimit) {
    auto& budget = kavo_core::descriptor_budget();
    budget.set_capacity(2 * kRunStartDescriptors);
    budget.set_reserve(kRunStartDescriptors);
    struct Unbounded {
        ~Unbounded() {
            kavo_core::descriptor_budget().set_reserve(0);
            kavo_core::descriptor_budget().set_capacity(std::nullopt);
        }
    } restore;
    auto calls = budget.try_take(2 * kRunStartDescriptors);
    EXPECT_EQ(calls.count(), kRunStartDescriptors) << "the calls get all but the reserve";
    auto r = run("nap", R"({"secs":"0"})");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "ok: ");

    budget.set_reserve(0);
    auto rest = budget.try_take(kRunStartDescriptors);
    budget.set_reserve(kRunStartDescriptors);
    ASSERT_EQ(rest.count(), kRunStartDescriptors);
    kavo_core::log::Capture cap;
    const auto t0 = std::chrono::steady_clock::now();
    r = run("nap", R"({"secs":"0"})");
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "fail(-1): 起进程失败: 等待 4 个描述符超时");
    EXPECT_EQ(last_result(), "fail(-1): 起进程失败: 等待 4 个描述符超时");
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 10s);
    EXPECT_EQ(budget.waiting(), 0u);
    const auto warned = cap.find("描述符不足, 排队等候");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("what"), "命令 nap 启动");
    EXPECT_EQ(*warned[0].field("n"), "4");
}

}  // namespace
}  // namespace kavo_exec
