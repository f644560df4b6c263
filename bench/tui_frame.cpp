// The terminal client's frame at 200x60 with a conversation of 10,000 messages (CJK, emoji,
// marks, vowel signs and emoji sequences among them): how long one frame takes (the whole
// layout drawn into the cell buffer and compared with the previous frame), also when the
// newest message is a 6 MB reply, and how many bytes reach the terminal when only the
// spinner moved. Frames share one host, as the client's do, so a message is wrapped once;
// the first frame, which wraps what it shows, is not timed. And a paste of Thai text into the
// input line, from the first key to the frame that shows the whole of it.
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tui/app.hpp"
#include "tui/term.hpp"
#include "tui/text.hpp"
#include "tui/ui.hpp"

namespace {

using namespace kavo_tui;

class NullBackend : public Backend {
public:
    explicit NullBackend(Size size = Size{200, 60}) : size_(size) {}
    Result<Size> size() override { return size_; }
    Result<void> write(std::string_view bytes) override {
        last = bytes.size();
        return {};
    }
    Result<void> flush() override { return {}; }
    std::size_t last = 0;

private:
    Size size_;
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

// Keys that have all arrived at once, as a paste's do: every poll finds one ready until none
// is left, and then none comes.
class PastedKeys : public EventSource {
public:
    explicit PastedKeys(const std::vector<char32_t>& chars) {
        for (const char32_t c : chars) keys_.push_back(Event::of(Key::character(c)));
    }
    Result<bool> poll(std::chrono::milliseconds) override { return !keys_.empty(); }
    Result<Event> read() override {
        Event e = keys_.front();
        keys_.pop_front();
        return e;
    }
    bool empty() const { return keys_.empty(); }

private:
    std::deque<Event> keys_;
};

// Thai as it is written: consonants with vowel signs above and below and tone marks, so most
// characters join the one before them.
std::vector<char32_t> thai(std::size_t n) {
    const std::vector<char32_t> words = text::to_chars("ภาษาไทยเป็นภาษาที่สวยงาม น้ำใจ ขอบคุณครับ ");
    std::vector<char32_t> out;
    while (out.size() < n) out.push_back(words[out.size() % words.size()]);
    return out;
}

// A paste of `range(0)` Thai characters into the input line of an 80x24 client with a short
// conversation: the time from the first key to the end of the pass that drew the whole input.
void BM_PasteThai(benchmark::State& state) {
    const auto chars = thai(static_cast<std::size_t>(state.range(0)));
    const std::string want = text::from_chars(chars.data(), chars.size());
    (void)display_width(want);  // the width table is built once per process, not per paste
    for (auto _ : state) {
        state.PauseTiming();
        NullBackend backend(Size{80, 24});
        auto term = Terminal::create(backend);
        PastedKeys keys(chars);
        Hooks hooks;
        const Clock::time_point t0 = Clock::now();
        hooks.now = [t0] { return t0; };
        hooks.frame.running_time = [] { return std::uint64_t{600}; };
        State st;
        st.status = kStatus;
        st.tools = kTools;
        st.last_refresh = t0;
        st.messages = {{"user", "你好"}, {"bot", "สวัสดีครับ มีอะไรให้ช่วยไหม"}};
        Client client(*term, keys, std::move(st), std::move(hooks));
        state.ResumeTiming();
        while (!keys.empty())
            if (client.pass()) break;
        (void)client.pass();  // the frame that shows the last keys
        if (client.state().input.text() != want) state.SkipWithError("the input does not hold the paste");
    }
    state.counters["chars"] = static_cast<double>(chars.size());
}
BENCHMARK(BM_PasteThai)->Arg(5000)->Arg(10000)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
