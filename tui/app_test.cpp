/*
 * Checks the client's loop and its helpers by driving Client::pass on a MemoryBackend terminal
 * with ScriptedEvents keys. Covered are split_bot, the command texts, the key and address lookup,
 * key handling, slash commands, typed-out replies, status refresh, resizing and error paths. The
 * Loop fixture's hooks block on a shared FakeDaemon until a test opens its chat or collect gate,
 * so each test chooses when background threads answer. Its clock is the member now_, which moves
 * only when a test moves it. The last tests send to a closed port and run the built program
 * without a terminal.
 */
#include "tui/app.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "tui/net.hpp"
#include "tui/test_util.hpp"

namespace kavo_tui {
namespace {

namespace fs = std::filesystem;
using kavo_testing::TempDir;
using testing::EnvVar;
using testing::MemoryBackend;
using testing::ScriptedEvents;

// Each case is a reply, the text before its last answer tag, and the tag's tail. A tag counts only
// at the start of a line, as the case without a newline before it shows. The newline before the
// tag goes with it: "磁盘正常\n\n[...]" keeps "磁盘正常\n".
TEST(SplitBot, CutsAtTheLastAnswerTag) {
    struct Case {
        std::string reply, text;
        std::optional<std::string> tail;
    };
    // The third case has two tags and cuts at the second. In the fourth, both closing brackets at
    // the end go while the inner [b] stays. In the second, the text after the tag does not end in
    // a bracket, so the tail keeps everything to the end.
    const Case cases[] = {
        {"磁盘正常\n\n[本次由 manager 档 glm 作答]", "磁盘正常\n", "本次由 manager 档 glm 作答"},
        {"好\n\n[本次由 fallback 档 q 作答]\n\n🔧 df: ok: 12G", "好\n", "本次由 fallback 档 q 作答]\n\n🔧 df: ok: 12G"},
        {"a\n[本次由 x 档 y 作答] b\n[本次由 p 档 q 作答]", "a\n[本次由 x 档 y 作答] b", "本次由 p 档 q 作答"},
        {"x\n[本次由 a 档 [b] 作答]]", "x", "本次由 a 档 [b] 作答"},
        {"\n[本次由", "", "本次由"},
        {"⛔ 未注册的命令", "⛔ 未注册的命令", std::nullopt},
        {"不换行[本次由 manager 档 m 作答]", "不换行[本次由 manager 档 m 作答]", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto [text, tail] = split_bot(c.reply);
        EXPECT_EQ(text, c.text) << c.reply;
        EXPECT_EQ(tail, c.tail) << c.reply;
    }
}

TEST(Texts, CommandAnswers) {
    // These are byte counts of the UTF-8 literals, so a change to either text must update them.
    EXPECT_EQ(std::string(kHelp).size(), 79u);
    EXPECT_EQ(std::string(kNoTools).size(), 43u);
    // A tool with an empty description still gets the " - " separator.
    EXPECT_EQ(tools_list({{"disk", "read", "磁盘"}, {"x", "write", ""}}),
              (std::vector<std::string>{"disk [read] - 磁盘", "x [write] - "}));
    // The numbers become the 卡 and 类 counts, and the last field chooses 在线 or 离线.
    EXPECT_EQ(status_text(Status{"0.1.7", "1.2.0", "m", 12, 3, true}), "本地 v0.1.7 | 云端 1.2.0 | 记忆 12卡 | 技能 3类 | 在线");
    EXPECT_EQ(status_text(Status{"0.1.7", "未配置", "m", 0, 0, false}), "本地 v0.1.7 | 云端 未配置 | 记忆 0卡 | 技能 0类 | 离线");
}

// Each case sets KAVO_HTTP_KEY, an etc/http.key and a local http.key, and expects the key from the
// first source that yields. An empty environment value counts as yielding, while one that is not
// UTF-8 is passed over. Trimming also takes the ideographic space and \r\n.
TEST(KeySources, FirstSourceThatYieldsAndNoBuiltInKey) {
    struct Case {
        const char* name;
        const char* env;  // nullptr: unset
        const char* etc;  // nullptr: no file; "DIR": a folder in its place; "ZERO": a device that never ends
        const char* local;
        std::string key;
    };
    const Case cases[] = {
        {"environment, trimmed", "  k-env \n", "etc", "local", "k-env"},
        {"empty environment value yields", "", "etc", "local", ""},
        {"environment not UTF-8 passes", "\xff", " k-etc\n", "local", "k-etc"},
        {"blank first file yields an empty key", nullptr, "  \n\t", "local", ""},
        {"missing first file", nullptr, nullptr, "\u3000k-local\r\n", "k-local"},
        {"first file not UTF-8", nullptr, "\xfe\xff", "k-local", "k-local"},
        {"a folder where the first file is", nullptr, "DIR", "k-local", "k-local"},
        {"a first file that never ends", nullptr, "ZERO", "k-local", "k-local"},
        {"no source: empty, nothing built in", nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        // A fresh directory per case keeps files from an earlier case out of the next.
        TempDir d;
        Places pl = testing::places_in(d);
        EnvVar env("KAVO_HTTP_KEY", c.env);
        // /dev/zero as the first key file must not hang the lookup; the case expects it to be
        // passed over for the local file.
        if (c.etc && std::string(c.etc) == "ZERO") pl.key_files[0] = "/dev/zero";
        else if (c.etc && std::string(c.etc) == "DIR") fs::create_directories(d / "etc/http.key");
        else if (c.etc) d.write("etc/http.key", c.etc);
        if (c.local) d.write("http.key", c.local);
        EXPECT_EQ(find_key(pl), c.key) << c.name;
    }
    {
        // find_api returns KAVO_API as it is, untrimmed, and an empty value as empty; only an
        // unset variable gives the default address.
        EnvVar api("KAVO_API", " 10.0.0.1:1 ");
        EXPECT_EQ(find_api(), " 10.0.0.1:1 ");
    }
    {
        EnvVar api("KAVO_API", "");
        EXPECT_EQ(find_api(), "");
    }
    EnvVar api("KAVO_API", nullptr);
    EXPECT_EQ(find_api(), "127.0.0.1:8300");
}

// A client on a terminal in memory with scripted keys, a clock the test moves, and a fake
// daemon whose answers the test releases.
// The fake daemon's side of a loop test. Threads the loop starts share it, so it outlives
// the test when one of them is still waiting.
struct FakeDaemon {
    std::mutex m;
    std::condition_variable cv;
    // Every collect and chat call is recorded, in call order, as api|data or api|key|text.
    std::vector<std::string> collect_calls, sent;
    // Chat calls wait until chat_open and collect calls until collect_open. Collect starts open,
    // so /status and start_state get an answer at once.
    bool chat_open = false, collect_open = true;
    // What each chat call returns; a test may set a failure here.
    Result<std::string> answer = std::string("ok");
    // What each collect returns, with cards replaced by the number of collect calls so far, so one
    // call's result can be told from the next.
    Status base{"0.1.7", "未配置", "m", 0, 0, true};

    // notify_all, since several chat threads may wait on the one condition variable.
    void open_chat() {
        std::lock_guard l(m);
        chat_open = true;
        cv.notify_all();
    }
    void open_collect() {
        std::lock_guard l(m);
        collect_open = true;
        cv.notify_all();
    }
};

// A client on a terminal in memory with scripted keys, a clock the test moves, and a fake
// daemon whose answers the test releases.
class Loop : public ::testing::Test {
protected:
    // The hooks are set before client_ is built because the Client keeps its own copy of hooks_,
    // and later changes to hooks_ don't reach it. tools reads tools_on_disk_ through this, so a
    // test can still change what /tools finds.
    Loop() {
        places_ = testing::places_in(dir_);
        hooks_.places = &places_;
        hooks_.frame.places = &places_;
        hooks_.frame.running_time = [] { return std::uint64_t{0}; };
        hooks_.now = [this] { return now_; };
        // The lambdas copy the shared pointer, so a thread still blocked here keeps FakeDaemon
        // alive after the fixture is gone. The notify before the wait lets a test see the call
        // arrive.
        hooks_.collect = [f = f_](const std::string& api, const std::string& data) {
            std::unique_lock l(f->m);
            f->collect_calls.push_back(api + "|" + data);
            f->cv.notify_all();
            f->cv.wait(l, [&] { return f->collect_open; });
            Status s = f->base;
            s.cards = f->collect_calls.size();
            return s;
        };
        hooks_.tools = [this] { return tools_on_disk_; };
        // Same pattern as collect: record, notify, then block until the test opens the chat gate.
        hooks_.chat = [f = f_](const std::string& api, const std::string& key, const std::string& t) -> Result<std::string> {
            std::unique_lock l(f->m);
            f->sent.push_back(api + "|" + key + "|" + t);
            f->cv.notify_all();
            f->cv.wait(l, [&] { return f->chat_open; });
            return f->answer;
        };
        State st;
        st.api = "127.0.0.1:9";
        st.key = "k";
        st.data = "/data";
        st.status = f_->base;
        st.tools = {{"disk", "read", ""}};
        // last_refresh equal to now_ puts the next status refresh five seconds of moved clock
        // away.
        st.last_refresh = now_;
        client_.emplace(term_, keys_, std::move(st), hooks_);
    }
    // Opening both gates lets every thread still waiting in a hook return rather than wait for
    // ever.
    ~Loop() override {
        f_->open_chat();
        f_->open_collect();
    }

    // Runs passes until the script is used up; the loop's end, if it ended.
    std::optional<Result<void>> run_script() {
        // Stops early when a pass ends the loop, leaving any later keys unread.
        while (!keys_.empty())
            if (auto end = client_->pass()) return end;
        return std::nullopt;
    }
    void enter(std::string_view text) {
        keys_.type(text);
        keys_.key(Key::of(KeyCode::enter));
    }
    // Runs idle passes until `done` holds (at most 5 s).
    template <class F>
    bool passes_until(F done) {
        // The limit uses the real clock, since now_ never moves by itself and background threads
        // need real time to answer.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            // An idle entry gives the pass a wait with no key, so the loop looks at its receivers
            // and draws.
            keys_.idle();
            // A pass that ends the loop counts as failure here.
            if (client_->pass()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    State& st() { return client_->state(); }

    // Shared with the hook lambdas and every thread they run on.
    std::shared_ptr<FakeDaemon> f_ = std::make_shared<FakeDaemon>();
    TempDir dir_;
    Places places_;
    MemoryBackend backend_{Size{80, 24}};
    Terminal term_ = *Terminal::create(backend_);
    ScriptedEvents keys_;
    Hooks hooks_;
    // The start of the clock; tests move it only with +=.
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    std::vector<Tool> tools_on_disk_;
    // Optional so the Client can be built in the constructor body, after places_ and hooks_ are
    // set.
    std::optional<Client> client_;
};

TEST_F(Loop, KeysAndCommands) {
    // Each case runs a script of keys on a reset state, then checks input, messages, scroll, busy
    // and whether the loop ended. Busy cases leave a chat thread waiting on the closed chat gate
    // until the fixture ends.
    struct Case {
        const char* name;
        std::function<void(ScriptedEvents&)> script;
        std::string input;
        std::vector<Msg> messages;
        std::uint16_t scroll;
        bool busy = false;
        bool ended = false;
    };
    // typed is the text followed by Enter.
    const auto typed = [](std::string s) { return [s](ScriptedEvents& k) { k.type(s); k.key(Key::of(KeyCode::enter)); }; };
    // ups presses Up n times; 70000 presses stop at 65535, the top of the uint16_t scroll.
    const auto ups = [](int n) {
        return [n](ScriptedEvents& k) {
            for (int i = 0; i < n; ++i) k.key(Key::of(KeyCode::up));
        };
    };
    const Case cases[] = {
        {"blank Enter keeps the blanks", typed("   "), "   ", {}, 0},
        {"/help with blanks around it",
         [](ScriptedEvents& k) {
             // Scroll 2 is kept after /help, while a chat message resets it to 0. The blanks
             // around /help, the ideographic space among them, are trimmed before matching.
             k.key(Key::of(KeyCode::up));
             k.key(Key::of(KeyCode::up));
             k.type("  /help \u3000");
             k.key(Key::of(KeyCode::enter));
         },
         "", {{"sys", kHelp}}, 2},
        {"other letter case is a chat message", typed("/Help"), "", {{"user", "/Help"}}, 0, true},
        {"/status with more text is a chat message", typed("/status now"), "", {{"user", "/status now"}}, 0, true},
        {"a lone slash is a chat message", typed("/"), "", {{"user", "/"}}, 0, true},
        {"/quit ends", typed(" /quit"), " /quit", {}, 0, false, true},
        {"/exit ends", typed("/exit"), "/exit", {}, 0, false, true},
        {"Control+c ends", [](ScriptedEvents& k) { k.type("ab"); k.key(Key::character(U'c', mods::control)); }, "ab", {}, 0,
         false, true},
        {"Control+Alt+c ends too", [](ScriptedEvents& k) { k.key(Key::character(U'c', mods::control | mods::alt)); }, "", {},
         0, false, true},
        {"Control+a appends a, Control+Shift+c appends C",
         [](ScriptedEvents& k) {
             // Control with a letter other than c types the letter as given, with Shift keeping
             // the capital.
             k.key(Key::character(U'a', mods::control));
             k.key(Key::character(U'C', mods::control | mods::shift));
         },
         "aC", {}, 0},
        {"keys that change nothing",
         [](ScriptedEvents& k) {
             k.type("x");
             for (KeyCode c : {KeyCode::tab, KeyCode::escape, KeyCode::left, KeyCode::right, KeyCode::del, KeyCode::insert,
                               KeyCode::back_tab, KeyCode::function, KeyCode::null})
                 k.key(Key::of(c));
             // An event that is not a key is passed over.
             k.other();
             // Only presses count: a released Control+c doesn't end the loop, and a repeated z
             // isn't typed.
             k.key(Key{KeyCode::character, U'c', mods::control, KeyKind::release});
             k.key(Key{KeyCode::character, U'z', mods::none, KeyKind::repeat});
         },
         "x", {}, 0},
        {"control characters are not typed",
         [](ScriptedEvents& k) {
             // C0 and C1 control characters and DEL are dropped; 0xA0, just above the C1 range,
             // and the space are typed.
             for (char32_t c : {char32_t{0x1F}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x9B}, char32_t{0x9F}}) k.key(Key::character(c));
             k.key(Key::character(0xA0));
             k.key(Key::character(U' '));
         },
         "\u00A0 ", {}, 0},
        {"Backspace takes whole characters",
         [](ScriptedEvents& k) {
             // Trace: a你 less one is a; a😀 less one is a; then the input is empty, and a Backspace
             // on empty input leaves it empty.
             k.type("a你");
             k.key(Key::of(KeyCode::backspace));
             k.type("😀");
             k.key(Key::of(KeyCode::backspace));
             k.key(Key::of(KeyCode::backspace));
             k.key(Key::of(KeyCode::backspace));
         },
         "", {}, 0},
        {"Backspace takes one character of a cluster at a time",
         [](ScriptedEvents& k) {
             // Three Backspaces take 👧, a joiner and 👩, one character each, leaving the man and a
             // joiner.
             k.type("हिंदी 👨\u200D👩\u200D👧");
             for (int i = 0; i < 3; ++i) k.key(Key::of(KeyCode::backspace));
         },
         "हिंदी 👨\u200D", {}, 0},
        {"Up 70000 times stops at 65535", ups(70000), "", {}, 65535},
        {"Page Down at 5 gives 0",
         [](ScriptedEvents& k) {
             // Five Ups give 5; Page Down then stops at 0 rather than wrapping.
             for (int i = 0; i < 5; ++i) k.key(Key::of(KeyCode::up));
             k.key(Key::of(KeyCode::page_down));
         },
         "", {}, 0},
        {"Page Up and Down",
         [](ScriptedEvents& k) {
             // The expected 9 fits a page of 10: 10, 20, then 19 after Down and 9 after Page Down.
             k.key(Key::of(KeyCode::page_up));
             k.key(Key::of(KeyCode::page_up));
             k.key(Key::of(KeyCode::down));
             k.key(Key::of(KeyCode::page_down));
         },
         "", {}, 9},
        {"Down at 0 stays", [](ScriptedEvents& k) { k.key(Key::of(KeyCode::down)); }, "", {}, 0},
        {"Home gives 9999", [](ScriptedEvents& k) { k.key(Key::of(KeyCode::home)); }, "", {}, 9999},
        {"Home after Page Ups still 9999",
         [](ScriptedEvents& k) {
             // 1001 Page Ups pass 9999, yet Home still gives exactly 9999.
             for (int i = 0; i < 1001; ++i) k.key(Key::of(KeyCode::page_up));
             k.key(Key::of(KeyCode::home));
         },
         "", {}, 9999},
        {"End gives 0", [](ScriptedEvents& k) { k.key(Key::of(KeyCode::home)); k.key(Key::of(KeyCode::end)); }, "", {}, 0},
        {"a message sets scroll to 0", [](ScriptedEvents& k) { k.key(Key::of(KeyCode::up)); k.type(" hi "); k.key(Key::of(KeyCode::enter)); },
         "", {{"user", "hi"}}, 0, true},
    };
    for (const auto& c : cases) {
        // A fresh State keeps one case from feeding the next; only api is set again.
        client_->state() = State{};
        client_->state().api = "127.0.0.1:9";
        while (!keys_.empty()) (void)keys_.read();
        c.script(keys_);
        const auto end = run_script();
        EXPECT_EQ(end.has_value(), c.ended) << c.name;
        if (end) {
            EXPECT_TRUE(end->has_value()) << c.name;
        }
        EXPECT_EQ(st().input.text(), c.input) << c.name;
        EXPECT_EQ(st().messages, c.messages) << c.name;
        EXPECT_EQ(st().scroll, c.scroll) << c.name;
        EXPECT_EQ(st().busy, c.busy) << c.name;
        // A chat receiver exists exactly when the client is busy.
        EXPECT_EQ(st().chat.has_value(), c.busy) << c.name;
    }
}

TEST_F(Loop, StatusAndToolsCommandsReadAfresh) {
    // The environment changes after the client was built, so /status must look up the address and
    // data again.
    EnvVar api("KAVO_API", "127.0.0.1:7777");
    EnvVar data("KAVO_DATA", "/elsewhere");
    // An Up first lets the test see /status put the scroll back to 0.
    keys_.key(Key::of(KeyCode::up));
    enter("/status");
    // collect_open starts true, so the collect call returns inside the pass and its answer is
    // already a message.
    ASSERT_FALSE(run_script());
    ASSERT_EQ(f_->collect_calls, std::vector<std::string>{"127.0.0.1:7777|/elsewhere"});  // looked up again
    // 记忆 1卡, because cards counts collect calls and this is the first.
    EXPECT_EQ(st().messages, (std::vector<Msg>{{"sys", "本地 v0.1.7 | 云端 未配置 | 记忆 1卡 | 技能 0类 | 在线"}}));
    EXPECT_EQ(st().status.cards, 0u);  // the loop's status is not replaced
    EXPECT_EQ(st().scroll, 0);

    // tools_on_disk_ is still empty, so /tools answers with kNoTools.
    enter("/tools");
    ASSERT_FALSE(run_script());
    EXPECT_EQ(st().messages.back(), (Msg{"sys", kNoTools}));
    tools_on_disk_ = {{"disk", "read", "磁盘"}, {"svc", "action", "重启"}};
    keys_.key(Key::of(KeyCode::up));
    enter("/tools");
    ASSERT_FALSE(run_script());
    // The tools come out one per line.
    EXPECT_EQ(st().messages.back(), (Msg{"sys", "disk [read] - 磁盘\nsvc [action] - 重启"}));
    EXPECT_EQ(st().tools, (std::vector<Tool>{{"disk", "read", ""}}));  // not replaced
    EXPECT_EQ(st().scroll, 0);
}

TEST_F(Loop, EnterDoesNothingWhileBusyButControlCStillEnds) {
    // The chat hook records the text and then waits on the closed chat gate, so the client stays
    // busy through this test.
    enter("hello");
    ASSERT_FALSE(run_script());
    EXPECT_TRUE(st().busy);
    {
        std::unique_lock l(f_->m);
        // The chat runs on its own thread; the test waits for it to record the call before
        // checking.
        f_->cv.wait_for(l, std::chrono::seconds(5), [&] { return !f_->sent.empty(); });
        ASSERT_EQ(f_->sent, std::vector<std::string>{"127.0.0.1:9|k|hello"});
    }
    // While busy, Enter neither sends nor runs a command, so /quit doesn't end the loop and both
    // texts pile up in the input.
    enter("/quit");
    enter("/help");
    ASSERT_FALSE(run_script());
    EXPECT_EQ(st().input.text(), "/quit/help");
    EXPECT_EQ(st().messages, (std::vector<Msg>{{"user", "hello"}}));
    // The spinner turns once per pass while busy.
    const unsigned before = st().spinner;
    keys_.idle();
    ASSERT_FALSE(client_->pass());
    // Twelve spinner states, wrapping from 11 to 0.
    EXPECT_EQ(st().spinner, (before + 1) % 12);
    keys_.key(Key::character(U'c', mods::control));
    const auto end = run_script();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->has_value());
}

TEST_F(Loop, ARepliesIsTypedOutThenAddedWithItsTail) {
    // The reply is 100 x's and a tag. split_bot leaves 101 characters with the newline, and they
    // are revealed 30 at a time.
    const std::string body(100, 'x');
    f_->answer = body + "\n\n[本次由 manager 档 glm 作答]";
    keys_.key(Key::of(KeyCode::up));
    enter("q");
    ASSERT_FALSE(run_script());
    // Set just before the reply arrives, so its arrival can be seen resetting the scroll.
    st().scroll = 7;
    f_->open_chat();
    ASSERT_TRUE(passes_until([&] { return !st().busy; }));
    // The pass the reply arrives in already shows its first step.
    ASSERT_TRUE(st().typing);
    EXPECT_EQ(st().typing->shown, 30u);
    EXPECT_EQ(st().scroll, 0);
    EXPECT_FALSE(st().chat);
    // 30, 60 and 90 of 101 characters; the fourth step completes the reply, adding the text and
    // then the tail as a tool message.
    for (std::size_t shown : {60u, 90u}) {
        keys_.idle();
        ASSERT_FALSE(client_->pass());
        ASSERT_TRUE(st().typing);
        EXPECT_EQ(st().typing->shown, shown);
    }
    // Until then, only the user's message is in the list.
    EXPECT_EQ(st().messages.size(), 1u);
    keys_.idle();
    ASSERT_FALSE(client_->pass());
    EXPECT_FALSE(st().typing);
    EXPECT_FALSE(st().tail);
    EXPECT_EQ(st().messages, (std::vector<Msg>{{"user", "q"}, {"bot", body + "\n"}, {"tool", "本次由 manager 档 glm 作答"}}));
}

TEST_F(Loop, TypingSteps) {
    // Each case lists shown after each step, and one more step completes the reply. The numbers
    // fit a step of the larger of 30 and a twentieth of the length: 620/20 = 31, 1000/20 = 50, and
    // 100 gives 30. A reply of 30 characters or fewer, empty included, completes in its first
    // step.
    struct Case {
        std::size_t length;
        std::vector<std::size_t> steps;  // shown after each step until complete
    };
    const Case cases[] = {
        {0, {}},
        {30, {}},
        {31, {30}},
        {100, {30, 60, 90}},
        {620, {31 * 1, 31 * 2, 31 * 3, 31 * 4, 31 * 5, 31 * 6, 31 * 7, 31 * 8, 31 * 9, 31 * 10, 31 * 11, 31 * 12, 31 * 13,
               31 * 14, 31 * 15, 31 * 16, 31 * 17, 31 * 18, 31 * 19}},
        {1000, {50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600, 650, 700, 750, 800, 850, 900, 950}},
    };
    for (const auto& c : cases) {
        st() = State{};
        std::string reply;
        // Alternates a one-byte and a three-byte character, so the steps count characters, not
        // bytes.
        for (std::size_t i = 0; i < c.length; ++i) reply += i % 2 ? "好" : "a";
        client_->on_reply(reply);
        for (const std::size_t s : c.steps) {
            client_->typing_step();
            ASSERT_TRUE(st().typing) << c.length;
            EXPECT_EQ(st().typing->shown, s) << c.length;
        }
        client_->typing_step();  // the step that completes it
        EXPECT_FALSE(st().typing) << c.length;
        EXPECT_EQ(st().messages, (std::vector<Msg>{{"bot", reply}})) << c.length;
    }
}

TEST_F(Loop, AReplyArrivingWhileAnotherIsTypedFinishesTheEarlierOne) {
    // A 200-character reply is half typed, with its tail pending.
    client_->on_reply(std::string(200, 'a') + "\n\n[本次由 manager 档 m 作答]");
    client_->typing_step();
    ASSERT_TRUE(st().typing);
    enter("next");
    ASSERT_FALSE(run_script());  // typing goes on meanwhile
    ASSERT_TRUE(st().busy);
    // The second reply first adds the whole first one and its tail, then starts its own typing
    // from 0.
    client_->on_reply("second");
    EXPECT_EQ(st().messages, (std::vector<Msg>{{"user", "next"},
                                               {"bot", std::string(200, 'a') + "\n"},
                                               {"tool", "本次由 manager 档 m 作答"}}));
    ASSERT_TRUE(st().typing);
    EXPECT_EQ(st().typing->shown, 0u);
    EXPECT_FALSE(st().tail);
    client_->typing_step();
    EXPECT_EQ(st().messages.back(), (Msg{"bot", "second"}));
    // Releases the chat thread started by next.
    f_->open_chat();
}

TEST_F(Loop, FailedExchangesAndEmptyRepliesAreTypedLikeAnyReply) {
    // The failure's text arrives with "! " in front and is typed like any reply.
    f_->answer = fail("Connection refused (os error 111)");
    enter("hi");
    ASSERT_FALSE(run_script());
    f_->open_chat();
    ASSERT_TRUE(passes_until([&] { return !st().busy && !st().typing; }));
    EXPECT_EQ(st().messages.back(), (Msg{"bot", "! Connection refused (os error 111)"}));
    {
        std::lock_guard l(f_->m);
        f_->answer = std::string();
    }
    enter("again");
    ASSERT_FALSE(run_script());
    // An empty reply is complete in the pass it arrives in.
    ASSERT_TRUE(passes_until([&] { return !st().busy; }));
    EXPECT_FALSE(st().typing);
    EXPECT_EQ(st().messages.back(), (Msg{"bot", ""}));
    // hi, its error, again, and the empty reply.
    EXPECT_EQ(st().messages.size(), 4u);
}

TEST(Send, AStoppedDaemonGivesTheConnectionError) {
    // Binding to port 0 lets the system choose a free port. Closing without listen leaves nothing
    // there to accept, so the connect is refused.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);  // bound, never listening: nothing accepts there
    auto rx = send("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "k", "hi");
    std::optional<std::string> got;
    // Polls up to 500 times at 10 ms, about 5 s, since send answers from a detached thread.
    for (int i = 0; i < 500 && !got; ++i) {
        got = rx.try_recv();
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got, "! Connection refused (os error 111)");
}

TEST_F(Loop, StatusRefreshEveryFiveSecondsOneAtATime) {
    keys_.idle();
    // 4999 ms after last_refresh a refresh is not yet due; one more millisecond makes it due.
    now_ += std::chrono::milliseconds(4999);
    ASSERT_FALSE(client_->pass());
    EXPECT_TRUE(f_->collect_calls.empty());
    EXPECT_FALSE(st().refresh);

    {
        // Closing the collect gate holds the refresh in flight.
        std::lock_guard l(f_->m);
        f_->collect_open = false;
    }
    now_ += std::chrono::milliseconds(1);
    const auto began = now_;
    keys_.idle();
    ASSERT_FALSE(client_->pass());
    EXPECT_TRUE(st().refresh);
    // last_refresh is the time the refresh began, not when it ended.
    EXPECT_EQ(st().last_refresh, began);
    // In flight: no second refresh, however long it takes.
    now_ += std::chrono::seconds(30);
    for (int i = 0; i < 3; ++i) {
        keys_.idle();
        ASSERT_FALSE(client_->pass());
    }
    {
        std::unique_lock l(f_->m);
        f_->cv.wait_for(l, std::chrono::seconds(5), [&] { return !f_->collect_calls.empty(); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong second call to show
    {
        std::lock_guard l(f_->m);
        EXPECT_EQ(f_->collect_calls, std::vector<std::string>{"127.0.0.1:9|/data"});
    }
    f_->open_collect();
    ASSERT_TRUE(passes_until([&] { return !st().refresh; }));
    // cards 1: the first collect call's result replaces the loop's status.
    EXPECT_EQ(st().status.cards, 1u);  // replaced by the refresh's result
    // The next one starts at once: more than 5 s have passed since the last one began.
    keys_.idle();
    ASSERT_FALSE(client_->pass());
    ASSERT_TRUE(passes_until([&] { return !st().refresh; }));
    // This is the second call, so cards is 2.
    EXPECT_EQ(st().status.cards, 2u);
}

TEST_F(Loop, ResizeClearsAndRedraws) {
    keys_.idle();
    ASSERT_FALSE(client_->pass());
    backend_.written.clear();
    // A new backend size makes the pass adopt the area and clear the screen with ESC[2J before
    // drawing.
    backend_.set_size(Size{100, 30});
    keys_.idle();
    ASSERT_FALSE(client_->pass());
    EXPECT_EQ(term_.area(), (Rect{0, 0, 100, 30}));
    EXPECT_TRUE(backend_.written.starts_with("\x1b[2J"));
    // A failed size query is passed over.
    backend_.fail_size = true;
    keys_.idle();
    EXPECT_FALSE(client_->pass());
}

TEST_F(Loop, FailedDrawWaitOrReadEndsTheLoopWithItsError) {
    // Each failure is set alone and the previous one cleared, so each pass ends with just that
    // error.
    backend_.fail_write = true;
    auto end = client_->pass();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error(), "write failed");
    backend_.fail_write = false;
    keys_.fail_poll = true;
    end = client_->pass();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error(), "poll failed");
    keys_.fail_poll = false;
    keys_.fail_read = true;
    // A key is queued so the pass gets as far as reading it.
    keys_.type("a");
    end = client_->pass();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error(), "read failed");
}

TEST_F(Loop, RunEndsWithSuccessOnControlC) {
    keys_.type("abc");
    keys_.idle();  // Control+c comes later, after a frame
    keys_.key(Key::character(U'c', mods::control));
    // run keeps passing until Control+c; success comes back as a value.
    EXPECT_TRUE(client_->run().has_value());
    // The frames went to the terminal: its input row shows what was typed.
    std::string input_row;
    // Row 22 is the input row of the 80×24 screen; cells 1 to 5 hold the prompt and the typed
    // text.
    for (std::uint16_t x = 1; x < 6; ++x) text::append_utf8(input_row, term_.current().at(x, 22).ch);
    EXPECT_EQ(input_row, "> abc");
    // The cursor after it: column 1 + 2 + 3, which the move counts from 1.
    EXPECT_NE(backend_.written.find("\x1b[23;7H"), std::string::npos);
}

// Keys that have all arrived (a paste) are taken in one pass, and the next frame shows them:
// a frame per key made a paste cost the square of its length.
TEST_F(Loop, EveryKeyThatHasArrivedIsTakenInOnePass) {
    std::string paste;
    while (text::to_chars(paste).size() < 20000) paste += "ภาษาไทยน้ำใจ ";
    keys_.type(paste);
    keys_.idle();
    ASSERT_FALSE(client_->pass());
    EXPECT_EQ(st().input.text(), paste);
    // The input's kept width matches a fresh measure of the whole text.
    EXPECT_EQ(st().input.width(), display_width(paste));
    backend_.written.clear();
    ASSERT_FALSE(client_->pass());  // the idle wait
    std::string input_row;
    for (std::uint16_t x = 1; x < 79; ++x) {
        const Cell& c = term_.current().at(x, 22);
        // Continuation cells are skipped and each cell's combining marks follow its character,
        // rebuilding the text as drawn.
        if (c.ch != kContinuation) text::append_utf8(input_row, c.ch);
        input_row += c.marks;
    }
    EXPECT_TRUE(input_row.starts_with("> ภาษาไทยน้ำใจ ภาษา")) << input_row;
    // A cursor move to row 23 shows that the frame was written.
    EXPECT_NE(backend_.written.find("\x1b[23;"), std::string::npos);

    // Keys that never stop coming still get a frame every kKeysPerPass keys.
    st().input.clear();
    // 65546 keys: the first pass takes 65536 and draws, the second takes the other 10, and the
    // third waits.
    for (std::size_t i = 0; i < kKeysPerPass + 10; ++i) keys_.key(Key::character(U'x'));
    keys_.idle();
    ASSERT_FALSE(client_->pass());
    EXPECT_EQ(st().input.text().size(), kKeysPerPass);
    ASSERT_FALSE(client_->pass());
    EXPECT_EQ(st().input.text().size(), kKeysPerPass + 10);
    ASSERT_FALSE(client_->pass());  // the idle wait
    EXPECT_TRUE(keys_.empty());

    // Each key does in the batch what it does alone: Enter sends what came before it, and the
    // keys after it go on into the input line.
    st().input.clear();
    keys_.type("hello");
    keys_.key(Key::of(KeyCode::enter));
    keys_.type(" world");
    keys_.key(Key::of(KeyCode::backspace));
    // Enter sends hello, then " world" is typed and Backspace takes its d; being busy doesn't stop
    // typing.
    ASSERT_FALSE(client_->pass());
    EXPECT_EQ(st().messages, (std::vector<Msg>{{"user", "hello"}}));
    EXPECT_TRUE(st().busy);
    EXPECT_EQ(st().input.text(), " worl");
    // Control+c among them ends the loop there.
    keys_.type("ab");
    keys_.key(Key::character(U'c', mods::control));
    keys_.type("cd");
    // Control+c ends the pass after ab, so cd never reaches the input.
    const auto end = client_->pass();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->has_value());
    EXPECT_EQ(st().input.text(), " worlab");
}

TEST_F(Loop, TheLoopFunctionRunsUntilQuit) {
    // run builds its own Client from a fresh state and ends on /exit after reading every key.
    keys_.type("x");
    keys_.key(Key::of(KeyCode::backspace));
    enter("/exit");
    State st;
    st.status = f_->base;
    EXPECT_TRUE(run(term_, keys_, std::move(st), hooks_).has_value());
    EXPECT_TRUE(keys_.empty());
}

TEST_F(Loop, StartStateReadsEverySource) {
    EnvVar api("KAVO_API", "127.0.0.1:5");
    EnvVar key("KAVO_HTTP_KEY", " s3cret ");
    EnvVar data("KAVO_DATA", "/d");
    tools_on_disk_ = {{"a", "read", ""}};
    // KAVO_HTTP_KEY is trimmed, cards 1 is the one collect call start_state makes, and
    // last_refresh comes from the now hook.
    const State s = start_state(hooks_);
    EXPECT_EQ(s.api, "127.0.0.1:5");
    EXPECT_EQ(s.key, "s3cret");
    EXPECT_EQ(s.data, "/d");
    EXPECT_EQ(s.status.cards, 1u);
    EXPECT_EQ(s.tools, tools_on_disk_);
    EXPECT_EQ(s.last_refresh, now_);
    EXPECT_TRUE(s.messages.empty());
    EXPECT_FALSE(s.busy);
}

TEST(Program, WithoutATerminalItEndsWithTheError) {
    // Runs the program at KAVO_TUI_BIN with /dev/null as input and output, so it has no terminal.
    // stderr goes to a temp file named with the shell's pid and is printed back.
    const std::string cmd = std::string("'") + KAVO_TUI_BIN + "' </dev/null >/dev/null 2>/tmp/kavo_tui_err.$$; cat /tmp/kavo_tui_err.$$; rm -f /tmp/kavo_tui_err.$$";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string err;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) err.append(buf, n);
    ::pclose(p);
    EXPECT_EQ(err, "Error: Inappropriate ioctl for device (os error 25)\n");
    // A second run checks the exit status alone, which must be 1.
    const int rc = std::system((std::string("'") + KAVO_TUI_BIN + "' </dev/null >/dev/null 2>&1").c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 1);
}

}  // namespace
}  // namespace kavo_tui
