#include "tui/keys.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "tui/text.hpp"

namespace kavo_tui {

void KeyDecoder::feed(std::string_view bytes) {
    buf_.append(bytes);
    std::vector<Event> out;
    while (!buf_.empty()) {
        const std::size_t used = decode(false, out);
        if (used == 0) break;
        buf_.erase(0, used);
    }
    ready_.insert(ready_.end(), out.begin(), out.end());
}

void KeyDecoder::flush() {
    std::vector<Event> out;
    while (!buf_.empty()) {
        const std::size_t used = decode(true, out);
        buf_.erase(0, used == 0 ? 1 : used);
    }
    ready_.insert(ready_.end(), out.begin(), out.end());
}

std::optional<Event> KeyDecoder::next() {
    if (ready_.empty()) return std::nullopt;
    Event e = ready_.front();
    ready_.pop_front();
    return e;
}

namespace {

// The xterm modifier parameter: 1 + (shift 1, alt 2, control 4).
std::uint8_t modifier_param(unsigned p) {
    if (p < 2) return mods::none;
    const unsigned bits = p - 1;
    std::uint8_t m = mods::none;
    if (bits & 1) m |= mods::shift;
    if (bits & 2) m |= mods::alt;
    if (bits & 4) m |= mods::control;
    return m;
}

Event key(KeyCode c, std::uint8_t m = mods::none) { return Event::of(Key::of(c, m)); }

// A final byte of a CSI or SS3 sequence naming a key without a number.
std::optional<KeyCode> letter_key(char f) {
    switch (f) {
        case 'A': return KeyCode::up;
        case 'B': return KeyCode::down;
        case 'C': return KeyCode::right;
        case 'D': return KeyCode::left;
        case 'H': return KeyCode::home;
        case 'F': return KeyCode::end;
        default: return std::nullopt;
    }
}

Event tilde_key(unsigned n, std::uint8_t m) {
    switch (n) {
        case 1: case 7: return key(KeyCode::home, m);
        case 4: case 8: return key(KeyCode::end, m);
        case 2: return key(KeyCode::insert, m);
        case 3: return key(KeyCode::del, m);
        case 5: return key(KeyCode::page_up, m);
        case 6: return key(KeyCode::page_down, m);
        default: break;
    }
    // F1 to F12 as xterm numbers them.
    static constexpr unsigned fkeys[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
    for (unsigned i = 0; i < 12; ++i)
        if (fkeys[i] == n) return Event::of(Key{KeyCode::function, static_cast<char32_t>(i + 1), m});
    return Event{};
}

// Decodes the control byte or plain character c (already known complete).
Event simple_key(char32_t c, std::uint8_t extra) {
    switch (c) {
        case 0x0D: return key(KeyCode::enter, extra);
        case 0x09: return key(KeyCode::tab, extra);
        case 0x7F: case 0x08: return key(KeyCode::backspace, extra);
        case 0x1B: return key(KeyCode::escape, extra);
        case 0x00: return Event::of(Key::character(U' ', extra | mods::control));
        default: break;
    }
    if (c >= 0x01 && c <= 0x1A) return Event::of(Key::character(c - 1 + U'a', extra | mods::control));
    if (c >= 0x1C && c <= 0x1F) return Event::of(Key::character(c - 0x1C + U'4', extra | mods::control));
    if (c >= U'A' && c <= U'Z') return Event::of(Key::character(c, extra | mods::shift));
    return Event::of(Key::character(c, extra));
}

}  // namespace

std::size_t KeyDecoder::decode(bool final, std::vector<Event>& out) {
    const std::string_view b = buf_;
    const auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    // One character at offset i: its length; 0 when it is unfinished and more input may
    // come; `bad` when the bytes there are no character (they are skipped).
    const auto char_at = [&](std::size_t i, char32_t& c, bool& bad) -> std::size_t {
        std::size_t bad_len = 0;
        const std::size_t n = text::valid_seq(b, i, bad_len);
        bad = n == 0;
        if (n != 0) {
            std::size_t p = i;
            c = text::next_char(b, p);
            return n;
        }
        const unsigned char lead = u(i);
        const bool starts = lead >= 0xC2 && lead <= 0xF4;
        if (starts && i + bad_len == b.size() && !final) return 0;
        return bad_len;
    };

    if (u(0) != 0x1B) {
        char32_t c = 0;
        bool bad = false;
        const std::size_t n = char_at(0, c, bad);
        if (n == 0) return 0;
        if (!bad) out.push_back(simple_key(c, mods::none));
        return n;
    }
    // ESC: alone, the start of CSI (ESC [) or SS3 (ESC O), or Alt with a key.
    if (b.size() == 1) {
        if (!final) return 0;
        out.push_back(key(KeyCode::escape));
        return 1;
    }
    const unsigned char second = u(1);
    if (second == '[') {
        // Parameters and intermediates up to the final byte in 0x40..0x7E.
        std::size_t i = 2;
        while (i < b.size() && !(u(i) >= 0x40 && u(i) <= 0x7E)) {
            if (i >= 64) {  // no key sequence is this long: drop it rather than wait on
                out.push_back(Event{});
                return i;
            }
            if (u(i) < 0x20 || u(i) > 0x3F) {  // not a CSI byte: take ESC [ as Alt+[
                out.push_back(Event::of(Key::character(U'[', mods::alt)));
                return 2;
            }
            ++i;
        }
        if (i >= b.size()) {
            if (!final) return 0;
            out.push_back(Event::of(Key::character(U'[', mods::alt)));
            return 2;
        }
        const std::string_view params = b.substr(2, i - 2);
        const char fin = static_cast<char>(b[i]);
        std::vector<unsigned> nums;
        bool plain = true;
        unsigned cur = 0;
        bool have = false;
        for (const char ch : params) {
            if (ch >= '0' && ch <= '9') {
                cur = cur * 10 + static_cast<unsigned>(ch - '0');
                if (cur > 100000) plain = false;
                have = true;
            } else if (ch == ';') {
                nums.push_back(have ? cur : 0);
                cur = 0;
                have = false;
            } else {
                plain = false;
            }
        }
        if (have || !nums.empty()) nums.push_back(have ? cur : 0);
        const std::uint8_t m = plain && nums.size() >= 2 ? modifier_param(nums[1]) : mods::none;
        if (!plain) {
            out.push_back(Event{});
        } else if (auto k = letter_key(fin)) {
            out.push_back(key(*k, m));
        } else if (fin == 'Z') {
            out.push_back(key(KeyCode::back_tab, mods::shift));
        } else if (fin == '~' && !nums.empty()) {
            out.push_back(tilde_key(nums[0], m));
        } else if (fin >= 'P' && fin <= 'S') {
            out.push_back(Event::of(Key{KeyCode::function, static_cast<char32_t>(fin - 'P' + 1), m}));
        } else {
            out.push_back(Event{});
        }
        return i + 1;
    }
    if (second == 'O') {
        if (b.size() == 2) {
            if (!final) return 0;
            out.push_back(Event::of(Key::character(U'O', mods::alt | mods::shift)));
            return 2;
        }
        const char fin = static_cast<char>(b[2]);
        if (auto k = letter_key(fin)) out.push_back(key(*k));
        else if (fin >= 'P' && fin <= 'S') out.push_back(Event::of(Key{KeyCode::function, static_cast<char32_t>(fin - 'P' + 1)}));
        else out.push_back(Event{});
        return 3;
    }
    if (second == 0x1B) {
        out.push_back(key(KeyCode::escape));
        return 1;
    }
    // Alt with a key.
    char32_t c = 0;
    bool bad = false;
    const std::size_t n = char_at(1, c, bad);
    if (n == 0) return 0;
    if (bad) {
        out.push_back(key(KeyCode::escape));
        return 1;
    }
    out.push_back(simple_key(c, mods::alt));
    return 1 + n;
}

Result<bool> TtyEvents::poll(std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    // A look that does not wait leaves a sequence that is half read as it is: the rest of it
    // may be on its way (a paste read in the middle of a character), and the next wait will
    // give it time.
    const bool may_flush = limit.count() > 0;
    for (;;) {
        if (!ready_) ready_ = decoder_.next();
        if (ready_) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r < 0) {
            // A signal ends the wait early; the loop looks at what it asked for.
            if (errno == EINTR) return false;
            return fail(text::os_error_text(errno));
        }
        if (r == 0) {
            // Nothing more came: what is pending (a lone ESC) is complete as it is.
            if (may_flush && decoder_.pending()) {
                decoder_.flush();
                continue;
            }
            return false;
        }
        char buf[1024];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return false;
            return fail(text::os_error_text(errno));
        }
        if (n == 0) return fail("terminal input closed");
        decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        if (!ready_) ready_ = decoder_.next();
        if (ready_) return true;
        if (left.count() <= 0) {
            // The wait is over but a sequence is half read: give it a moment to finish.
            pollfd q{fd_, POLLIN, 0};
            if (may_flush && ::poll(&q, 1, 0) <= 0) decoder_.flush();
            if (!ready_) ready_ = decoder_.next();
            return ready_.has_value();
        }
    }
}

Result<Event> TtyEvents::read() {
    if (!ready_) {
        auto r = poll(std::chrono::milliseconds(0));
        if (!r) return fail(r.error());
    }
    if (!ready_) return Event{};
    Event e = *ready_;
    ready_.reset();
    return e;
}

}  // namespace kavo_tui
