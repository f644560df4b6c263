/*
 * Draws the client's whole frame and works out the figures in its status line. ui checks the
 * terminal size, then draws a bordered block, the banner header, either the chat or the welcome
 * page, a status line between two dashed rules, and the input row with the cursor. The running
 * time shown there comes from agent_up, which seeds a RunningTime once from a kavo process's start
 * under /proc and then adds wall-clock seconds.
 */
#include "tui/ui.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tui/chat_view.hpp"
#include "tui/text.hpp"
#include "tui/welcome.hpp"

namespace kavo_tui {

// KAVO-AGENT, six rows of 85 columns (one blank in front so that it sits in the middle of
// the 86 columns it is centred by).
const char* const kBanner[6] = {
    " ██╗  ██╗ █████╗ ██╗   ██╗ ██████╗        █████╗  ██████╗ ███████╗███╗   ██╗████████╗",
    " ██║ ██╔╝██╔══██╗██║   ██║██╔═══██╗      ██╔══██╗██╔════╝ ██╔════╝████╗  ██║╚══██╔══╝",
    " █████╔╝ ███████║██║   ██║██║   ██║█████╗███████║██║  ███╗█████╗  ██╔██╗ ██║   ██║   ",
    " ██╔═██╗ ██╔══██║╚██╗ ██╔╝██║   ██║╚════╝██╔══██║██║   ██║██╔══╝  ██║╚██╗██║   ██║   ",
    " ██║  ██╗██║  ██║ ╚████╔╝ ╚██████╔╝      ██║  ██║╚██████╔╝███████╗██║ ╚████║   ██║   ",
    " ╚═╝  ╚═╝╚═╝  ╚═╝  ╚═══╝   ╚═════╝       ╚═╝  ╚═╝ ╚═════╝ ╚══════╝╚═╝  ╚═══╝   ╚═╝   ",
};

// Returns how long the first process whose trimmed comm is kavo has run, as system uptime minus
// its start time; a failure to read or parse uptime or the directory gives 0, and a process that
// fails any check is skipped.
std::uint64_t agent_up_base(const std::string& proc_dir, long ticks_per_second) {
    namespace fs = std::filesystem;
    const auto uptime_text = read_text_file(proc_dir + "/uptime");
    if (!uptime_text) return 0;
    const std::string_view u = *uptime_text;
    // Only the whole seconds before the first '.' count: "3600.52 7000.10" gives 3600.
    const auto uptime = text::parse_u64(u.substr(0, u.find('.')));
    if (!uptime) return 0;
    // sysconf reports failure as -1, so a tick rate that is not positive falls back to 100.
    const std::uint64_t hz = ticks_per_second > 0 ? static_cast<std::uint64_t>(ticks_per_second) : 100;
    std::error_code ec;
    fs::directory_iterator it(proc_dir, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        const auto pid = text::parse_u64(name);
        if (!pid || *pid > UINT32_MAX) continue;
        const auto comm = read_text_file(proc_dir + "/" + name + "/comm");
        if (!comm || text::trim(*comm) != "kavo") continue;
        const auto stat = read_text_file(proc_dir + "/" + name + "/stat");
        if (!stat) continue;
        // The comm field is in parentheses and may itself hold ')' or spaces, so fields are
        // counted after the last ')'.
        const auto paren = stat->rfind(')');
        if (paren == std::string::npos) continue;
        // Fields after the ")": the state first, the start time 20th.
        std::string_view rest = std::string_view(*stat).substr(paren + 1);
        std::optional<std::uint64_t> ticks;
        for (int field = 1; field <= 20; ++field) {
            while (!rest.empty() && text::is_white_space(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
            if (rest.empty()) break;
            std::size_t end = 0;
            while (end < rest.size() && !text::is_white_space(static_cast<unsigned char>(rest[end]))) ++end;
            if (field == 20) ticks = text::parse_u64(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        if (!ticks) continue;
        // Example: 250000 ticks at 100 Hz is 2500 s after boot, so with an uptime of 3600 the
        // process has run 1100 s.
        const std::uint64_t started = *ticks / hz;
        return started > *uptime ? 0 : *uptime - started;
    }
    return 0;
}

// The first call reads base_ outside the lock, since it may scan /proc, and stores it with now_()
// as t0_; later calls add the whole seconds since t0_, with std::max stopping a clock that steps
// back from going negative. A base of 0 is stored like any other.
std::uint64_t RunningTime::operator()() {
    {
        std::lock_guard lock(m_);
        if (t0_ && value_) {
            const Clock::time_point now = now_();
            return *value_ + static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(std::max(now, *t0_) - *t0_).count());
        }
    }
    const std::uint64_t b = base_();
    std::lock_guard lock(m_);
    if (!value_) value_ = b;
    if (!t0_) t0_ = now_();
    return b;
}

std::uint64_t agent_up() {
    // A function-local static, so only the first call reads /proc.
    static RunningTime running([] { return RunningTime::Clock::now(); },
                               [] { return agent_up_base("/proc", sysconf(_SC_CLK_TCK)); });
    return running();
}

// Days and hours from one day on, hours and minutes from one hour on, otherwise minutes, all
// truncated: 90061 gives 1 day 1 hour, 59 gives 0 minutes.
std::string running_time_text(std::uint64_t s) {
    if (s >= 86400) return std::to_string(s / 86400) + "天" + std::to_string((s % 86400) / 3600) + "小时";
    if (s >= 3600) return std::to_string(s / 3600) + "小时" + std::to_string((s % 3600) / 60) + "分";
    return std::to_string(s / 60) + "分钟";
}

std::uint64_t used_bytes(const std::vector<Msg>& messages) {
    std::uint64_t n = 0;
    for (const auto& m : messages) n += m.role.size() + m.text.size() + 4;
    return n;
}

// Sizes above 1048575 bytes print in MB, smaller ones in KB rounded to nearest. The 128-bit
// product keeps used * 100 from overflowing; pct is capped at 100 and fills pct * 22 / 100 cells.
// Example: used 60000, window 131072 gives 59KB/128K, 45% and 9 cells.
Span ctx_gauge(std::uint64_t used, std::uint64_t window) {
    char used_text[64];
    if (used > 1048575) std::snprintf(used_text, sizeof used_text, "%.1fMB", static_cast<double>(used) / 1048576.0);
    else std::snprintf(used_text, sizeof used_text, "%lluKB", static_cast<unsigned long long>((used + 512) / 1024));
    const std::string window_text = window > 1048575 ? std::to_string(window / 1048576) + "M"
                                                     : std::to_string(window / 1024 + (window % 1024 >= 512)) + "K";
    // A window of 0 (a configuration can say so) is full as soon as anything is used.
    std::uint64_t pct;
    if (window == 0) pct = used > 0 ? 100 : 0;
    else pct = static_cast<std::uint64_t>(std::min<unsigned __int128>(static_cast<unsigned __int128>(used) * 100 / window, 100));
    const std::uint64_t filled = pct * 22 / 100;
    std::string bar;
    for (std::uint64_t i = 0; i < 22; ++i) bar += i < filled ? "█" : "░";
    return Span{"  ctx " + std::string(used_text) + "/" + window_text + " " + std::to_string(pct) + "% " + bar + " ",
                fg(pct >= 81 ? ALERT_RED : GREY)};
}

std::string host_name(const Places& places) {
    const auto t = read_text_file(places.hostname_file);
    // An unreadable file gives "device"; a readable one is trimmed and used even if empty.
    return t ? std::string(text::trim(*t)) : "device";
}

namespace {

Rect row_rect(std::uint32_t x, std::uint32_t y, std::uint32_t w) {
    return Rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(w), 1};
}

void draw_header(Frame& f, Rect h) {
    const std::uint32_t x = h.x, y = h.y, w = h.width;
    static const Rgb colours[6] = {GOLD, AMBER, GOLD, BRONZE, AMBER, GREY};
    // Centres the banner in 86 columns when the header is that wide, else starts at its left edge;
    // the clip cuts each row at the header's right side.
    const std::uint32_t bx = w >= 86 ? x + (w - 86) / 2 : x;
    for (int i = 0; i < 6; ++i)
        render_paragraph(f, clip(row_rect(bx, y + 1 + i, x + w - bx), Rect{h.x, 0, h.width, 0xFFFF}),
                         {Line{Span{kBanner[i], fg(colours[i], true)}}});
    const std::string maker = "岚序工坊";
    const std::size_t d = display_width(maker);
    // Centred by display width, not bytes; a name wider than the header starts at its left edge.
    const std::uint32_t mx = x + static_cast<std::uint32_t>((w - std::min<std::size_t>(d, w)) / 2);
    render_paragraph(f, clip(row_rect(mx, y + 8, 20), Rect{h.x, 0, h.width, 0xFFFF}),
                     {Line{Span{maker, fg(GREEN_NAME, true)}}});
    // The welcome text is 24 columns wide and left takes the smaller half, so w = 85 gives 30
    // dashes before it and 31 after.
    const std::uint32_t left = w >= 24 ? (w - 24) / 2 : 0, right = w >= 24 ? w - 24 - left : 0;
    const std::string rule =
        std::string(left, '-') + " Welcome to KAVO Agent! " + std::string(right, '-');
    render_paragraph(f, row_rect(x, y + 9, w), {Line{Span{rule, fg(BRONZE)}}});
}

Line status_line(const Status& status, const std::vector<Msg>& messages, const FrameHost& host) {
    Line l;
    l.push_back(Span{" " + status.manager + " ", fg(AMBER)});
    l.push_back(Span{"| " + host_name(*host.places) + " ", fg(GREY)});
    l.push_back(Span{"| 运行 " + running_time_text(host.running_time()) + " ", fg(GREY)});
    if (status.online) l.push_back(Span{"| ●在线", fg(OK_GREEN)});
    else l.push_back(Span{"| ○离线", fg(ALERT_RED)});
    l.push_back(ctx_gauge(used_bytes(messages), manager_ctx_bytes(*host.places)));
    l.push_back(Span{" | /help", fg(GREY)});
    return l;
}

}  // namespace

void ui(Frame& f, const std::vector<Msg>& messages, std::string_view input, bool busy, unsigned spinner,
        std::uint16_t scroll, const Status& status, const std::vector<Tool>& tools,
        std::optional<std::string> typing, const FrameHost& host) {
    // Invalid bytes in the raw input are shown as U+FFFD; all else is left to the MeasuredText
    // overload.
    ui(f, messages, MeasuredText(text::lossy_utf8(input)), busy, spinner, scroll, status, tools, std::move(typing), host);
}

void ui(Frame& f, const std::vector<Msg>& messages, const MeasuredText& input, bool busy, unsigned spinner,
        std::uint16_t scroll, const Status& status, const std::vector<Tool>& tools,
        std::optional<std::string> typing, const FrameHost& host) {
    const Rect area = f.area();
    // Below 70 by 14 only the too-small notice is drawn, near the vertical middle.
    if (area.width < 70 || area.height < 14) {
        const std::uint32_t row = area.y + (area.height >= 3 ? (area.height - 3) / 2 : 0);
        render_paragraph(f, row_rect(area.x, row, area.width),
                         {Line{Span{kTooSmall, Style{GOLD, NIGHT_BLUE, true}}}}, Align::centre);
        return;
    }
    const Rect inner = render_block(f, area, fg(BRONZE), Line{Span{std::string(" KAVO Agent v") + status.version + " ", fg(GOLD, true)}});
    const auto rows = split_rows(inner, {Constraint::min(1), Constraint::length(1), Constraint::length(1),
                                         Constraint::length(1), Constraint::length(1)});
    // The header takes 11 rows: banner on rows 1 to 6, maker on 8, welcome rule on 9.
    const auto main = split_rows(rows[0], {Constraint::length(11), Constraint::min(0)});
    draw_header(f, main[0]);

    const Rect body = main[1];
    // The chat replaces the welcome page once there is a message, busy is set or typing holds a
    // value.
    if (!messages.empty() || busy || typing) render_chat(f, body, messages, busy, spinner, scroll, typing, *host.wraps);
    else render_welcome(f, body, tools, status.skills, *host.places);

    std::string dashes;
    for (std::uint32_t i = 0; i < inner.width; ++i) dashes += "╌";
    render_paragraph(f, rows[1], {Line{Span{dashes, fg(BRONZE)}}});
    render_paragraph(f, rows[2], {status_line(status, messages, host)});
    render_paragraph(f, rows[3], {Line{Span{dashes, fg(BRONZE)}}});
    render_paragraph(f, rows[4], {Line{Span{busy ? "* " : "> ", fg(GOLD, true)},
                                       Span{std::string(input.visible(rows[4].width)), fg(CREAM)}}});
    // The cursor goes after the two-column prompt and the input's width, clamped to the 16-bit
    // coordinate range.
    const std::size_t col = rows[4].x + 2 + input.width();
    f.set_cursor(Pos{static_cast<std::uint16_t>(std::min<std::size_t>(col, 0xFFFF)), rows[4].y});
    typing.reset();
}

}  // namespace kavo_tui
