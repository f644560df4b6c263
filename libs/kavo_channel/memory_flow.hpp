#pragma once
// The conversation pipeline: one owner message in, one reply out. Three built-in memory
// commands are answered here; every other text goes to the model once, with a prompt made
// of the identity text, the command and MCP tool menus, the skill library, today's recent
// conversation and the recalled memory cards. A command the model proposes runs once
// through the execution layer; the exchange is then recorded as an episode, every fifth
// recorded episode starts a distillation, and texts with time words go to care extraction.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kavo_channel/care_flow.hpp"
#include "kavo_channel/gates.hpp"
#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/error.hpp"
#include "kavo_core/traits.hpp"

namespace kavo_memory {
class Memory;
}
namespace kavo_memory::skills {
class SkillStore;
}

namespace kavo_channel::memory_flow {

// The identity text's template; "{BODY}" stands for the device name.
inline constexpr std::string_view IDENTITY_TEMPLATE =
    "【你的身份】你是岚序(KAVO岚序工坊), 运行在{BODY}上。你的长期记忆由本程序(外壳)管理: "
    "每次提问时程序会把相关记忆卡片注入给你, 那就是你的过往经验; 你自己(模型)确实无状态, "
    "但外壳+你=完整的岚序。回答时以岚序第一人称, 不要说'我只是AI没有记忆'。\n"
    "【你的手】你可以操作注册过的设备指令。需要查设备数据或执行操作时, 在回复**最后一行**单独输出提议标记: "
    "[[EXEC 指令名 {\"参数\":值}]](一次一条)。外壳会做权限校验后真执行并把结果写回给你——"
    "你自己绝不编造执行结果。可先查『指令清单』了解有哪些指令。\n"
    "【你的技能房】下面【技能目录】是你会做的活(名: 简介)。遇到需要某技能的活, 若下方已给出该技能【全文】就照做; "
    "若只有目录没全文, 先按简介尽力, 并可提示阿砚『需要我调出 xx 技能全文吗』。绝不凭空编造技能里没有的步骤。\n"
    "【说话守则】阿砚铁律: 只说有用的, 能短不长、省 token; 工作只谈工作、闲聊只闲聊, 绝不掺和; 不加表情堆砌和空话。";

// The device name when KAVO_BODY is unset or not UTF-8.
inline constexpr std::string_view kDefaultBody = "阿砚的盒子";
inline constexpr const char* kBodyVariable = "KAVO_BODY";

// The audit log the conduct report reads, relative to the working directory.
inline constexpr std::string_view kAuditPath = "data/audit.log";

// The identity text with the device name from KAVO_BODY (read anew on every call; set and
// empty means an empty name).
std::string identity();

// The first "[[EXEC name {...}]]" of a model answer: the name (up to the first blank or
// line feed after "[[EXEC ", trimmed) and the text from the first "{" after it through the
// answer's last "}" ("{}" when there is no such span). Nothing when there is no marker or
// no separator after the name.
std::optional<std::pair<std::string, std::string>> parse_exec_proposal(std::string_view answer);

// One owner message to one reply. The only error is the model's, unchanged; every other
// failure (a proposal that did not run, a lost episode, a failed extraction) becomes part
// of the reply or a log line. The call holds its own shares of the layers, and so does the
// distillation it may leave running on the same executor, and a care extraction that
// `care_limit` cut short. Run it on a strand (or a one-thread context): a proposed MCP tool
// call needs one.
kavo_core::Awaitable<kavo_core::Result<std::string>> mem_answer(
    std::string actor, std::string text, std::shared_ptr<kavo_core::traits::Brain> brain,
    std::shared_ptr<kavo_memory::Memory> memory, std::shared_ptr<kavo_soul::care::CareEngine> care,
    std::shared_ptr<kavo_exec::Exec> exec, std::shared_ptr<const kavo_memory::skills::SkillStore> skills,
    std::chrono::milliseconds care_limit = kCareExtractLimit);

}  // namespace kavo_channel::memory_flow
