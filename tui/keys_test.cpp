#include "tui/keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tui/term.hpp"

namespace kavo_tui {
namespace {

}  // namespace

void PrintTo(const Event& e, std::ostream* os) {
    *os << "{type " << int(e.type) << " code " << int(e.key.code) << " ch " << std::uint32_t(e.key.ch) << " mods "
        << int(e.key.modifiers) << "}";
}

namespace {

std::vector<Event> decode_all(std::string_view bytes) {
    KeyDecoder d;
    d.feed(bytes);
    d.flush();
    std::vector<Event> out;
    while (auto e = d.next()) out.push_back(*e);
    return out;
}

Event k(KeyCode c, std::uint8_t m = mods::none) { return Event::of(Key::of(c, m)); }
Event ch(char32_t c, std::uint8_t m = mods::none) { return Event::of(Key::character(c, m)); }

TEST(Keys, DecodesTheTerminalByteStream) {
    struct Case {
        std::string bytes;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"a", {ch(U'a')}},
        {"A", {ch(U'A', mods::shift)}},
        {"你好", {ch(U'你'), ch(U'好')}},
        {"😀", {ch(U'😀')}},
        {"\x03", {ch(U'c', mods::control)}},
        {"\x01", {ch(U'a', mods::control)}},
        {"\x1a", {ch(U'z', mods::control)}},
        {std::string(1, '\0'), {ch(U' ', mods::control)}},
        {"\r", {k(KeyCode::enter)}},
        {"\n", {ch(U'j', mods::control)}},
        {"\x7f", {k(KeyCode::backspace)}},
        {"\x08", {k(KeyCode::backspace)}},
        {"\t", {k(KeyCode::tab)}},
        {"\x1b", {k(KeyCode::escape)}},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {k(KeyCode::up), k(KeyCode::down), k(KeyCode::right), k(KeyCode::left)}},
        {"\x1bOA\x1bOH\x1bOF", {k(KeyCode::up), k(KeyCode::home), k(KeyCode::end)}},
        {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
         {k(KeyCode::home), k(KeyCode::end), k(KeyCode::home), k(KeyCode::end), k(KeyCode::home), k(KeyCode::end)}},
        {"\x1b[5~\x1b[6~", {k(KeyCode::page_up), k(KeyCode::page_down)}},
        {"\x1b[2~\x1b[3~\x1b[Z", {k(KeyCode::insert), k(KeyCode::del), k(KeyCode::back_tab, mods::shift)}},
        {"\x1b[1;5A\x1b[1;2B", {k(KeyCode::up, mods::control), k(KeyCode::down, mods::shift)}},
        {"\x1b[5;3~", {k(KeyCode::page_up, mods::alt)}},
        {"\x1bOP\x1b[15~", {Event::of(Key{KeyCode::function, 1}), Event::of(Key{KeyCode::function, 5})}},
        {"\x1bx", {ch(U'x', mods::alt)}},
        {"\x1b\x1b", {k(KeyCode::escape), k(KeyCode::escape)}},
        {"\x1b[<0;3;4M", {Event{}}},  // a mouse report (never switched on): not a key
        {"\x1b[200~", {Event{}}},     // bracketed paste (never switched on): not a key
        {"a\xff" "b", {ch(U'a'), ch(U'b')}},  // a byte that starts no character is dropped
        {"\xe4\xbd", {}},                     // half a character at the end of input
    };
    for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.events) << ::testing::PrintToString(c.bytes);
}

TEST(Keys, SequencesSplitAcrossReadsWaitForTheirRest) {
    KeyDecoder d;
    d.feed("\x1b");
    EXPECT_FALSE(d.next());
    d.feed("[");
    EXPECT_FALSE(d.next());
    d.feed("A\xe4");
    EXPECT_EQ(d.next(), k(KeyCode::up));
    EXPECT_FALSE(d.next());
    d.feed("\xbd\xa0");
    EXPECT_EQ(d.next(), ch(U'你'));
    // A run of parameter bytes that never ends is given up rather than kept forever.
    d.feed("\x1b[" + std::string(100, '1'));
    EXPECT_EQ(d.next(), Event{});
}

class PipeEvents : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
    void TearDown() override {
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    void put(std::string_view s) { ASSERT_TRUE(write_all(fds_[1], s)); }
    int fds_[2] = {-1, -1};
};

TEST_F(PipeEvents, WaitsUpToTheLimitAndReadsKeys) {
    TtyEvents ev(fds_[0]);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ev.poll(std::chrono::milliseconds(100));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(95));

    put("x\x1b[5~");
    r = ev.poll(std::chrono::milliseconds(100));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(ev.read().value(), ch(U'x'));
    r = ev.poll(std::chrono::milliseconds(100));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(ev.read().value(), k(KeyCode::page_up));

    // A lone ESC is the Escape key once no more bytes follow within the wait.
    put("\x1b");
    r = ev.poll(std::chrono::milliseconds(100));
    ASSERT_TRUE(r);
    if (!*r) r = ev.poll(std::chrono::milliseconds(100));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(ev.read().value(), k(KeyCode::escape));
}

// The loop takes every key that has arrived with looks that do not wait; such a look must
// not end a sequence whose rest is still on its way (a paste read in the middle of a
// character, an escape sequence cut by a read) as if nothing more came.
TEST_F(PipeEvents, ALookThatDoesNotWaitLeavesAHalfReadSequenceToTheNextWait) {
    struct Case {
        std::string first, second;
        Event want;
    };
    const Case cases[] = {
        {"\xe0\xb8", "\x88", ch(U'\u0E08')},
        {"\xf0\x9f", "\x98\x80", ch(U'😀')},
        {"\x1b", "[5~", k(KeyCode::page_up)},
        {"\x1b[", "A", k(KeyCode::up)},
    };
    for (const auto& c : cases) {
        TtyEvents ev(fds_[0]);
        put(c.first);
        auto r = ev.poll(std::chrono::milliseconds(0));
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r) << c.second;
        r = ev.poll(std::chrono::milliseconds(0));
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r) << c.second;
        put(c.second + "z");
        r = ev.poll(std::chrono::milliseconds(0));
        ASSERT_TRUE(r && *r) << c.second;
        EXPECT_EQ(ev.read().value(), c.want) << c.second;
        r = ev.poll(std::chrono::milliseconds(0));
        ASSERT_TRUE(r && *r) << c.second;
        EXPECT_EQ(ev.read().value(), ch(U'z')) << c.second;
        r = ev.poll(std::chrono::milliseconds(0));
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r) << c.second;
    }
}

TEST_F(PipeEvents, ClosedInputIsAnError) {
    TtyEvents ev(fds_[0]);
    close(fds_[1]);
    fds_[1] = -1;
    const auto r = ev.poll(std::chrono::milliseconds(100));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "terminal input closed");
}

}  // namespace
}  // namespace kavo_tui
