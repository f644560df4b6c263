#pragma once
// One frame of the client: the size guard, the rounded border with the title, the header
// with the banner, the body (chat view or welcome inventory), the status row and the input
// row with the cursor.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tui/chat_view.hpp"
#include "tui/palette.hpp"
#include "tui/screen.hpp"
#include "tui/status.hpp"
#include "tui/types.hpp"

namespace kavo_tui {

// A running time in whole seconds that is worked out once, by `base`, and from then on
// advances with `now`, the client's own clock; each of the two is set once, and the value
// that was worked out stands even when it is 0.
class RunningTime {
public:
    using Clock = std::chrono::steady_clock;
    RunningTime(std::function<Clock::time_point()> now, std::function<std::uint64_t()> base)
        : now_(std::move(now)), base_(std::move(base)) {}
    std::uint64_t operator()();

private:
    std::function<Clock::time_point()> now_;
    std::function<std::uint64_t()> base_;
    std::mutex m_;
    std::optional<Clock::time_point> t0_;
    std::optional<std::uint64_t> value_;
};

// The daemon's running time in whole seconds: the process-wide RunningTime over the steady
// clock and agent_up_base of "/proc".
std::uint64_t agent_up();
// The running time of the first process named "kavo" under `proc_dir`, from the system's
// uptime and the process's start ticks, or 0.
std::uint64_t agent_up_base(const std::string& proc_dir, long ticks_per_second);

// What a frame reads besides its inputs (tests put fixed sources here), and the messages'
// wrapped lines that frames drawn with the same host share.
struct FrameHost {
    const Places* places = &default_places();
    std::function<std::uint64_t()> running_time = agent_up;
    std::shared_ptr<ChatWraps> wraps = std::make_shared<ChatWraps>();
};

// The input line comes measured, so that a frame costs the same however long it is.
void ui(Frame& f, const std::vector<Msg>& messages, const MeasuredText& input, bool busy, unsigned spinner,
        std::uint16_t scroll, const Status& status, const std::vector<Tool>& tools,
        std::optional<std::string> typing, const FrameHost& host = {});
void ui(Frame& f, const std::vector<Msg>& messages, std::string_view input, bool busy, unsigned spinner,
        std::uint16_t scroll, const Status& status, const std::vector<Tool>& tools,
        std::optional<std::string> typing, const FrameHost& host = {});

std::string running_time_text(std::uint64_t seconds);
std::uint64_t used_bytes(const std::vector<Msg>& messages);
// Item 5 of the status row: "  ctx {used}/{window} {pct}% {bar} " and its colour.
Span ctx_gauge(std::uint64_t used, std::uint64_t window);
std::string host_name(const Places& places);

inline constexpr const char* kTooSmall = "  窗口太小: 请拖大终端窗口  ";
extern const char* const kBanner[6];

}  // namespace kavo_tui
