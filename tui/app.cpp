#include "tui/app.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "tui/chat.hpp"
#include "tui/text.hpp"

namespace kavo_tui {

Hooks::Hooks()
    : collect([](const std::string& api, const std::string& data) { return collect_status(api, data); }),
      tools([] { return load_tools(commands_path()); }),
      chat([](const std::string& api, const std::string& key, const std::string& t) { return chat_post(api, key, t); }) {}

std::pair<std::string, std::optional<std::string>> split_bot(const std::string& reply) {
    const auto p = reply.rfind("\n[本次由");
    if (p == std::string::npos) return {reply, std::nullopt};
    std::string_view tail = std::string_view(reply).substr(p + 1);
    while (!tail.empty() && (tail.front() == '[' || tail.front() == ']')) tail.remove_prefix(1);
    while (!tail.empty() && (tail.back() == '[' || tail.back() == ']')) tail.remove_suffix(1);
    return {reply.substr(0, p), std::string(tail)};
}

std::vector<std::string> tools_list(const std::vector<Tool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name + " [" + t.level + "] - " + t.description);
    return out;
}

std::string status_text(const Status& s) {
    return "本地 v" + s.version + " | 云端 " + s.cloud + " | 记忆 " + std::to_string(s.cards) + "卡 | 技能 " +
           std::to_string(s.skills) + "类 | " + (s.online ? "在线" : "离线");
}

std::string find_api() {
    if (auto v = env_text("KAVO_API")) return *v;
    return "127.0.0.1:8300";
}

std::string find_key(const Places& places) {
    if (auto v = env_text("KAVO_HTTP_KEY")) return std::string(text::trim(*v));
    for (const auto& f : places.key_files)
        if (auto v = read_text_file(f)) return std::string(text::trim(*v));
    // No key is built in: a fixed key compiled into every client would be a shared
    // password. The daemon refuses the exchange and the client shows that refusal.
    return {};
}

namespace {

// Starts `body` on a detached thread that never takes the signals meant for the loop.
// False when the thread cannot be started.
bool start_thread(std::function<void()> body, std::string* why = nullptr) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool ok = true;
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        ok = false;
        if (why) *why = e.what();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

std::string chars_text(const Typing& t, std::size_t n) { return text::from_chars(t.chars.data(), n); }

}  // namespace

Receiver<std::string> send_with(const ChatFn& chat, const std::string& api, const std::string& key,
                                const std::string& t) {
    auto [tx, rx] = channel<std::string>();
    std::string why;
    const bool started = start_thread(
        [chat, api, key, t, tx] {
            auto r = chat(api, key, t);
            tx.send(r ? std::move(*r) : "! " + r.error());
        },
        &why);
    // Without a thread there is no exchange: it fails at once, like any failed exchange.
    if (!started) tx.send("! " + why);
    return rx;
}

Receiver<std::string> send(const std::string& api, const std::string& key, const std::string& t) {
    return send_with([](const std::string& a, const std::string& k, const std::string& x) { return chat_post(a, k, x); },
                     api, key, t);
}

State start_state(const Hooks& hooks) {
    State st;
    st.api = find_api();
    st.key = find_key(*hooks.places);
    st.data = data_dir(*hooks.places);
    st.status = hooks.collect(st.api, st.data);
    st.tools = hooks.tools();
    st.last_refresh = hooks.now();
    return st;
}

void Client::start_refresh() {
    auto [tx, rx] = channel<Status>();
    auto collect = hooks_.collect;
    const std::string api = st_.api, data = st_.data;
    st_.last_refresh = hooks_.now();
    // A refresh that cannot start is not in flight; the next one is tried 5 s later.
    if (start_thread([collect, api, data, tx] { tx.send(collect(api, data)); })) st_.refresh = std::move(rx);
}

bool Client::handle_key(const Key& k) {
    if (k.kind != KeyKind::press) return false;
    auto& s = st_;
    switch (k.code) {
        case KeyCode::character:
            if (k.ch == U'c' && (k.modifiers & mods::control)) return true;
            if (k.ch >= 0x20 && !(k.ch >= 0x7F && k.ch <= 0x9F) && k.ch <= 0x10FFFF && !(k.ch >= 0xD800 && k.ch <= 0xDFFF))
                s.input.push_back(k.ch);
            return false;
        case KeyCode::backspace: s.input.pop_back(); return false;
        case KeyCode::up: s.scroll = static_cast<std::uint16_t>(std::min(65535, s.scroll + 1)); return false;
        case KeyCode::down: s.scroll = static_cast<std::uint16_t>(std::max(0, s.scroll - 1)); return false;
        case KeyCode::page_up: s.scroll = static_cast<std::uint16_t>(std::min(65535, s.scroll + 10)); return false;
        case KeyCode::page_down: s.scroll = static_cast<std::uint16_t>(std::max(0, s.scroll - 10)); return false;
        case KeyCode::home: s.scroll = 9999; return false;
        case KeyCode::end: s.scroll = 0; return false;
        case KeyCode::enter: break;
        default: return false;
    }

    const std::string t(text::trim(s.input.text()));
    if (t.empty() || s.busy) return false;
    if (t == "/status") {
        const Status fresh = hooks_.collect(find_api(), data_dir(*hooks_.places));
        s.messages.push_back(Msg{"sys", status_text(fresh)});
        s.input.clear();
        s.scroll = 0;
    } else if (t == "/tools") {
        const auto tools = hooks_.tools();
        if (tools.empty()) {
            s.messages.push_back(Msg{"sys", kNoTools});
        } else {
            std::string joined;
            for (const auto& line : tools_list(tools)) {
                if (!joined.empty()) joined += '\n';
                joined += line;
            }
            s.messages.push_back(Msg{"sys", joined});
        }
        s.input.clear();
        s.scroll = 0;
    } else if (t == "/quit" || t == "/exit") {
        return true;
    } else if (t == "/help") {
        s.messages.push_back(Msg{"sys", kHelp});
        s.input.clear();
    } else {
        s.messages.push_back(Msg{"user", t});
        s.input.clear();
        s.busy = true;
        s.scroll = 0;
        s.chat = send_with(hooks_.chat, s.api, s.key, t);
    }
    return false;
}

void Client::on_reply(const std::string& reply) {
    auto& s = st_;
    // A reply still being typed is finished at once rather than lost.
    if (s.typing) {
        s.messages.push_back(Msg{"bot", chars_text(*s.typing, s.typing->chars.size())});
        if (s.tail) s.messages.push_back(Msg{"tool", *s.tail});
    }
    auto [body, tail] = split_bot(reply);
    const std::string valid = text::lossy_utf8(body);
    s.typing = Typing{text::to_chars(valid), 0};
    s.tail = std::move(tail);
    s.busy = false;
    s.scroll = 0;
    s.chat.reset();
}

void Client::typing_step() {
    auto& s = st_;
    if (!s.typing) return;
    const std::size_t n = s.typing->chars.size(), before = s.typing->shown;
    const std::size_t step = std::max<std::size_t>(30, n / 20);
    s.typing->shown = std::min(n, before + step);
    if (before + step >= n) {
        s.messages.push_back(Msg{"bot", chars_text(*s.typing, n)});
        if (s.tail) s.messages.push_back(Msg{"tool", *s.tail});
        s.typing.reset();
        s.tail.reset();
    }
}

std::optional<Result<void>> Client::pass() {
    auto& s = st_;
    if (auto size = term_.size()) {
        const Rect want{0, 0, size->cols, size->rows};
        if (want != term_.area()) {
            term_.resize(want);
            (void)term_.clear();
        }
    }

    std::optional<std::string> typed;
    if (s.typing) typed = chars_text(*s.typing, s.typing->shown);
    const auto drawn = term_.draw([&](Frame& f) {
        ui(f, s.messages, s.input, s.busy, s.spinner, s.scroll, s.status, s.tools, std::move(typed), hooks_.frame);
    });
    if (!drawn) return Result<void>(fail(drawn.error()));

    if (!s.refresh && hooks_.now() - s.last_refresh >= std::chrono::seconds(5)) start_refresh();
    if (s.refresh) {
        if (auto st = s.refresh->try_recv()) {
            s.status = std::move(*st);
            s.refresh.reset();
        }
    }

    // Every key that has arrived is taken in this pass, and the next frame shows them all: a
    // paste arrives as thousands of keys at once, and a frame for each would make it cost the
    // square of its length. Past kKeysPerPass a frame is drawn in between, so that a stream
    // of keys that never ends still shows.
    auto ready = events_.poll(std::chrono::milliseconds(100));
    for (std::size_t taken = 0;; ++taken) {
        if (!ready) return Result<void>(fail(ready.error()));
        if (!*ready || taken == kKeysPerPass) break;
        auto ev = events_.read();
        if (!ev) return Result<void>(fail(ev.error()));
        if (ev->type == Event::Type::key && handle_key(ev->key)) return Result<void>();
        ready = events_.poll(std::chrono::milliseconds(0));
    }
    if (hooks_.stop_requested()) return Result<void>();

    if (s.chat) {
        if (auto reply = s.chat->try_recv()) on_reply(*reply);
    }
    typing_step();
    if (s.busy) s.spinner = (s.spinner + 1) % 12;
    return std::nullopt;
}

Result<void> Client::run() {
    for (;;)
        if (auto end = pass()) return *end;
}

Result<void> run(Terminal& term, EventSource& events, State state, Hooks hooks) {
    Client client(term, events, std::move(state), std::move(hooks));
    return client.run();
}

namespace {

std::atomic<int> g_stop_signal{0};

extern "C" void on_stop_signal(int sig) { g_stop_signal.store(sig); }

// Put the terminal back as it was: raw mode off, the main screen, the cursor shown; each
// step only when the one before it worked. The first failure is the result.
Result<void> restore(RawMode& raw, bool alt_screen, Terminal* term) {
    if (auto r = raw.disable(); !r) return r;
    if (alt_screen) {
        if (auto r = write_all(STDOUT_FILENO, kLeaveAltScreen); !r) return r;
    }
    if (term) return term->show_cursor();
    return write_all(STDOUT_FILENO, kShowCursor);
}

int finish(const Result<void>& r) {
    if (!r) {
        std::fprintf(stderr, "Error: %s\n", r.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // Raw mode turns off the keyboard's signals; these come from outside (a closed terminal,
    // kill). They end the loop so that the terminal is restored before the process goes.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);

    auto raw = RawMode::enable(STDIN_FILENO);
    if (!raw) return finish(fail(raw.error()));
    if (auto r = write_all(STDOUT_FILENO, kEnterAltScreen); !r) {
        (void)raw->disable();
        return finish(r);
    }
    FdBackend backend(STDOUT_FILENO);
    auto term = Terminal::create(backend);
    if (!term) {
        (void)restore(*raw, true, nullptr);
        return finish(fail(term.error()));
    }

    Result<void> result;
    try {
        Hooks hooks;
        hooks.stop_requested = [] { return g_stop_signal.load() != 0; };
        State st = start_state(hooks);
        TtyEvents events(STDIN_FILENO);
        result = run(*term, events, std::move(st), std::move(hooks));
    } catch (const std::exception& e) {
        result = fail(e.what());
    }
    if (auto r = restore(*raw, true, &*term); !r) result = r;
    if (const int sig = g_stop_signal.load()) {
        // Leave with the signal's own status, as the sender expects.
        std::signal(sig, SIG_DFL);
        std::fflush(nullptr);
        std::raise(sig);
    }
    return finish(result);
}

}  // namespace kavo_tui
