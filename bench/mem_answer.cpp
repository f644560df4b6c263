// The conversation pipeline's own work per message: recall over 100,000 cards, the skill
// catalogue and recall over 50 skills, today's six recent exchanges, the menus, the prompt,
// the episode line (written on the file threads) and, for texts with time words, the care
// extraction request. The model answers at once, so what is timed is everything the
// daemon adds to a model call. Every fifth call also runs its distillation (one more
// instant model call, a read of the last ten lines), as in the daemon.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kavo_channel/memory_flow.hpp"
#include "kavo_core/fs.hpp"
#include "kavo_exec/exec.hpp"
#include "kavo_memory/clock.hpp"
#include "kavo_memory/memory.hpp"
#include "kavo_memory/skills.hpp"
#include "kavo_memory/store.hpp"
#include "kavo_soul/care.hpp"
#include "kavo_testing/fake_brain.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

// The store flushes every card it writes to the disk: on a disk, making 100,000 cards would
// take many minutes. The data folder therefore lives on a memory file system when there is
// one (TMPDIR, when set, is used as it is).
[[maybe_unused]] const bool kDataInMemory = [] {
    // Runs during static initialization, before any benchmark builds the world, and leaves an
    // existing TMPDIR untouched.
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    return true;
}();

namespace asio = boost::asio;
using kavo_testing::FakeBrain;

constexpr int kCards = 100000;
constexpr int kSkills = 50;

const std::vector<std::string> kWords = {
    "变频器", "电机",   "接线",   "调试",   "参数",   "报警",   "断路器", "继电器", "传感器", "编码器", "伺服",
    "触摸屏", "配电柜", "接地",   "绝缘",   "电缆",   "端子",   "保险丝", "漏电",   "电压",   "电流",   "功率",
    "孩子",   "生日",   "医院",   "体检",   "报销",   "发票",   "合同",   "房租",   "贷款",   "保险",   "快递",
    "航班",   "酒店",   "会议",   "周报",   "项目",   "客户",   "供应商", "报价",   "采购",   "库存",   "交期",
    "老婆",   "父母",   "老师",   "同事",   "朋友",   "邻居",   "宠物",   "猫粮",   "疫苗",   "学校",   "作业",
    "密码",   "备份",   "硬盘",   "服务器", "数据库", "日志",   "脚本",   "部署",   "升级",   "回滚",   "监控",
    "PLC",    "Modbus", "Docker", "nginx",  "Python", "Linux",  "SSH",    "Git",    "MySQL",  "Redis",  "WiFi",
};

template <class R>
const std::string& pick(R& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double x = u(rng);  // a few words are in many cards, most in few
    // Squaring a uniform x biases the index low: with 77 words, x below 0.5 gives x² × 77 below
    // 19.25, so indices 0 to 19 come up half of the time.
    return kWords[static_cast<std::size_t>(x * x * static_cast<double>(kWords.size())) % kWords.size()];
}

constexpr std::string_view kCommands = R"(
[[command]]
name = "df"
level = "read"
executable = "/bin/df"
argv = ["-h"]
description = "磁盘用量"

[[command]]
name = "uptime"
level = "read"
executable = "/usr/bin/uptime"
argv = []
description = "运行时间"

[[command]]
name = "lamp"
level = "write"
executable = "/bin/echo"
argv = ["{state}"]
params = { state = "enum:on|off" }
description = "开关灯"
)";

// Everything the pipeline needs, built once: a card store filled with kCards cards, kSkills skill
// files, a care engine, a command registry with its executor, canned model answers, the recent
// episode text and the queries.
struct World {
    kavo_testing::TempDir dir;
    std::shared_ptr<FakeBrain> brain = std::make_shared<FakeBrain>();
    std::shared_ptr<kavo_memory::Memory> memory;
    std::shared_ptr<const kavo_memory::skills::SkillStore> skills;
    std::shared_ptr<kavo_soul::care::CareEngine> care;
    std::shared_ptr<kavo_exec::Exec> exec;
    std::vector<std::string> queries;
    std::string recent;  // today's six episode lines

    World() {
        // A fixed seed makes the cards, skills and queries the same on every run.
        std::mt19937_64 rng(20260307);
        auto store = kavo_memory::store::Store::open(dir / "data");
        if (!store) throw std::runtime_error(store.error().chain());
        // At least two triggers per card, so triggers[0] and triggers[1] in the body always exist.
        std::uniform_int_distribution<int> ntrig(2, 5);
        for (int i = 0; i < kCards; ++i) {
            std::vector<std::string> triggers;
            // Odd k adds a second word: a card with three triggers gets a pair, a single word,
            // then a pair.
            for (int k = ntrig(rng); k > 0; --k) triggers.push_back(pick(rng) + (k % 2 ? pick(rng) : ""));
            const std::string body = "## 情境\n" + triggers[0] + "的一次对话。\n## 核心\n记住" + triggers[1] +
                                     "。\n## 教训\n先查清楚再动手。";
            // Any failing card stops the setup with the store's error chain.
            if (auto id = store->add_card("craft", "normal", triggers, body, "manual"); !id)
                throw std::runtime_error(id.error().chain());
        }
        // The first store is destroyed by this assignment; only the reopened one is handed to
        // Memory.
        store = kavo_memory::store::Store::open(dir / "data");  // as the daemon finds it at start
        if (!store) throw std::runtime_error(store.error().chain());
        memory = std::make_shared<kavo_memory::Memory>(std::move(*store));

        std::string body;
        // One 120-step body shared by all skills; only the description and tags differ between
        // them.
        for (int i = 0; i < 120; ++i) body += "第" + std::to_string(i) + "步: 检查" + pick(rng) + "和" + pick(rng) + "。\n";
        for (int i = 0; i < kSkills; ++i) {
            const std::string name = "skill-" + std::to_string(i);
            dir.write("data/skills/" + name + "/SKILL.md", "---\ndescription: 处理" + pick(rng) + "的活\ntags: [" +
                                                               pick(rng) + ", " + pick(rng) + "]\n---\n" + body);
        }
        skills = std::make_shared<const kavo_memory::skills::SkillStore>(
            kavo_memory::skills::SkillStore::open(dir / "data/skills"));
        care = std::make_shared<kavo_soul::care::CareEngine>(dir / "data/cares.toml", [](std::string) {});
        auto registry = kavo_exec::Registry::load(dir.write("commands.toml", kCommands).string());
        if (!registry) throw std::runtime_error(registry.error().chain());
        exec = kavo_exec::Exec::create(std::move(*registry), {}, (dir / "data/audit.log").string(), {});

        // The three operations set here get fixed answers returned at once.
        brain->otherwise(FakeBrain::Op::chat, FakeBrain::answer("好的, 先断电再查接线。\n\n[本次由 manager 档 m 作答]"));
        brain->otherwise(FakeBrain::Op::chat_econ, FakeBrain::answer("[]"));
        brain->otherwise(FakeBrain::Op::distill, FakeBrain::answer("NONE"));

        std::string reply(180, 'x');
        // Six lines, each with a 180-character reply, written back by reset_recent before every
        // call.
        for (int i = 0; i < 6; ++i)
            recent += R"({"actor":"ou_1","channel":"chat","id":"evt-1","reply":"好的, )" + reply +
                      R"(","text":"上次说的)" + pick(rng) + R"(怎么样了","ts":1})" + "\n";
        // 2000 queries in four shapes taken in turn; the run's 3000 calls reuse the first 1000
        // once more.
        for (int i = 0; i < 2000; ++i) {
            switch (i % 4) {
                case 0: queries.push_back("帮我看看" + pick(rng) + "的" + pick(rng) + "怎么弄, 上次报错了"); break;
                case 1: queries.push_back(pick(rng) + "说" + pick(rng) + "下周要交"); break;
                case 2: queries.push_back("How do I fix " + pick(rng) + "? " + pick(rng) + "一直不行"); break;
                default: queries.push_back("提醒我" + pick(rng) + "和" + pick(rng) + "的事"); break;
            }
        }
    }

    // Rewrites today's episode file with the six lines, so every call sees the same history no
    // matter what earlier calls wrote to it.
    void reset_recent() {
        const auto file = dir / "data/episodes" / (kavo_memory::store::chrono_lite_today() + ".jsonl");
        if (auto w = kavo_core::fs::write_replace(file, recent); !w) throw std::runtime_error(w.error().chain());
    }
};

// Built at the first call, which comes before the timed loop.
World& world() {
    static World w;
    return w;
}

void BM_MemAnswer(benchmark::State& state) {
    World& w = world();
    asio::io_context io;
    std::vector<double> us;
    // i walks the queries in order; failed counts replies that were errors or never arrived.
    std::size_t i = 0, failed = 0;
    for (auto _ : state) {
        // Rewriting the file is kept out of the measured time.
        state.PauseTiming();
        w.reset_recent();
        state.ResumeTiming();
        // Starts as a failure, so a coroutine that never completes counts as failed.
        kavo_core::Result<std::string> reply = kavo_core::fail("");
        const auto t0 = std::chrono::steady_clock::now();
        asio::co_spawn(io,
                       kavo_channel::memory_flow::mem_answer("ou_1", w.queries[i++ % w.queries.size()], w.brain,
                                                             w.memory, w.care, w.exec, w.skills),
                       [&](std::exception_ptr, kavo_core::Result<std::string> r) { reply = std::move(r); });
        // run() returned after the previous call, which leaves the context stopped; without
        // restart() the next run() would return at once and nothing would be timed.
        io.restart();
        // Returns once io has no work left, the coroutine included.
        io.run();
        const auto t1 = std::chrono::steady_clock::now();
        if (!reply) ++failed;
        benchmark::DoNotOptimize(reply);
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    // Percentiles are still computed below, over every call.
    if (failed) state.SkipWithError("mem_answer failed");
    std::sort(us.begin(), us.end());
    // The index is p × (n − 1) rounded down: with 3000 samples, p99 reads index 2969.
    const auto pct = [&](double p) { return us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p90_us"] = pct(0.90);
    state.counters["p99_us"] = pct(0.99);
    // Size of the last chat prompt the fake recorded.
    state.counters["prompt_bytes"] = static_cast<double>(w.brain->prompts(FakeBrain::Op::chat).back().size());
}
// Fixed at 3000 calls, so the percentiles always rest on the same count.
BENCHMARK(BM_MemAnswer)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
