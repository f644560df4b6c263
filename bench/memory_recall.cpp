// Card store at 100,000 cards: how long Store::open (index replay and card-file scan) takes,
// and how long one recall takes, with triggers and queries that look like the owner's.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavo_memory/store.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

// The store flushes every card it writes to the disk: on a disk, making 100,000 cards would
// take many minutes. The data folder therefore lives on a memory file system when there is
// one (TMPDIR, when set, is used as it is).
[[maybe_unused]] const bool kDataInMemory = [] {
    // Runs during static initialization, before corpus() first makes its directory.
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    return true;
}();

using kavo_memory::store::Store;

constexpr int kCards = 100000;

const std::vector<std::string> kZh = {
    "变频器", "电机",   "接线",   "调试",   "参数",   "报警",   "断路器", "继电器", "传感器", "编码器", "伺服",
    "触摸屏", "配电柜", "接地",   "绝缘",   "电缆",   "端子",   "保险丝", "漏电",   "电压",   "电流",   "功率",
    "温度",   "压力",   "流量",   "阀门",   "水泵",   "风机",   "空压机", "润滑",   "轴承",   "皮带",   "齿轮",
    "焊接",   "钻孔",   "图纸",   "标准",   "规范",   "安全",   "事故",   "检修",   "巡检",   "停机",   "启动",
    "孩子",   "生日",   "医院",   "体检",   "报销",   "发票",   "合同",   "房租",   "贷款",   "保险",   "快递",
    "航班",   "酒店",   "会议",   "周报",   "项目",   "客户",   "供应商", "报价",   "采购",   "库存",   "交期",
    "老婆",   "父母",   "老师",   "同事",   "朋友",   "邻居",   "宠物",   "猫粮",   "疫苗",   "学校",   "作业",
    "考试",   "英语",   "数学",   "钢琴",   "游泳",   "跑步",   "健身",   "减肥",   "睡眠",   "咖啡",   "茶叶",
    "菜谱",   "红烧肉", "饺子",   "火锅",   "旅行",   "签证",   "护照",   "相机",   "手机",   "电脑",   "路由器",
    "密码",   "备份",   "硬盘",   "服务器", "数据库", "日志",   "脚本",   "部署",   "升级",   "回滚",   "监控",
};
const std::vector<std::string> kEn = {
    "PLC",   "Modbus", "Profinet", "EtherCAT", "RS485", "HMI",    "SCADA", "VFD",   "Siemens", "S7-1200",
    "Docker", "nginx", "Rust",     "Python",   "Linux", "SSH",    "Git",   "MySQL", "Redis",   "Kafka",
    "API",   "JSON",   "TLS",      "DNS",      "VPN",   "WiFi",   "NAS",   "RAID",  "CPU",     "GPU",
    "Excel", "PDF",    "Word",     "Feishu",   "iPhone", "Kindle", "Tesla", "BYD",   "Costco",  "IKEA",
};
const std::vector<std::string> kSurname = {"张", "王", "李", "赵", "刘", "陈", "杨", "黄", "周", "吴", "徐", "孙"};
const std::vector<std::string> kGiven = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋", "勇", "艳",
                                         "杰", "娟", "涛", "明", "超", "秀", "霞", "平", "刚", "桂", "英", "华"};

// Zipf-like picks: a few words are in many cards, most in few.
template <class R>
const std::string& pick(const std::vector<std::string>& v, R& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double x = u(rng);
    // With kZh's 110 words, x = 0.5 lands on index 27 (0.25 × 110 = 27.5), so the first 28 words
    // take half of all picks.
    return v[static_cast<std::size_t>(x * x * static_cast<double>(v.size())) % v.size()];
}

template <class R>
std::string trigger(R& rng) {
    // Ten equal kinds: 30% two Chinese words, 20% one, and 10% each for English plus Chinese,
    // English alone, a three-character name, an English word with an E number, and a Chinese word
    // with a 号 number.
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> num(1, 999);
    switch (kind(rng)) {
        case 0: case 1: case 2: return pick(kZh, rng) + pick(kZh, rng);
        case 3: case 4: return pick(kZh, rng);
        case 5: return pick(kEn, rng) + pick(kZh, rng);
        case 6: return pick(kEn, rng);
        case 7: return pick(kSurname, rng) + pick(kGiven, rng) + pick(kGiven, rng);
        // For example "PLC E42"; num ranges over 1 to 999.
        case 8: return pick(kEn, rng) + " E" + std::to_string(num(rng));
        default: return pick(kZh, rng) + std::to_string(num(rng)) + "号";
    }
}

template <class R>
std::string query(R& rng) {
    std::uniform_int_distribution<int> kind(0, 3);
    // Four query shapes with equal odds, built from the same word lists as the triggers, so
    // queries share words with the cards.
    switch (kind(rng)) {
        case 0: return "帮我看看" + pick(kZh, rng) + "的" + pick(kZh, rng) + "怎么弄，上次" + pick(kEn, rng) + "报错了";
        case 1: return pick(kSurname, rng) + pick(kGiven, rng) + pick(kGiven, rng) + "说" + pick(kZh, rng) + "下周要交";
        case 2: return "How do I fix " + pick(kEn, rng) + " on " + pick(kEn, rng) + "? " + pick(kZh, rng) + "一直不行";
        default: return "提醒我" + pick(kZh, rng) + "和" + pick(kZh, rng) + "的事";
    }
}

// One data folder with 100,000 cards, made once through the store itself.
struct Corpus {
    kavo_testing::TempDir dir;
    std::vector<std::string> queries;

    // Cards are added through add_card into a fresh directory, which the benchmarks then reopen.
    Corpus() {
        auto s = Store::open(dir.path());
        if (!s) throw std::runtime_error(s.error().chain());
        // A fixed seed gives the same cards and queries on every run.
        std::mt19937_64 rng(20260307);
        std::uniform_int_distribution<int> ntrig(2, 5);
        for (int i = 0; i < kCards; ++i) {
            std::vector<std::string> triggers;
            // n is 2 to 5, so the body's triggers[1] always exists.
            const int n = ntrig(rng);
            for (int k = 0; k < n; ++k) triggers.push_back(trigger(rng));
            const std::string body = "## 情境\n" + triggers[0] + "相关的一次对话。\n## 核心\n记住" + triggers[1] +
                                     "。\n## 教训\n下次先查清楚再动手。";
            // Every card is added with the same three fixed strings besides its triggers and body.
            auto id = s->add_card("craft", "normal", triggers, body, "episodes/2026-03-07.jsonl#evt-1");
            // A failed add stops the setup with the error chain.
            if (!id) throw std::runtime_error(id.error().chain());
        }
        // Queries are drawn after the cards from the same generator, so they are fixed as well.
        for (int i = 0; i < 2000; ++i) queries.push_back(query(rng));
    }
};

// Built on first use, before the timed loop of whichever benchmark runs first.
Corpus& corpus() {
    static Corpus c;
    return c;
}

void BM_StoreOpen(benchmark::State& state) {
    Corpus& c = corpus();
    for (auto _ : state) {
        // Each timed iteration opens the full 100,000-card directory anew.
        auto s = Store::open(c.dir.path());
        if (!s) state.SkipWithError(s.error().chain().c_str());
        benchmark::DoNotOptimize(s);
        // Freeing the index is not part of opening it.
        state.PauseTiming();
        // Overwriting s with a failure destroys the opened store while timing is paused.
        s = kavo_core::fail("");
        state.ResumeTiming();
    }
    // Reported as a counter so the open time can be read against the corpus size.
    state.counters["cards"] = kCards;
}
// Five iterations only: each one opens the whole corpus.
BENCHMARK(BM_StoreOpen)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Recall(benchmark::State& state) {
    Corpus& c = corpus();
    // One store opened outside the loop serves every recall.
    auto s = Store::open(c.dir.path());
    if (!s) {
        state.SkipWithError(s.error().chain().c_str());
        return;
    }
    std::vector<double> us;
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        // Each recall is timed on its own so percentiles can be taken; the benchmark's own time
        // also includes the bookkeeping.
        const auto t0 = std::chrono::steady_clock::now();
        // 12 is passed as the second argument; cards_per_recall shows how many come back on
        // average.
        auto cards = s->recall(c.queries[i++ % c.queries.size()], 12);
        const auto t1 = std::chrono::steady_clock::now();
        found += cards.size();
        benchmark::DoNotOptimize(cards);
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    // Index p × (n − 1) rounded down: with 4000 samples p90 is index 3599.
    const auto pct = [&](double p) { return us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p90_us"] = pct(0.90);
    state.counters["p99_us"] = pct(0.99);
    state.counters["cards_per_recall"] = static_cast<double>(found) / static_cast<double>(us.size());
}
// 4000 iterations over 2000 queries: each query is recalled twice.
BENCHMARK(BM_Recall)->Unit(benchmark::kMicrosecond)->Iterations(4000);

}  // namespace

BENCHMARK_MAIN();
