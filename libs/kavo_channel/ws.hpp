#pragma once
// The Feishu event long connection: the supervisor `run`, which keeps one connection alive
// for the life of the process and reconnects after a back-off; one connection's life
// `connect_once` (endpoint handshake, dial, ping frames, idle limit, frame loop); the
// data-frame step `handle_data_frame` with the joining of split payloads; and the routing
// of complete events `ack_and_process` (kavo_channel/ws_route.cpp).
//
// Everything of one connection runs on one strand, strictly in arrival order: a frame is
// acknowledged and routed before the next message is read. Slow work (model calls, replies)
// runs in detached tasks on the runtime's other threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavo_channel/feishu_cfg.hpp"
#include "kavo_channel/feishu_client.hpp"
#include "kavo_channel/frame.hpp"
#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/events.hpp"
#include "kavo_core/traits.hpp"

namespace kavo_memory {
class Memory;
namespace skills {
class SkillStore;
}
}  // namespace kavo_memory
namespace kavo_soul::care {
class CareEngine;
}
namespace kavo_exec {
class Exec;
}

namespace kavo_channel::ws {

using kavo_core::Result;

// The shared objects that `run` is given and that every frame step passes on.
struct Links {
    FeishuCfg cfg;
    std::shared_ptr<FeishuClient> client;
    kavo_core::events::EventBus bus;
    std::shared_ptr<kavo_core::traits::Brain> brain;
    std::shared_ptr<kavo_memory::Memory> memory;
    std::shared_ptr<kavo_exec::Exec> exec;
    std::shared_ptr<kavo_soul::care::CareEngine> care;
    std::shared_ptr<const kavo_memory::skills::SkillStore> skills;
};

// What tests replace. Production values are the defaults.
struct Seams {
    // How long one second of the protocol lasts: ping period, idle limit and back-off are
    // counted in these (tests shorten it; messages still say seconds).
    std::chrono::milliseconds second{1000};
    // The time a dial (TCP, TLS, WebSocket upgrade) may take.
    std::chrono::milliseconds dial_limit{std::chrono::seconds(15)};
    // Told of each back-off before the supervisor sleeps it.
    std::function<void(std::chrono::seconds)> on_backoff;
    // The time the answer to the platform's close frame may take to go out before the
    // connection is dropped without it.
    std::chrono::milliseconds close_limit{std::chrono::seconds(5)};
};

// The write half of a connection: one binary WebSocket message per call, waited for until
// written. Used only by the connection's own loop, so never by two callers at once.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual kavo_core::Awaitable<Result<void>> send(std::string bytes) = 0;
};

// The connection's partial split payloads, keyed by message id. Bounded: a part whose sum
// exceeds kMaxSum, a new message id beyond kMaxIds, a part that would take the stored bytes
// beyond kMaxBytes, or a new message id that would take the bytes of the ids kept beyond
// kMaxBytes is dropped (WARN) without being stored and without a new entry. (The ids come
// from the peer too: 64 of them as long as a whole message would otherwise hold a GiB.)
class SplitTable {
public:
    static constexpr std::uint64_t kMaxSum = 1024;
    static constexpr std::size_t kMaxIds = 64;
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

    // Files one part; the parts joined in slot order once every slot of the message holds
    // one (the entry is then removed), else nothing.
    std::optional<std::string> add(const std::string& message_id, std::uint64_t sum, std::uint64_t seq,
                                   std::string part);

    std::size_t ids() const { return entries_.size(); }
    std::size_t stored_bytes() const { return bytes_; }
    // The number of slots of a message id's entry, or nothing.
    std::optional<std::size_t> slots(const std::string& message_id) const;

private:
    std::map<std::string, std::vector<std::optional<std::string>>> entries_;
    std::size_t bytes_ = 0;
    std::size_t id_bytes_ = 0;  // the message ids of entries_
};

// The service number of a long-connection URL: the text after the first "service_id=" up to
// the next "&", as a signed 32-bit decimal; 0 when absent or unreadable.
std::int32_t service_id_of(std::string_view url);

// Seconds between ping frames for the platform's PingInterval: at least 20, at most one day.
// The idle limit is three times as long.
std::uint64_t ping_period_secs(std::int64_t ping_interval);

// The back-off after `current`: twice as long, at most 60 s.
std::chrono::seconds next_backoff(std::chrono::seconds current);

// The supervisor: connection after connection for ever, WARN "飞书长连接断开, 稍后重连" after
// each, then waits of 5, 10, 20, 40, 60, 60, … s counted over the life of the process. Run
// on a strand, it honours terminal cancellation at whatever it waits for (spawn_run does
// both and gives the handle): the connection is dropped and the shares and bus handle are
// released.
kavo_core::Awaitable<void> run(FeishuCfg cfg, std::shared_ptr<FeishuClient> client, kavo_core::events::EventBus bus,
                               std::shared_ptr<kavo_core::traits::Brain> brain,
                               std::shared_ptr<kavo_memory::Memory> memory, std::shared_ptr<kavo_exec::Exec> exec,
                               std::shared_ptr<kavo_soul::care::CareEngine> care,
                               std::shared_ptr<const kavo_memory::skills::SkillStore> skills, Seams seams = {});

// One connection from handshake to end; gives why it ended (it always ends with an error).
// Runs on the caller's strand, or on a strand of its own when the caller has none.
kavo_core::Awaitable<kavo_core::Error> connect_once(const Links& links, const Seams& seams = {});

// One data frame: only types "event" and "card" go on; split parts are joined through
// `table`; a complete frame goes to ack_and_process. An error only when the acknowledgement
// could not be sent.
kavo_core::Awaitable<Result<void>> handle_data_frame(Frame frame, SplitTable& table, FrameSink& sink,
                                                     const Links& links);

// Acknowledges the frame ({"code":200} in a copy of it) and routes its event: an owner's
// message to the bus and a message task, an approval-card click to the bus, Exec::confirm_id
// and a reply task. An error only when the acknowledgement could not be sent.
kavo_core::Awaitable<Result<void>> ack_and_process(Frame frame, FrameSink& sink, const Links& links);

// The acknowledgement of a frame: the same numbers, headers and optional fields, and the
// payload {"code":200}.
Frame ack_frame(const Frame& received);

// A running supervisor started by spawn_run.
class RunHandle {
public:
    RunHandle() = default;
    // Cancels the supervisor at its current wait and waits until it has ended and released
    // its connection, its shares and its bus handle. Tasks it started for earlier messages
    // run on. Does nothing more when it has ended already.
    kavo_core::Awaitable<void> stop();
    bool finished() const;

    struct State;
    explicit RunHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}

private:
    std::shared_ptr<State> s_;
};

// Starts `run` detached on a strand of the caller's executor and gives the handle that stops it.
kavo_core::Awaitable<RunHandle> spawn_run(FeishuCfg cfg, std::shared_ptr<FeishuClient> client,
                                          kavo_core::events::EventBus bus,
                                          std::shared_ptr<kavo_core::traits::Brain> brain,
                                          std::shared_ptr<kavo_memory::Memory> memory,
                                          std::shared_ptr<kavo_exec::Exec> exec,
                                          std::shared_ptr<kavo_soul::care::CareEngine> care,
                                          std::shared_ptr<const kavo_memory::skills::SkillStore> skills, Seams seams = {});

}  // namespace kavo_channel::ws
