#pragma once
// The in-process event bus: many producers, one consumer, unbounded FIFO.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/error.hpp"

namespace kavo_core {
class Bell;
}

namespace kavo_core::events {

struct Event {
    struct InMsg { std::string channel, actor, text; };
    struct CardInject { std::vector<std::string> cards; };
    struct Decision { std::string plan, route; };
    struct ExecRequest { std::string cmd, params, level; };
    struct Approval { std::string request_id; std::vector<std::string> channels; std::uint64_t deadline_s = 0; };
    struct ApprovalResult { std::string request_id, who, channel; bool approved = false; };
    struct EpisodeAppended { std::string evt_ref; };
    struct DistillRequest { std::string segment_ref; };
    struct CareDue { std::string care_id; };
    struct Alert { std::string level, msg; };
    struct DailyReport { std::string payload; };

    using Variant = std::variant<InMsg, CardInject, Decision, ExecRequest, Approval, ApprovalResult,
                                 EpisodeAppended, DistillRequest, CareDue, Alert, DailyReport>;
    Variant v;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    Event(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: events are built from their variants

    bool is_in_msg() const { return std::holds_alternative<InMsg>(v); }
};

// "ApprovalResult { request_id: \"A\", who: \"u\", channel: \"feishu_card\", approved: true }"
std::string debug_string(const Event& e);

class Receiver;

// A producer handle. Copies are further producers on the same queue; the queue ends for
// the receiver once every handle is released and the queue is drained.
class EventBus {
public:
    // A new, empty queue: (producer handle, the one receiver).
    static std::pair<EventBus, Receiver> create();

    EventBus(const EventBus& o);
    EventBus(EventBus&& o) noexcept;
    EventBus& operator=(const EventBus& o);
    EventBus& operator=(EventBus&& o) noexcept;
    ~EventBus();

    // Queues the event and wakes the receiver; never waits. Fails only when the receiver
    // is gone ("channel closed"); the event is then dropped.
    Result<void> emit(Event e) const;

    struct State;

private:
    explicit EventBus(std::shared_ptr<State> s);
    void release();
    std::shared_ptr<State> s_;
};

class Receiver {
public:
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();

    // The next event, waiting while the queue is empty; nullopt once the queue has ended.
    // The first call binds the receiver to the calling coroutine's executor: the receiver
    // must end before that executor's context does.
    kavo_core::Awaitable<std::optional<Event>> next();
    // The next event if one is queued now.
    std::optional<Event> try_next();
    // True when every producer is gone and nothing is queued.
    bool ended() const;

private:
    friend class EventBus;
    explicit Receiver(std::shared_ptr<EventBus::State> s);
    // Closes the queue to producers and stops them ringing the bell.
    void leave();
    std::shared_ptr<EventBus::State> s_;
    std::unique_ptr<Bell> bell_;  // made by the first next()
};

}  // namespace kavo_core::events
