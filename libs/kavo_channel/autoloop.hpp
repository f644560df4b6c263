#pragma once
// The autonomous loop: one pass (`tick`) every ten minutes fires the due care reminders,
// sends the weekly conduct report and the daily report, files a model-written usage feedback
// once a day and, within a budget of three a day, starts a short unprompted remark when the
// owner has been quiet for four hours. What the loop must remember across restarts is the
// `LoopState`, kept in "autoloop.json" beside the audit log.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/traits.hpp"

namespace kavo_memory {
class Memory;
}
namespace kavo_soul::care {
class CareEngine;
}

namespace kavo_channel::autoloop {

// The log target of the loop's lines.
inline constexpr const char* kTarget = "kavo_channel::autoloop";

struct LoopState {
    std::string date;             // the UTC day "YYYY-MM-DD" that chat_used belongs to
    std::uint32_t chat_used = 0;  // remarks started on that day
    std::string reported;         // the UTC day of the last daily report
    std::int64_t last_week = 0;   // Unix seconds of the last conduct report; 0: never

    friend bool operator==(const LoopState&, const LoopState&) = default;
};

inline constexpr std::string_view FEEDBACK_PROMPT =
    "你是岚序。根据今天执行中的摩擦记录, 给阿砚写一段使用反馈(≤80字, 如实说哪里不好用、缺什么工具、什么该改进; "
    "没有摩擦就写今天顺畅): ";
inline constexpr std::string_view CHAT_PROMPT =
    "你是岚序。根据以下素材对阿砚主动说一条简短的话(≤40字, 像人想起来就念叨一句, 不要列表不要客套): ";

// The owner-notification callback: one text to every allow-listed owner; returns at once.
using Notify = std::function<void(std::string)>;
// Where the loop reads the time; tests put a clock of their own here.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point system_now();

// "autoloop.json" beside the audit log ("." when the path has no directory part).
std::filesystem::path state_path(const std::string& audit_path);

// The state in "autoloop.json" beside the audit log; the default state when the file is
// missing, unreadable or not exactly a state (a key twice, a value of the wrong kind, a
// required key missing, text after the object). Logs nothing.
LoopState load_state(const std::string& audit_path);

// Replaces "autoloop.json" with the state (through a temporary file beside it; the folder is
// not created). A failure is ignored: the file keeps its last good content.
void save_state(const LoopState& state, const std::string& audit_path);

// The compact JSON the state file holds, keys in field order.
std::string state_json(const LoopState& state);

// The remark material: "阿砚说: {text}" for each of today's last four episodes that is JSON,
// joined by line feeds, then "\n惦记: " and the care list.
std::string chat_material(kavo_memory::Memory& memory, kavo_soul::care::CareEngine& care);

// One pass. Never fails; its model calls run as tasks of their own on `ex`.
void tick(const std::shared_ptr<kavo_core::traits::Brain>& brain, const std::shared_ptr<kavo_memory::Memory>& memory,
          const std::shared_ptr<kavo_soul::care::CareEngine>& care, const std::string& audit_path, const Notify& notify,
          LoopState& state, const boost::asio::any_io_executor& ex, const WallClock& clock = system_now);

// The background tasks `tick` starts (public for tests): the daily usage feedback, filed
// beside the audit log, and one unprompted remark handed to the owners.
kavo_core::Awaitable<void> feedback_task(std::shared_ptr<kavo_core::traits::Brain> brain, std::string material,
                                         std::string audit_path);
kavo_core::Awaitable<void> chitchat_task(std::shared_ptr<kavo_core::traits::Brain> brain, Notify notify,
                                         std::string material);

}  // namespace kavo_channel::autoloop
