#pragma once
// The daemon's owner callbacks and long-lived background tasks: `notify_owners` (a text to
// every allow-listed owner), `push_approval` (the approval card), `run_autoloop` (the
// autonomous loop every 600 s) and `drain_bus` (the one consumer of the event bus).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavo_channel/autoloop.hpp"
#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/events.hpp"
#include "kavo_exec/exec.hpp"

namespace kavo_channel::feishu {
class FeishuClient;
}
namespace kavo_memory {
class Memory;
}
namespace kavo_soul::care {
class CareEngine;
}

namespace kavo {

// The log target of the daemon's own lines.
inline constexpr const char* kTarget = "kavo";

using Notify = kavo_channel::autoloop::Notify;

// How many texts of one callback are being sent at once; the others wait their turn in the
// order they came. A scan that finds a hundred reminders due takes no more of the descriptor
// budget than this, and leaves the rest to the owner's requests.
inline constexpr std::uint64_t kPushesAtOnce = 4;

// The owners' texts: each is logged, queued, and sent to each owner in list order, by at most
// kPushesAtOnce detached senders on the executor, in the order the texts came. Shares one queue
// when copied; callable from any thread.
class OwnerTexts {
public:
    OwnerTexts(boost::asio::any_io_executor ex, std::vector<std::string> open_ids,
               std::shared_ptr<kavo_channel::feishu::FeishuClient> client);

    // Logs INFO "主动消息(终端通道)" with `msg` and queues the text; returns at once.
    // `about_to_send`, when given, runs right before the text's first send starts, and never
    // when the text is dropped unsent. A failed send is logged at WARN "主动消息发送失败"
    // (`open_id`, `error`) and the next owner still gets the text.
    void send(std::string text, std::function<void()> about_to_send = {}) const;
    // Texts queued or being sent.
    std::size_t unsent() const;
    // For the stop: with texts unsent, logs INFO "停止前发出排队的主动消息" (`n`) and waits
    // until every one has been sent, `bound` at most; gives how many were left (logged at
    // WARN "停止时主动消息未能全部发出" with `n`). Those that had not started are dropped with
    // the runtime, their `about_to_send` never run.
    kavo_core::Awaitable<std::size_t> drain(std::chrono::milliseconds bound) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// How long the stop waits for the owners' texts still queued: as long as one send may take.
inline constexpr std::chrono::seconds kTextsAtStop{300};

// A Notify over a queue of its own (OwnerTexts::send).
Notify make_notify_owners(boost::asio::any_io_executor ex, std::vector<std::string> open_ids,
                          std::shared_ptr<kavo_channel::feishu::FeishuClient> client);

// Logs INFO "审批推送(终端通道)" (`id`, `kind`, `reason`, and `command` when the notice names
// what will run); unless the kind is "timeout", sends the approval card, its body the reason
// followed by that command, to each owner in list order in a detached task on `ex`, at once
// (behind no other text or card), a failed send logged at WARN "审批卡片发送失败" with the
// error's message.
kavo_exec::ApprovalCallback make_push_approval(boost::asio::any_io_executor ex, std::vector<std::string> open_ids,
                                               std::shared_ptr<kavo_channel::feishu::FeishuClient> client);

// The loop: `tick` at once, then again `period` after the end of each pass. Never ends.
kavo_core::Awaitable<void> run_autoloop(std::shared_ptr<kavo_core::traits::Brain> brain,
                                        std::shared_ptr<kavo_memory::Memory> memory,
                                        std::shared_ptr<kavo_soul::care::CareEngine> care, Notify notify,
                                        kavo_channel::autoloop::LoopState state,
                                        std::chrono::milliseconds period = std::chrono::seconds(600),
                                        kavo_channel::autoloop::WallClock clock = kavo_channel::autoloop::system_now);

// Logs every event it takes (InMsg at INFO "事件总线收到 InMsg", the others at DEBUG
// "事件(阶段1无订阅者)" with their debug form) until every bus handle is released and the
// queue is empty.
kavo_core::Awaitable<void> drain_bus(kavo_core::events::Receiver receiver);

}  // namespace kavo
