#pragma once
// The Feishu message task: every owner message that the event routing accepts is answered by
// a task of its own (the owner gates, else the answer pipeline), and a model failure gives a
// fallback reply that echoes the message; a breaker failure (熔断) also raises the alert on
// the bus and sends it to every owner of the allow list.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_channel/ws.hpp"
#include "kavo_core/asio_fwd.hpp"

namespace kavo_channel::ws {

// Answers one message of `open_id`. Holds its own copy of the links (allow list, shares and
// bus handle) until its last send; started detached and never awaited by the connection.
kavo_core::Awaitable<void> message_task(std::string open_id, std::string text, Links links);

// Sends the alert text to each open_id in turn, every failure dropped.
kavo_core::Awaitable<void> alert_fanout(std::vector<std::string> allow, std::shared_ptr<FeishuClient> client,
                                        std::string alert);

// "⚠ {top message}(小松鼠已断粮, 先回显: {text})"
std::string fallback_reply(const kavo_core::Error& e, std::string_view text);
// "🚨欠费报警: {top message}"
std::string alert_text(const kavo_core::Error& e);

}  // namespace kavo_channel::ws
