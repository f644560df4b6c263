#pragma once
// The two owner gates in front of the answer pipeline: short owner commands answered
// without the model. Each gives a reply, or nothing when the text is not for it (the text
// then goes on unchanged: care_gate, then exec_gate, then mem_answer).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavo_core/asio_fwd.hpp"

namespace kavo_soul::care {
class CareEngine;
}
namespace kavo_exec {
class Exec;
}

namespace kavo_channel::memory_flow {

// The owner's answers about cares: 对/对。/确认/是的 confirm the newest unconfirmed care,
// 不对/不对。/取消 cancel it, 惦记清单/你惦记着什么 list every care. The whole trimmed text
// must be one of these words.
std::optional<std::string> care_gate(kavo_soul::care::CareEngine& care, std::string_view text);

// Approvals (批准/拒绝 with an optional request id), direct execution (执行 name [args])
// and the command list (指令清单/能干什么), on the trimmed text of at least 6 bytes. A
// direct execution may wait for the owner's approval; like mem_answer it runs on a strand.
kavo_core::Awaitable<std::optional<std::string>> exec_gate(std::shared_ptr<kavo_exec::Exec> exec, std::string text);

// One "{name} [{level}] {description}" line per registered command, joined by line feeds,
// under the count: the reply to 指令清单.
std::string command_list_reply(const kavo_exec::Exec& exec);

}  // namespace kavo_channel::memory_flow
