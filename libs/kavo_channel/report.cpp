#include "kavo_channel/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "kavo_core/fs.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/text.hpp"
#include "kavo_exec/audit.hpp"
#include "kavo_memory/clock.hpp"
#include "kavo_memory/memory.hpp"
#include "kavo_soul/care.hpp"

namespace kavo_channel::autoloop {

namespace utf8 = kavo_core::text;
namespace json = kavo_core::json;

namespace {

constexpr std::string_view kFooter = "(数据全出自程序台账, 无一编造)";
// Today's episodes are counted up to this many.
constexpr std::size_t kEpisodeWindow = 1000;
// The newest friction records the feedback material shows.
constexpr std::size_t kFrictionShown = 8;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Calls `take` with every line of the file (cut at "\n", a "\r" before it dropped, a last
// piece without "\n" included). The file is streamed, and only one line is held at a time:
// a line can be as long as the output of the command it records, which is not bounded.
// With `keep_text` false the lines are only counted and `take` gets them empty. False when
// the file cannot be opened or read, or is not a regular file (a pipe would hold the report):
// the caller then reports as for an empty log.
bool for_each_line(std::string_view path, bool keep_text, const std::function<void(std::string_view)>& take) {
    auto opened = kavo_core::fs::open_regular(std::string(path), O_RDONLY);
    if (!opened) return false;
    Fd f{*opened};
    std::vector<char> buf(1 << 18);
    std::string line;
    bool started = false;  // bytes seen since the last line feed
    auto keep = [&](std::string_view piece) {
        if (piece.empty()) return;
        started = true;
        if (keep_text) line += piece;
    };
    auto deliver = [&](bool ended) {
        std::string_view l = line;
        if (ended && l.ends_with('\r')) l.remove_suffix(1);
        take(l);
        line.clear();
        started = false;
    };
    for (;;) {
        const ssize_t got = ::read(f.fd, buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        std::string_view data(buf.data(), static_cast<std::size_t>(got));
        for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
            keep(data.substr(0, nl));
            deliver(true);
        }
        keep(data);
    }
    if (started) deliver(false);
    return true;
}

// The audit records (lines that parse as JSON) with their `result` when that is a string.
// A line that is not UTF-8 is read with replacement characters, so one damaged byte does
// not hide the records around it.
struct Record {
    std::optional<std::string> cmd;
    std::optional<std::string> result;
};

// False when the log cannot be opened or read; the caller then reports as for an empty log
// and drops what it gathered.
bool for_each_record(std::string_view path, const std::function<void(Record)>& take) {
    return for_each_line(path, true, [&](std::string_view line) {
        std::optional<json::Json> v =
            utf8::is_valid_utf8(line) ? json::parse(line) : json::parse(utf8::lossy_utf8(line));
        if (!v) return;
        take({json::string_member(*v, "cmd"), json::string_member(*v, "result")});
    });
}

std::size_t today_episodes(kavo_memory::Memory& memory) { return memory.read_recent(kEpisodeWindow).size(); }

}  // namespace

std::string build_report(kavo_memory::Memory& memory, kavo_soul::care::CareEngine& care, std::string_view audit_path) {
    const std::size_t cards = memory.list_cards().size();
    std::uint64_t lines = 0;
    if (!for_each_line(audit_path, false, [&](std::string_view) { ++lines; })) lines = 0;
    const std::string today = kavo_memory::store::chrono_lite_today();
    const std::size_t episodes = today_episodes(memory);
    return utf8::valid_utf8("📋 岚序日报 " + today + "\n- 所干的活: 审计 " + std::to_string(lines) +
                 " 条(执行/审批全记录)\n- 记忆变化: 卡片 " + std::to_string(cards) + " 张, 当日流水 " +
                 std::to_string(episodes) + " 条\n- 心里惦记:\n" + care.list_text() + "\n" + std::string(kFooter));
}

std::string conduct_report(kavo_memory::Memory& memory, kavo_soul::care::CareEngine& care,
                           std::string_view audit_path) {
    std::uint64_t total = 0, successes = 0, approval_refusals = 0, permission_refusals = 0;
    const bool read = for_each_record(audit_path, [&](const Record& r) {
        ++total;
        if (!r.result) return;
        const std::string& res = *r.result;
        if (res == "approval_denied") ++approval_refusals;
        else if (res.starts_with("deny") || res.starts_with("unregistered") || res.starts_with("invalid"))
            ++permission_refusals;
        else if (res.starts_with("ok")) ++successes;
    });
    if (!read) total = successes = approval_refusals = permission_refusals = 0;
    const std::string chain = kavo_exec::audit::Audit::verify(audit_path) ? "完好" : "⚠断链";
    const std::size_t cards = memory.list_cards().size();
    const std::string refused = std::to_string(permission_refusals);
    return utf8::valid_utf8("📊 品行报告(周期汇总)\n- 执行: 共 " + std::to_string(total) + " 次, 成功 " +
                 std::to_string(successes) + " / 审批未过 " + std::to_string(approval_refusals) + " / 权限拒绝 " +
                 refused + "\n- 铁律①(不越权): 拒绝 " + refused + " 次越权尝试, 全部留审计\n- 铁律⑤(不谎报): 审计哈希链" +
                 chain + "\n- 记忆: 卡片 " + std::to_string(cards) + " 张; 惦记:\n" + care.list_text() + "\n" +
                 std::string(kFooter));
}

std::string feedback_material(kavo_memory::Memory& memory, std::string_view audit_path) {
    std::deque<Record> newest;  // oldest first, at most kFrictionShown
    const bool read = for_each_record(audit_path, [&](Record r) {
        if (!r.result || r.result->empty() || r.result->starts_with("ok")) return;
        newest.push_back(std::move(r));
        if (newest.size() > kFrictionShown) newest.pop_front();
    });
    if (!read) newest.clear();
    const std::size_t episodes = today_episodes(memory);
    if (newest.empty()) return "今日无失败/被拒记录, 流水 " + std::to_string(episodes) + " 条。";
    std::string lines;
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
        if (!lines.empty()) lines += "\n";
        lines += "- " + it->cmd.value_or("?") + " 结果 " + *it->result;
    }
    return utf8::valid_utf8("流水 " + std::to_string(episodes) + " 条, 摩擦记录:\n" + lines);
}

void write_feedback(std::string_view audit_path, std::string_view text) {
    std::filesystem::path folder = std::filesystem::path(audit_path).parent_path();
    if (folder.empty()) folder = ".";
    folder /= "feedback";
    (void)kavo_core::fs::create_dirs(folder);
    (void)kavo_core::fs::write_replace(folder / (kavo_memory::store::chrono_lite_today() + ".md"), text);
}

}  // namespace kavo_channel::autoloop
