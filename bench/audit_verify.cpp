// Audit::verify over a 1,000,000-line audit log, next to sha256sum over the same file (the
// floor: verify must at least read and hash every byte once).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "kavo_core/fs.hpp"
#include "kavo_exec/audit.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

using kavo_exec::audit::Audit;

// Both benchmarks report lines per second from this count, and verify must return exactly it or
// the run is marked as failed.
constexpr std::uint64_t kLines = 1'000'000;

// One log for the whole run, built in memory and written at once; lines look like the
// daemon's own (commands, argument texts, outcomes with Chinese, escapes).
const std::string& log_path() {
    // Function-local statics: the directory and the log are made on the first call and stay for
    // the whole run, so both benchmarks read the same file.
    static kavo_testing::TempDir dir;
    static const std::string path = [] {
        const char* cmds[] = {"df", "uptime", "backup", "git_status", "notes"};
        // The three tables cycle at different speeds (i % 5, (i / 5) % 5, (i / 25) % 5), so every
        // 125 lines hold each combination of command, argument text and outcome once; i = 25, for
        // example, gives df with the /var/log argument and the deny outcome.
        const char* params[] = {R"({"path":"/var/log"})", "{}", R"({"repo":"kavo","branch":"main"})",
                                R"({"tool":"search","args":{"q":"天气 上海"}})", "not json"};
        const char* results[] = {"ok: /dev/sda1  50G  21G  27G  44% /", "deny:命中黑名单: rm",
                                 "fail(2): ls: cannot access 'x': No such file or directory",
                                 "ok: 3 行\n已完成\t✓", "approval_denied"};
        std::string text;
        text.reserve(kLines * 260);
        // Each composed line carries the hash of the line before it, starting from kChainStart;
        // moving the new hash into prev is what chains the lines, and verify then checks that
        // chain.
        std::string prev(kavo_exec::audit::kChainStart);
        for (std::uint64_t i = 0; i < kLines; ++i) {
            // The last argument grows by 937 with each line, so it only increases.
            auto line = Audit::compose(prev, "executor", cmds[i % 5], params[(i / 5) % 5], results[(i / 25) % 5], i % 3000,
                                       1700000000000 + i * 937);
            text += line.text;
            text += '\n';
            prev = std::move(line.h);
        }
        const std::string p = (dir / "audit.log").string();
        // Without the file neither benchmark can run, so a failed write stops the process.
        if (!kavo_core::fs::write_replace(p, text)) std::abort();
        return p;
    }();
    return path;
}

void BM_AuditVerify(benchmark::State& state) {
    const std::string& p = log_path();
    for (auto _ : state) {
        auto n = Audit::verify(p);
        if (!n || *n != kLines) {
            state.SkipWithError("verify failed");
            return;
        }
        benchmark::DoNotOptimize(*n);
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(p)) / 1e6;
}
BENCHMARK(BM_AuditVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Sha256sum(benchmark::State& state) {
    const std::string cmd = "sha256sum '" + log_path() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("sha256sum failed");
            return;
        }
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
