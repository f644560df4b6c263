// The terminal client's frame at 200x60 with a conversation of 10,000 messages (CJK, emoji,
// marks, vowel signs and emoji sequences among them): how long one frame takes (the whole
// layout drawn into the cell buffer and compared with the previous frame), also when the
// newest message is a 6 MB reply, and how many bytes reach the terminal when only the
// spinner moved. Frames share one host, as the client's do, so a message is wrapped once;
// the first frame, which wraps what it shows, is not timed.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tui/term.hpp"
#include "tui/ui.hpp"

namespace {

using namespace kavo_tui;

class NullBackend : public Backend {
public:
    Result<Size> size() override { return Size{200, 60}; }
    Result<void> write(std::string_view bytes) override {
        last = bytes.size();
        return {};
    }
    Result<void> flush() override { return {}; }
    std::size_t last = 0;
};

const std::vector<std::string> kPieces = {
    "帮我看看磁盘还剩多少", "根目录还剩 12G, /var/log 占了 3.1G。", "journal 的旧日志可以清理, 要我执行吗?",
    "The nginx config reloads fine; 443 answers with a valid certificate.", "\n", "好的, 已经记下了。",
    "明天下午三点提醒我给供应商回电话", "CPU 12% | MEM 3.1G/8G | load 0.42 0.35 0.30", "✅ ok: 😀 𠮷 cafe\u0301",
    "हिंदी नमस्ते 👨\u200D👩\u200D👧 👍🏽 🇨🇳 1\uFE0F\u20E3",
};

std::vector<Msg> conversation(std::size_t n) {
    const auto& pieces = kPieces;
    std::mt19937 rng(42);
    std::vector<Msg> msgs;
    msgs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Msg m;
        m.role = i % 3 == 2 ? "tool" : (i % 3 == 0 ? "user" : "bot");
        for (unsigned k = 1 + rng() % 5; k-- > 0;) m.text += pieces[rng() % pieces.size()];
        msgs.push_back(std::move(m));
    }
    return msgs;
}

const Status kStatus{"0.1.7", "1.2.0", "glm-4.5", 1200, 14, true};
const std::vector<Tool> kTools{{"disk", "read", ""}, {"restart", "action", ""}};

void frames(benchmark::State& state, const std::vector<Msg>& msgs, std::uint16_t scroll) {
    NullBackend backend;
    auto term = Terminal::create(backend);
    const FrameHost host;
    unsigned spinner = 0;
    const auto draw = [&] {
        return term->draw([&](Frame& f) {
            ui(f, msgs, "正在输入的一行 text", true, spinner, scroll, kStatus, kTools, std::nullopt, host);
        });
    };
    (void)draw();
    for (auto _ : state) {
        spinner = (spinner + 1) % 12;
        if (const auto r = draw(); !r) state.SkipWithError(r.error().c_str());
    }
}

void BM_Frame(benchmark::State& state) {
    frames(state, conversation(10000), static_cast<std::uint16_t>(state.range(0)));
}
// Scroll 0 (the newest lines) and 9999 (Home: the view reaches back ten thousand lines).
BENCHMARK(BM_Frame)->Arg(0)->Arg(9999)->Unit(benchmark::kMicrosecond);

// The same conversation with a 6 MB reply as its newest message: an idle frame must cost
// what it costs without it.
void BM_FrameNewestReply6MB(benchmark::State& state) {
    auto msgs = conversation(10000);
    std::mt19937 rng(6);
    Msg reply{"bot", ""};
    while (reply.text.size() < 6u << 20) reply.text += kPieces[rng() % kPieces.size()];
    msgs.push_back(std::move(reply));
    frames(state, msgs, static_cast<std::uint16_t>(state.range(0)));
}
BENCHMARK(BM_FrameNewestReply6MB)->Arg(0)->Arg(9999)->Unit(benchmark::kMicrosecond);

// The bytes written per frame when only the spinner moved, and for the first full frame.
void BM_SpinnerOnlyBytes(benchmark::State& state) {
    NullBackend backend;
    auto term = Terminal::create(backend);
    const auto msgs = conversation(10000);
    unsigned spinner = 0;
    const FrameHost host;
    const auto draw = [&] {
        (void)term->draw([&](Frame& f) { ui(f, msgs, "", true, spinner, 0, kStatus, kTools, std::nullopt, host); });
    };
    draw();
    const std::size_t full = backend.last;
    std::size_t most = 0;
    for (auto _ : state) {
        spinner = (spinner + 1) % 12;
        backend.last = 0;
        draw();
        most = std::max(most, backend.last);
    }
    state.counters["full_frame_bytes"] = static_cast<double>(full);
    state.counters["spinner_frame_bytes_max"] = static_cast<double>(most);
}
BENCHMARK(BM_SpinnerOnlyBytes)->Iterations(120);

}  // namespace

BENCHMARK_MAIN();
