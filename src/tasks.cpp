#include "src/tasks.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_channel/feishu_client.hpp"
#include "kavo_core/bell.hpp"
#include "kavo_core/log.hpp"

namespace kavo {

namespace asio = boost::asio;
using kavo_channel::feishu::FeishuClient;

namespace {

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

struct OwnerTexts::Impl {
    struct Text {
        std::string text;
        std::function<void()> about_to_send;
    };
    asio::any_io_executor ex;
    std::vector<std::string> open_ids;
    std::shared_ptr<FeishuClient> client;
    std::mutex mu;
    std::deque<Text> queue;      // under mu
    std::size_t senders = 0;     // under mu
    std::size_t sending = 0;     // texts taken by a sender and not yet sent to every owner; under mu
    std::shared_ptr<kavo_core::Bell> idle;  // rung when the last sender ends with the queue empty

    // One of at most kPushesAtOnce senders: takes the texts in the order they came until none is left.
    static asio::awaitable<void> sender(std::shared_ptr<Impl> self) {
        for (;;) {
            Text t;
            {
                std::lock_guard lk(self->mu);
                if (self->queue.empty()) {
                    if (--self->senders == 0) self->idle->ring();
                    co_return;
                }
                t = std::move(self->queue.front());
                self->queue.pop_front();
                ++self->sending;
            }
            // Counted until every owner had it, whatever ends the turn.
            struct Sent {
                Impl& i;
                ~Sent() {
                    std::lock_guard lk(i.mu);
                    --i.sending;
                }
            } sent_all{*self};
            try {
                if (t.about_to_send) t.about_to_send();
            } catch (const std::exception& e) {
                kavo_core::log::warn(kTarget, "主动消息发送失败", {{"error", e.what()}});
                continue;
            }
            for (const auto& id : self->open_ids) {
                try {
                    auto sent = co_await self->client->send_text(id, t.text);
                    // A reminder that never arrived must leave a trace; the next owner still gets it.
                    if (!sent) kavo_core::log::warn(kTarget, "主动消息发送失败", {{"open_id", id}, {"error", sent.error().chain()}});
                } catch (const std::exception& e) {
                    kavo_core::log::warn(kTarget, "主动消息发送失败", {{"open_id", id}, {"error", e.what()}});
                }
            }
        }
    }
};

OwnerTexts::OwnerTexts(asio::any_io_executor ex, std::vector<std::string> open_ids, std::shared_ptr<FeishuClient> client)
    : impl_(std::make_shared<Impl>()) {
    impl_->idle = std::make_shared<kavo_core::Bell>(ex);
    impl_->ex = std::move(ex);
    impl_->open_ids = std::move(open_ids);
    impl_->client = std::move(client);
}

void OwnerTexts::send(std::string text, std::function<void()> about_to_send) const {
    kavo_core::log::info(kTarget, "主动消息(终端通道)", {{"msg", text}});
    {
        std::lock_guard lk(impl_->mu);
        impl_->queue.push_back({std::move(text), std::move(about_to_send)});
        if (impl_->senders >= kPushesAtOnce) return;
        ++impl_->senders;
    }
    asio::co_spawn(impl_->ex, Impl::sender(impl_), asio::detached);
}

std::size_t OwnerTexts::unsent() const {
    std::lock_guard lk(impl_->mu);
    return impl_->queue.size() + impl_->sending;
}

asio::awaitable<std::size_t> OwnerTexts::drain(std::chrono::milliseconds bound) const {
    using namespace asio::experimental::awaitable_operators;
    // A bound past any clock's range would overflow the timer's expiry.
    asio::steady_timer limit(co_await asio::this_coro::executor,
                             std::clamp<std::chrono::milliseconds>(bound, {}, std::chrono::hours(24 * 366)));
    if (const auto n = unsent()) kavo_core::log::info(kTarget, "停止前发出排队的主动消息", {{"n", n}});
    while (unsent() > 0) {
        // The bell may hold a ring from an earlier idle moment: the count is read again.
        auto r = co_await (impl_->idle->wait() || limit.async_wait(asio::use_awaitable));
        if (r.index() == 1) break;
    }
    const std::size_t left = unsent();
    if (left) kavo_core::log::warn(kTarget, "停止时主动消息未能全部发出", {{"n", left}});
    co_return left;
}

Notify make_notify_owners(asio::any_io_executor ex, std::vector<std::string> open_ids,
                          std::shared_ptr<FeishuClient> client) {
    OwnerTexts texts(std::move(ex), std::move(open_ids), std::move(client));
    return [texts](std::string text) { texts.send(std::move(text)); };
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
