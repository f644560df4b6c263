/*
 * Answers one owner message per task: the care gate first, then the exec gate, and only when
 * neither replies, the memory answer pipeline with the model. A pipeline error is logged as a
 * warning and answered with a fallback that echoes the text. When the error's top message contains
 * 熔断, a critical Alert is also emitted on the bus and a detached fan-out sends the alert to each
 * allow-list entry. message_task wraps all of this: any exception that escapes becomes an ERROR
 * log line and a best-effort notice to the sender.
 */
#include "kavo_channel/msg_task.hpp"

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kavo_channel/gates.hpp"
#include "kavo_channel/memory_flow.hpp"
#include "kavo_channel/ws_internal.hpp"
#include "kavo_core/log.hpp"

namespace kavo_channel::ws {

namespace asio = boost::asio;
using detail::kTarget;
using kavo_core::events::Event;

std::string fallback_reply(const kavo_core::Error& e, std::string_view text) {
    return "⚠ " + e.top() + "(小松鼠已断粮, 先回显: " + std::string(text) + ")";
}

std::string alert_text(const kavo_core::Error& e) { return "🚨欠费报警: " + e.top(); }

asio::awaitable<void> alert_fanout(std::vector<std::string> allow, std::shared_ptr<FeishuClient> client,
                                   std::string alert) {
    for (auto& open_id : allow) (void)co_await client->send_text(std::move(open_id), alert);
}

namespace {

asio::awaitable<void> answer(const std::string& open_id, const std::string& text, const Links& links) {
    // A gate's reply that cannot be sent leaves no trace: nothing is logged.
    if (auto reply = memory_flow::care_gate(*links.care, text)) {
        (void)co_await links.client->send_text(open_id, std::move(*reply));
        co_return;
    }
    // Reached only when the care gate returns nothing, so a text that both gates would take is
    // answered by the care gate.
    if (auto reply = co_await memory_flow::exec_gate(links.exec, text)) {
        (void)co_await links.client->send_text(open_id, std::move(*reply));
        co_return;
    }

    auto answered =
        co_await memory_flow::mem_answer(open_id, text, links.brain, links.memory, links.care, links.exec, links.skills);
    std::string reply;
    if (answered) {
        reply = std::move(*answered);
    } else {
        const kavo_core::Error& e = answered.error();
        kavo_core::log::warn(kTarget, "大脑不可用", {{"error", e.chain()}});
        // The test looks for the substring in the top message alone: "manager 档熔断" raises the
        // alert, while "模型超时" gives only the fallback.
        if (e.top().find("熔断") != std::string::npos) {
            std::string alert = alert_text(e);
            (void)links.bus.emit(Event::Alert{"critical", alert});
            // The fan-out runs beside the fallback reply instead of before it, so alert sends
            // neither delay nor depend on that reply. It takes its own copies of the allow list,
            // the client pointer and the text.
            auto tasks = detail::base_executor(co_await asio::this_coro::executor);
            asio::co_spawn(tasks, alert_fanout(links.cfg.allow_user_open_ids, links.client, std::move(alert)),
                           asio::detached);
        }
        reply = fallback_reply(e, text);
    }
    auto sent = co_await links.client->send_text(open_id, std::move(reply));
    if (!sent) kavo_core::log::warn(kTarget, "飞书回复发送失败", {{"error", sent.error().chain()}});
}

}  // namespace

asio::awaitable<void> message_task(std::string open_id, std::string text, Links links) {
    std::optional<std::string> fault;
    try {
        co_await answer(open_id, text, links);
    } catch (const std::exception& e) {
        // A detached task's exception would vanish unseen. "std::bad_alloc" needs no memory.
        fault = e.what();
    }
    // The notice is sent after the handler has ended because co_await may not appear inside a
    // catch block, which is why the message is kept in fault.
    if (!fault) co_return;
    kavo_core::log::error(kTarget, "飞书消息任务异常", {{"error", *fault}});
    // The owner learns that the message went unanswered (memory ran out, say), as after a
    // model failure; a reply that cannot be sent either leaves only the line above.
    try {
        (void)co_await links.client->send_text(open_id, "⚠ 内部错误: " + *fault);
    } catch (const std::exception&) {
    }
}

}  // namespace kavo_channel::ws
