// One pass of the autonomous loop and its feedback task; the texts come from the reports.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kavo_channel/autoloop.hpp"
#include "kavo_channel/report.hpp"
#include "kavo_core/budget.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_memory/memory.hpp"
#include "kavo_soul/care.hpp"

namespace kavo_channel::autoloop {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kWeekSecs = 604800;

// The "ts" of today's newest episode; 0 when there is none or it is not a 64-bit integer.
std::int64_t newest_episode_ms(kavo_memory::Memory& memory) {
    const auto lines = memory.read_recent(1);
    if (lines.empty()) return 0;
    const auto v = kavo_core::json::parse(lines.back());
    if (!v) return 0;
    const auto* ts = kavo_core::json::member(*v, "ts");
    if (!ts) return 0;
    if (ts->is_number_unsigned()) {
        const auto n = ts->get<std::uint64_t>();
        return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(n);
    }
    if (ts->is_number_integer()) return ts->get<std::int64_t>();
    return 0;
}

}  // namespace

asio::awaitable<void> feedback_task(std::shared_ptr<kavo_core::traits::Brain> brain, std::string material,
                                    std::string audit_path) {
    auto answer = co_await brain->chat_econ(std::string(FEEDBACK_PROMPT) + material);
    if (!answer) {
        kavo_core::log::warn(kTarget, "使用反馈生成失败(跳过)", {{"error", answer.error().chain()}});
        co_return;
    }
    // Outside the loop's pass: its file's descriptor is the budget's.
    auto need = kavo_core::file_work("使用反馈文件");
    const auto writing = co_await kavo_core::descriptor_budget().take_for(1, std::move(need));
    if (!writing) {
        kavo_core::log::warn(kTarget, "使用反馈生成失败(跳过)", {{"error", writing.error().chain()}});
        co_return;
    }
    write_feedback(audit_path, *answer);
}

void tick(const std::shared_ptr<kavo_core::traits::Brain>& brain, const std::shared_ptr<kavo_memory::Memory>& memory,
          const std::shared_ptr<kavo_soul::care::CareEngine>& care, const std::string& audit_path, const Notify& notify,
          LoopState& state, const asio::any_io_executor& ex, const WallClock& clock) {
    // 1. Care reminders: the engine sends them itself.
    if (const std::size_t n = care->scan_tick(); n > 0) kavo_core::log::info(kTarget, "惦记提醒已发", {{"n", n}});

    // 2. The conduct report, seven days after the last one (a clock set back waits for that).
    const auto now_s = static_cast<std::int64_t>(kavo_memory::store::ms_at(clock()) / 1000);
    if (static_cast<__int128>(now_s) - state.last_week >= kWeekSecs) {
        notify(conduct_report(*memory, *care, audit_path));
        state.last_week = now_s;
        save_state(state, audit_path);
    }

    // 3. A new UTC day brings a new remark budget; saved with the next save.
    const std::string today = kavo_memory::store::chrono_lite_date(clock());
    if (state.date != today) {
        state.date = today;
        state.chat_used = 0;
    }

    // 4.-6. How long the owner has been quiet today, and whether there is anything to talk about.
    const std::int64_t last_ts = newest_episode_ms(*memory);
    const std::uint64_t now = kavo_memory::store::ms_at(clock());
    const bool material = !memory->list_cards().empty() || care->list_text() != kavo_soul::care::kEmptyListText;

    // 7. The daily report with its feedback, or else 8. one remark within the budget.
    if (state.reported != today) {
        notify(build_report(*memory, *care, audit_path));
        state.reported = today;
        save_state(state, audit_path);
        asio::co_spawn(ex, feedback_task(brain, feedback_material(*memory, audit_path), audit_path), asio::detached);
    } else if (state.chat_used <= 2 && (static_cast<double>(now) - static_cast<double>(last_ts)) / 3600000.0 >= 4.0 &&
               material) {
        state.chat_used += 1;
        save_state(state, audit_path);
        asio::co_spawn(ex, chitchat_task(brain, notify, chat_material(*memory, *care)), asio::detached);
    }
}

}  // namespace kavo_channel::autoloop
