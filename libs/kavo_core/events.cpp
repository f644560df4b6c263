/*
 * Implements a many-producer, one-consumer event queue whose handles share one mutex-guarded
 * State. Each EventBus copy counts as a producer, and emit appends an event and rings the
 * receiver's bell. Receiver pops events in FIFO order until the queue is empty and the producer
 * count is zero. Destroying the Receiver closes the queue to emit, and debug_string renders any
 * Event as one line of struct-like text.
 */
#include "kavo_core/events.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "kavo_core/bell.hpp"
#include "kavo_core/text.hpp"

namespace kavo_core::events {

namespace asio = boost::asio;

namespace {

// Builds the debug form piece by piece: name opens it, each field call adds one key and value, and
// done closes it, so fields appear in the order they are called.
struct DebugWriter {
    std::string out;
    bool first = true;

    void name(const char* n) {
        out += n;
        out += " { ";
    }
    void sep(const char* key) {
        if (!first) out += ", ";
        first = false;
        out += key;
        out += ": ";
    }
    void field(const char* key, const std::string& v) {
        sep(key);
        out += text::debug_quote(v);
    }
    void field(const char* key, const std::vector<std::string>& v) {
        sep(key);
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            out += text::debug_quote(v[i]);
        }
        out += ']';
    }
    void field(const char* key, std::uint64_t v) {
        sep(key);
        out += std::to_string(v);
    }
    void field(const char* key, bool v) {
        sep(key);
        out += v ? "true" : "false";
    }
    std::string done() { return out + " }"; }
};

}  // namespace

std::string debug_string(const Event& e) {
    DebugWriter w;
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Event::InMsg>) {
                w.name("InMsg"); w.field("channel", x.channel); w.field("actor", x.actor); w.field("text", x.text);
            } else if constexpr (std::is_same_v<T, Event::CardInject>) {
                w.name("CardInject"); w.field("cards", x.cards);
            } else if constexpr (std::is_same_v<T, Event::Decision>) {
                w.name("Decision"); w.field("plan", x.plan); w.field("route", x.route);
            } else if constexpr (std::is_same_v<T, Event::ExecRequest>) {
                w.name("ExecRequest"); w.field("cmd", x.cmd); w.field("params", x.params); w.field("level", x.level);
            } else if constexpr (std::is_same_v<T, Event::Approval>) {
                w.name("Approval"); w.field("request_id", x.request_id); w.field("channels", x.channels);
                w.field("deadline_s", x.deadline_s);
            } else if constexpr (std::is_same_v<T, Event::ApprovalResult>) {
                w.name("ApprovalResult"); w.field("request_id", x.request_id); w.field("who", x.who);
                w.field("channel", x.channel); w.field("approved", x.approved);
            } else if constexpr (std::is_same_v<T, Event::EpisodeAppended>) {
                w.name("EpisodeAppended"); w.field("evt_ref", x.evt_ref);
            } else if constexpr (std::is_same_v<T, Event::DistillRequest>) {
                w.name("DistillRequest"); w.field("segment_ref", x.segment_ref);
            } else if constexpr (std::is_same_v<T, Event::CareDue>) {
                w.name("CareDue"); w.field("care_id", x.care_id);
            } else if constexpr (std::is_same_v<T, Event::Alert>) {
                w.name("Alert"); w.field("level", x.level); w.field("msg", x.msg);
            } else {
                w.name("DailyReport"); w.field("payload", x.payload);
            }
        },
        e.v);
    return w.done();
}

// Shared by the one Receiver and every EventBus copy through shared_ptr; mu guards all its fields,
// including bell.
struct EventBus::State {
    std::mutex mu;
    std::deque<Event> queue;
    // Counts live EventBus handles: create starts it at 1, each copy adds one and each release
    // takes one away. Zero producers with an empty queue is the end that next and ended report.
    std::size_t producers = 0;
    // Cleared only by Receiver::leave; after that emit refuses every event.
    bool receiver_alive = true;
    // The receiver's bell from its first next() on, rung after every change it may be
    // waiting for. The receiver owns it: a producer may drop the last share of this state on
    // any thread at any time, even after the receiver's context is gone, and the bell
    // belongs to that context. It is rung with mu held and the receiver unhooks it under mu
    // before it goes, so no ring is still under way when it is destroyed; a ring only posts
    // the waiter's wake-up, so the receiver never runs inside it, with mu held.
    Bell* bell = nullptr;

    void ring() {
        if (bell) bell->ring();
    }
};

std::pair<EventBus, Receiver> EventBus::create() {
    auto s = std::make_shared<State>();
    s->producers = 1;
    return {EventBus(s), Receiver(s)};
}

EventBus::EventBus(std::shared_ptr<State> s) : s_(std::move(s)) {}

EventBus::EventBus(const EventBus& o) : s_(o.s_) {
    if (s_) {
        std::lock_guard lk(s_->mu);
        ++s_->producers;
    }
}

// Takes the state without counting a producer: the moved-from handle is left with a null s_, so
// its release does nothing and the count stays balanced.
EventBus::EventBus(EventBus&& o) noexcept : s_(std::move(o.s_)) {}

EventBus& EventBus::operator=(const EventBus& o) {
    if (this != &o) {
        // Copying first counts the new producer, then the move assignment releases the old state,
        // so assigning from a handle on the same state never lets the count touch zero.
        EventBus copy(o);
        *this = std::move(copy);
    }
    return *this;
}

EventBus& EventBus::operator=(EventBus&& o) noexcept {
    if (this != &o) {
        release();
        s_ = std::move(o.s_);
    }
    return *this;
}

EventBus::~EventBus() { release(); }

void EventBus::release() {
    if (!s_) return;
    {
        std::lock_guard lk(s_->mu);
        // The last release rings so that a receiver waiting in next wakes, sees zero producers and
        // returns nullopt once the queue is empty.
        if (--s_->producers == 0) s_->ring();
    }
    // Reset after the lock is dropped: if this was the last share of State, the mutex must not be
    // destroyed while it is held.
    s_.reset();
}

Result<void> EventBus::emit(Event e) const {
    if (!s_) return fail("channel closed");
    std::lock_guard lk(s_->mu);
    if (!s_->receiver_alive) return fail("channel closed");
    s_->queue.push_back(std::move(e));
    s_->ring();
    return {};
}

Receiver::Receiver(std::shared_ptr<EventBus::State> s) : s_(std::move(s)) {}
Receiver::Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), bell_(std::move(o.bell_)) {}
Receiver& Receiver::operator=(Receiver&& o) noexcept {
    if (this != &o) {
        leave();
        s_ = std::move(o.s_);
        bell_ = std::move(o.bell_);
    }
    return *this;
}

Receiver::~Receiver() { leave(); }

void Receiver::leave() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
    // Unhooked under mu before bell_ is destroyed with this Receiver, so no producer's ring can
    // reach a freed bell.
    s_->bell = nullptr;
}

std::optional<Event> Receiver::try_next() {
    if (!s_) return std::nullopt;
    std::lock_guard lk(s_->mu);
    if (s_->queue.empty()) return std::nullopt;
    Event e = std::move(s_->queue.front());
    s_->queue.pop_front();
    return e;
}

bool Receiver::ended() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->queue.empty() && s_->producers == 0;
}

asio::awaitable<std::optional<Event>> Receiver::next() {
    if (!s_) co_return std::nullopt;
    // The bell is made on the executor of the first coroutine that awaits, then published under
    // mu; until then producers' rings do nothing.
    if (!bell_) {
        auto ex = co_await asio::this_coro::executor;
        bell_ = std::make_unique<Bell>(ex);
        std::lock_guard lk(s_->mu);
        s_->bell = bell_.get();
    }
    for (;;) {
        {
            std::lock_guard lk(s_->mu);
            if (!s_->queue.empty()) {
                Event e = std::move(s_->queue.front());
                s_->queue.pop_front();
                co_return e;
            }
            // Checked only after the queue is found empty, so events queued before the last
            // release are still delivered.
            if (s_->producers == 0) co_return std::nullopt;
        }
        // Every wake-up leads back to the checks above, so a ring that brought nothing new only
        // waits again.
        co_await bell_->wait();
    }
}

}  // namespace kavo_core::events
