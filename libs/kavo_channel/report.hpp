#pragma once
// The reports the assistant gives from its own ledgers, never from the model: the daily
// report and the conduct report (both from the audit log, the memory cards, today's
// episodes and the care list), the material for the daily usage feedback (the newest
// failures and refusals of the audit log) and the filing of that feedback. Every input is
// read afresh on each call; the calls block their thread while they read.
#include <string>
#include <string_view>

namespace kavo_memory {
class Memory;
}
namespace kavo_soul::care {
class CareEngine;
}

namespace kavo_channel::autoloop {

// "📋 岚序日报 …": audit lines, cards, today's episodes (at most 1000) and the cares.
std::string build_report(kavo_memory::Memory& memory, kavo_soul::care::CareEngine& care, std::string_view audit_path);

// "📊 品行报告(周期汇总) …": audited runs split into successes (results beginning with "ok"),
// refused approvals and permission refusals, the state of the hash chain, cards and cares.
std::string conduct_report(kavo_memory::Memory& memory, kavo_soul::care::CareEngine& care,
                           std::string_view audit_path);

// The newest eight audit records whose result is neither empty nor a success, newest first,
// with today's episode count; the text the feedback task shows the model.
std::string feedback_material(kavo_memory::Memory& memory, std::string_view audit_path);

// Files `text` as "feedback/{today}.md" beside the audit log, replacing that day's earlier
// file. Failures leave no file and are not reported.
void write_feedback(std::string_view audit_path, std::string_view text);

}  // namespace kavo_channel::autoloop
