#include "src/tasks.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_channel/feishu_client.hpp"
#include "kavo_core/budget.hpp"
#include "kavo_core/log.hpp"

namespace kavo {

namespace asio = boost::asio;
using kavo_channel::feishu::FeishuClient;

namespace {

asio::awaitable<void> send_texts(std::shared_ptr<kavo_core::Budget> at_once, std::vector<std::string> open_ids,
                                 std::shared_ptr<FeishuClient> client, std::string text) {
    const auto turn = co_await at_once->take(1);
    for (const auto& id : open_ids) {
        try {
            auto sent = co_await client->send_text(id, text);
            // A reminder that never arrived must leave a trace; the next owner still gets it.
            if (!sent) kavo_core::log::warn(kTarget, "主动消息发送失败", {{"open_id", id}, {"error", sent.error().chain()}});
        } catch (const std::exception& e) {
            kavo_core::log::warn(kTarget, "主动消息发送失败", {{"open_id", id}, {"error", e.what()}});
        }
    }
}

// An approval card waits its turn behind no other text or card: its window (60 or 120 s) is
// shorter than a stalled send; its connection is the descriptor budget's like any call's.
asio::awaitable<void> send_cards(std::vector<std::string> open_ids, std::shared_ptr<FeishuClient> client,
                                 std::string id, std::string reason, std::string command) {
    for (const auto& owner : open_ids) {
        try {
            auto sent = co_await client->send_approval_card(owner, id, reason, command);
            if (!sent) kavo_core::log::warn(kTarget, "审批卡片发送失败", {{"error", sent.error().top()}});
        } catch (const std::exception& e) {
            kavo_core::log::warn(kTarget, "审批卡片发送失败", {{"error", e.what()}});
        }
    }
}

}  // namespace

Notify make_notify_owners(asio::any_io_executor ex, std::vector<std::string> open_ids,
                          std::shared_ptr<FeishuClient> client) {
    struct Shared {
        asio::any_io_executor ex;
        std::vector<std::string> open_ids;
        std::shared_ptr<FeishuClient> client;
        std::shared_ptr<kavo_core::Budget> at_once;
    };
    auto shared = std::make_shared<const Shared>(Shared{std::move(ex), std::move(open_ids), std::move(client),
                                                        std::make_shared<kavo_core::Budget>(kPushesAtOnce)});
    return [shared](std::string text) {
        kavo_core::log::info(kTarget, "主动消息(终端通道)", {{"msg", text}});
        asio::co_spawn(shared->ex, send_texts(shared->at_once, shared->open_ids, shared->client, std::move(text)),
                       asio::detached);
    };
}

kavo_exec::ApprovalCallback make_push_approval(asio::any_io_executor ex, std::vector<std::string> open_ids,
                                               std::shared_ptr<FeishuClient> client) {
    return [ex = std::move(ex), open_ids = std::move(open_ids), client = std::move(client)](kavo_exec::Approval a) {
        // The owner who approves by text reads the request here: what will run comes with it.
        if (a.command.empty())
            kavo_core::log::info(kTarget, "审批推送(终端通道)", {{"id", a.id}, {"kind", a.kind}, {"reason", a.reason}});
        else
            kavo_core::log::info(kTarget, "审批推送(终端通道)",
                                 {{"id", a.id}, {"kind", a.kind}, {"reason", a.reason}, {"command", a.command}});
        if (a.kind == "timeout") return;
        asio::co_spawn(ex,
                       send_cards(open_ids, client, std::move(a.id), std::move(a.reason), std::move(a.command)),
                       asio::detached);
    };
}

asio::awaitable<void> drain_bus(kavo_core::events::Receiver receiver) {
    while (auto e = co_await receiver.next()) {
        if (auto* m = std::get_if<kavo_core::events::Event::InMsg>(&e->v)) {
            kavo_core::log::info(kTarget, "事件总线收到 InMsg",
                                 {{"channel", m->channel}, {"actor", m->actor}, {"text", m->text}});
        } else if (kavo_core::log::enabled(kavo_core::log::Level::debug, kTarget)) {
            kavo_core::log::debug(kTarget, "事件(阶段1无订阅者)", {{"other", kavo_core::events::debug_string(*e)}});
        }
    }
}

}  // namespace kavo
