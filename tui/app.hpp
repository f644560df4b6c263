#pragma once
// The client's loop: its state, the key handling and slash commands, the chat exchange and
// status refresh on threads of their own, the typing effect, and the program's entry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tui/keys.hpp"
#include "tui/result.hpp"
#include "tui/status.hpp"
#include "tui/term.hpp"
#include "tui/types.hpp"
#include "tui/ui.hpp"

namespace kavo_tui {

// A channel that carries one message from a background thread to the loop, which looks at
// it without waiting. A send after the receiver is gone is dropped.
template <class T>
class Receiver {
public:
    struct Slot {
        std::mutex m;
        std::optional<T> value;
    };
    explicit Receiver(std::shared_ptr<Slot> s) : slot_(std::move(s)) {}
    std::optional<T> try_recv() {
        std::lock_guard lock(slot_->m);
        std::optional<T> v = std::move(slot_->value);
        slot_->value.reset();
        return v;
    }

private:
    std::shared_ptr<Slot> slot_;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<typename Receiver<T>::Slot> s) : slot_(std::move(s)) {}
    void send(T v) const {
        std::lock_guard lock(slot_->m);
        slot_->value = std::move(v);
    }

private:
    std::shared_ptr<typename Receiver<T>::Slot> slot_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<typename Receiver<T>::Slot>();
    return {Sender<T>(s), Receiver<T>(s)};
}

using Clock = std::chrono::steady_clock;
using ChatFn = std::function<Result<std::string>(const std::string& api, const std::string& key, const std::string& text)>;

// The reply being revealed by the typing effect.
struct Typing {
    std::vector<char32_t> chars;
    std::size_t shown = 0;
};

struct State {
    std::string api, key, data;
    std::vector<Msg> messages;
    MeasuredText input;
    bool busy = false;
    unsigned spinner = 0;
    std::uint16_t scroll = 0;
    Status status;
    std::vector<Tool> tools;
    std::optional<Typing> typing;
    std::optional<std::string> tail;
    std::optional<Receiver<std::string>> chat;
    std::optional<Receiver<Status>> refresh;
    Clock::time_point last_refresh;
};

// What the loop uses of the world; tests replace parts of it.
struct Hooks {
    const Places* places = &default_places();
    std::function<Status(const std::string& api, const std::string& data)> collect;  // collect_status
    std::function<std::vector<Tool>()> tools;                                          // load_tools(commands_path())
    ChatFn chat;                                                                       // chat_post
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<bool()> stop_requested = [] { return false; };
    FrameHost frame;
    Hooks();
};

// The most keys one pass takes before it draws a frame.
inline constexpr std::size_t kKeysPerPass = 65536;

inline constexpr const char* kHelp = "/status 状态 / /tools 工具 / /quit 退出 / 上下键翻页 / Ctrl-C 退出";
inline constexpr const char* kNoTools = "工具清单为空(commands.toml 未找到)";

// The text of a reply up to its last answer tag, and the tail from the tag on without its
// outer brackets, when it has one.
std::pair<std::string, std::optional<std::string>> split_bot(const std::string& reply);
std::vector<std::string> tools_list(const std::vector<Tool>& tools);
std::string status_text(const Status& s);

std::string find_api();
// The bearer key from the first source that yields one; empty when none does.
std::string find_key(const Places& places);

// Starts the chat exchange on a detached thread; the reply (or "! " and the error) arrives
// on the returned receiver.
Receiver<std::string> send(const std::string& api, const std::string& key, const std::string& text);
Receiver<std::string> send_with(const ChatFn& chat, const std::string& api, const std::string& key,
                                const std::string& text);

State start_state(const Hooks& hooks);

class Client {
public:
    Client(Terminal& term, EventSource& events, State state, Hooks hooks)
        : term_(term), events_(events), st_(std::move(state)), hooks_(std::move(hooks)) {}

    // One pass of the loop; a value when the loop has ended (success or its error).
    std::optional<Result<void>> pass();
    Result<void> run();

    // The parts of a pass, for tests that drive the state without a terminal.
    bool handle_key(const Key& k);  // true: the loop ends
    void on_reply(const std::string& reply);
    void typing_step();

    State& state() { return st_; }

private:
    void start_refresh();

    Terminal& term_;
    EventSource& events_;
    State st_;
    Hooks hooks_;
};

// The loop: passes until a key, a command or an error ends it.
Result<void> run(Terminal& term, EventSource& events, State state, Hooks hooks);

// The program: sets up the terminal, runs the loop, restores the terminal; exit status.
int main();

}  // namespace kavo_tui
