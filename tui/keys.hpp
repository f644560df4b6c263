#pragma once
// Terminal events: key presses decoded from the terminal's byte stream, and the source the
// main loop waits on (the terminal itself, or a scripted source in tests).
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/result.hpp"

namespace kavo_tui {

enum class KeyCode {
    character, backspace, enter, left, right, up, down, home, end, page_up, page_down,
    tab, back_tab, del, insert, function, escape, null,
};

namespace mods {
inline constexpr std::uint8_t none = 0, shift = 1, alt = 2, control = 4;
}

enum class KeyKind { press, repeat, release };

struct Key {
    KeyCode code = KeyCode::null;
    char32_t ch = 0;  // the character (KeyCode::character) or the number (KeyCode::function)
    std::uint8_t modifiers = mods::none;
    KeyKind kind = KeyKind::press;
    friend bool operator==(const Key&, const Key&) = default;

    static Key character(char32_t c, std::uint8_t m = mods::none) { return {KeyCode::character, c, m}; }
    static Key of(KeyCode code, std::uint8_t m = mods::none) { return {code, 0, m}; }
};

// An event the loop may receive; anything but a key (an escape sequence the client does
// not know, say) is `other` and is ignored.
struct Event {
    enum class Type { key, other } type = Type::other;
    Key key;
    friend bool operator==(const Event&, const Event&) = default;
    static Event of(Key k) { return {Type::key, k}; }
};

// Turns terminal input bytes into events. Bytes that may begin a longer sequence (a lone
// ESC, half of a UTF-8 character) wait for more input until flush() says none is coming.
class KeyDecoder {
public:
    void feed(std::string_view bytes);
    // Decodes what is still pending as if no more bytes followed: a lone ESC is Escape.
    void flush();
    bool pending() const { return !buf_.empty(); }
    std::optional<Event> next();

private:
    // Decodes one event from the front of buf_; 0 when more bytes are needed.
    std::size_t decode(bool final, std::vector<Event>& out);

    std::string buf_;
    std::deque<Event> ready_;
};

class EventSource {
public:
    virtual ~EventSource() = default;
    // Waits up to `limit` for an event; true when one is ready to be read.
    virtual Result<bool> poll(std::chrono::milliseconds limit) = 0;
    virtual Result<Event> read() = 0;
};

// Key presses from a terminal descriptor in raw mode.
class TtyEvents : public EventSource {
public:
    explicit TtyEvents(int fd) : fd_(fd) {}
    Result<bool> poll(std::chrono::milliseconds limit) override;
    Result<Event> read() override;

private:
    int fd_;
    KeyDecoder decoder_;
    std::optional<Event> ready_;
};

}  // namespace kavo_tui
