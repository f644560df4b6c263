#include "tui/term.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <utf8proc.h>

#include "tui/text.hpp"

namespace kavo_tui {

Result<Size> FdBackend::size() {
    winsize ws{};
    if (ioctl(fd_, TIOCGWINSZ, &ws) != 0) return fail(text::os_error_text(errno));
    return Size{ws.ws_col, ws.ws_row};
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(text::os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> FdBackend::write(std::string_view bytes) { return write_all(fd_, bytes); }

std::string move_to(Pos p) {
    return "\x1b[" + std::to_string(p.y + 1) + ";" + std::to_string(p.x + 1) + "H";
}

namespace {

void append_colour(std::string& params, const char* lead, const Rgb& c) {
    if (!params.empty()) params += ';';
    params += lead;
    params += std::to_string(c.r);
    params += ';';
    params += std::to_string(c.g);
    params += ';';
    params += std::to_string(c.b);
}

void change_style(std::string& out, const Style& from, const Style& to) {
    if (from == to) return;
    std::string params;
    const auto add = [&](const char* p) {
        if (!params.empty()) params += ';';
        params += p;
    };
    if (from.bold != to.bold) add(to.bold ? "1" : "22");
    if (from.fg != to.fg) {
        if (to.fg) append_colour(params, "38;2;", *to.fg);
        else add("39");
    }
    if (from.bg != to.bg) {
        if (to.bg) append_colour(params, "48;2;", *to.bg);
        else add("49");
    }
    out += "\x1b[";
    out += params;
    out += 'm';
}

// Cells after which the next one is written without a cursor move: characters that every
// terminal draws as wide as the grid does (printable ASCII, box drawing, blocks, Braille, and
// the wide characters of the core CJK, kana, Hangul and fullwidth ranges), alone. After any
// other cell (an emoji, which older terminals draw narrow; a spacing mark, which some join to
// the letter before it; a cluster of several characters) the next cell is placed by an
// explicit move, so a terminal that disagrees never shifts the rest of the row. Every column
// of such a cell is blanked before it is written, so a terminal that draws it narrower
// leaves nothing of an earlier frame in the columns it does not cover.
bool trusted_width(const Cell& cell) {
    const char32_t c = cell.ch;
    if (!cell.marks.empty()) return false;
    if ((c >= 0x20 && c < 0x7F) || (c >= 0x2500 && c <= 0x259F) || (c >= 0x2800 && c <= 0x28FF)) return true;
    if (char_width(c) != 2) return false;
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range wide[] = {
        {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF},
        {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
    };
    for (const auto& r : wide)
        if (c >= r.lo && c <= r.hi) return true;
    return false;
}

// Cells whose width terminals disagree on: a cluster of several characters (a letter with a
// mark or vowel sign, a ZWJ sequence, which terminals with older tables draw emoji by emoji, a
// variation selector, a skin-tone modifier, a flag, a mark on its dotted circle), a mark
// alone, a skin-tone modifier or a regional indicator alone, and a pictograph of the emoji
// planes that the C library counts one column wide (U+1F93B, U+1F946, the text-style
// pictographs), which terminals with Unicode 11 tables draw in two. A terminal may draw one
// wider than the grid, over the cells after it.
bool disputed(const Cell& cell) {
    if (!cell.marks.empty()) return true;
    const char32_t c = cell.ch;
    if (c < 0x300) return false;
    if (c >= 0x1F000 && c <= 0x1FAFF) return char_width(c) == 1 || (c >= 0x1F3FB && c <= 0x1F3FF);
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
}

void erase_columns(std::string& out, unsigned n) {
    out += "\x1b[";
    out += std::to_string(n);
    out += 'X';
}

// The columns from `x` to the end of the cell of `b` that covers column `end - 1`: where a
// cell of `b` reaches past `end`, the range grows to take all of it.
std::uint32_t cover_end(const Buffer& b, std::uint16_t y, std::uint32_t end) {
    while (end < b.area().right() && b.at(static_cast<std::uint16_t>(end), y).ch == kContinuation) ++end;
    return end;
}

std::uint32_t head_of(const Buffer& b, std::uint16_t y, std::uint32_t x) {
    while (x > b.area().x && b.at(static_cast<std::uint16_t>(x), y).ch == kContinuation) --x;
    return x;
}

}  // namespace

std::string diff(const Buffer& prev, const Buffer& next) {
    std::string out;
    const Rect a = next.area();
    const bool same_area = prev.area() == a;
    Style cur;
    bool placed = false;  // the terminal's cursor is known to stand at `at`
    bool risky = false;   // a disputed cell is written
    Pos at;
    std::vector<char> write(a.width);  // per column of a row: its cell is written
    for (std::uint32_t y = a.y; y < a.bottom(); ++y) {
        const auto uy = static_cast<std::uint16_t>(y);
        const auto col = [&](std::uint32_t x) { return static_cast<std::uint16_t>(x); };
        // What a terminal drew for a disputed cell may reach past the cell's columns, up to the
        // row's right border. So once anything in a row with such a cell (in this frame or in
        // the one shown) changes, the row is written again from that cell to its end, the
        // border included: whatever a terminal did, the damage ends with the next frame.
        std::uint32_t rewrite_from = a.right(), x = a.x;
        if (same_area) {
            while (x < a.right() && prev.at(col(x), uy) == next.at(col(x), uy)) ++x;
            if (x == a.right()) continue;  // an unchanged row
            for (std::uint32_t k = a.x; k < a.right() && rewrite_from == a.right(); ++k)
                if (disputed(next.at(col(k), uy)) || disputed(prev.at(col(k), uy))) rewrite_from = k;
            x = std::min(x, rewrite_from);
        }
        // The cells to write: the changed ones and the rest of the row from a disputed cell.
        // A character shown that a written cell covers only in part is erased whole, so every
        // cell it lay under is written too, and so on until no written cell covers part of a
        // character shown or leaves part of itself unwritten: a terminal is never asked to put
        // something over half of a wide character, which terminals resolve each their own way
        // (tmux wipes the cell before a wide character's right half when that half is written).
        std::fill(write.begin(), write.end(), 0);
        const auto w_at = [&](std::uint32_t k) -> char& { return write[k - a.x]; };
        for (std::uint32_t k = x; k < a.right(); ++k)
            w_at(k) = !same_area || k >= rewrite_from || !(prev.at(col(k), uy) == next.at(col(k), uy));
        for (bool grew = same_area; grew;) {
            grew = false;
            for (std::uint32_t k = x; k < a.right(); ++k) {
                if (!w_at(k)) continue;
                for (const Buffer* b : {&prev, &next}) {
                    const std::uint32_t lo = head_of(*b, uy, k), hi = cover_end(*b, uy, k + 1);
                    for (std::uint32_t j = lo; j < hi; ++j) {
                        if (w_at(j)) continue;
                        w_at(j) = 1;
                        grew = true;
                    }
                    if (lo < x) x = lo;
                }
            }
        }
        std::uint32_t erased_to = x;  // the columns shown before it are blank or written
        for (; x < a.right(); ++x) {
            const auto ux = col(x);
            const Cell& n = next.at(ux, uy);
            if (n.ch == kContinuation || !w_at(x)) continue;
            const unsigned w = next.width_at(ux, uy);
            // What is shown under this cell's columns, up to the end of the last character there.
            const std::uint32_t shown_end = same_area ? cover_end(prev, uy, std::max<std::uint32_t>(x + w, erased_to)) : x + w;
            const bool straddles = shown_end > x + w && shown_end > erased_to;
            if (!(placed && at == Pos{ux, uy})) out += move_to(Pos{ux, uy});
            change_style(out, cur, n.style);
            cur = n.style;
            // A cell is written in one piece, all its characters together; its continuations
            // are never written on their own.
            placed = trusted_width(n);
            if (!placed || straddles) {
                erase_columns(out, static_cast<unsigned>(std::max<std::uint32_t>(shown_end, x + w) - x));
                erased_to = std::max(erased_to, shown_end);
            }
            risky = risky || disputed(n);
            text::append_utf8(out, n.ch);
            out += n.marks;
            at = Pos{static_cast<std::uint16_t>(x + w), uy};
        }
    }
    if (cur != Style{}) out += "\x1b[0m";
    // A terminal that draws a disputed cell wider than the grid must not carry what passes
    // the right edge into the next row: no automatic wrap while such a frame is written.
    if (risky) {
        out.insert(0, kNoAutowrap);
        out += kAutowrap;
    }
    return out;
}

Result<Terminal> Terminal::create(Backend& backend) {
    auto size = backend.size();
    if (!size) return fail(size.error());
    return Terminal(backend, Rect{0, 0, size->cols, size->rows});
}

void Terminal::resize(Rect area) {
    prev_ = Buffer(area);
    next_ = Buffer(area);
}

Result<void> Terminal::clear() {
    prev_.reset();
    cursor_.reset();
    if (auto w = backend_->write("\x1b[2J"); !w) return w;
    return backend_->flush();
}

Result<void> Terminal::draw(const std::function<void(Frame&)>& fn) {
    next_.reset();
    Frame frame(next_);
    fn(frame);
    std::string out = diff(prev_, next_);
    const bool wrote = !out.empty();
    if (const auto& c = frame.cursor()) {
        if (wrote || cursor_ != c) out += move_to(*c);
        if (cursor_hidden_) out += kShowCursor;
        cursor_hidden_ = false;
        cursor_ = c;
    } else {
        if (!cursor_hidden_) out += kHideCursor;
        cursor_hidden_ = true;
        if (wrote) cursor_.reset();
    }
    std::swap(prev_, next_);
    if (out.empty()) return {};
    if (auto w = backend_->write(out); !w) return w;
    return backend_->flush();
}

Result<void> Terminal::show_cursor() {
    cursor_hidden_ = false;
    if (auto w = backend_->write(kShowCursor); !w) return w;
    return backend_->flush();
}

Result<RawMode> RawMode::enable(int fd) {
    RawMode m;
    if (tcgetattr(fd, &m.saved_) != 0) return fail(text::os_error_text(errno));
    termios raw = m.saved_;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return fail(text::os_error_text(errno));
    m.fd_ = fd;
    m.active_ = true;
    return m;
}

Result<void> RawMode::disable() {
    if (!active_) return {};
    if (tcsetattr(fd_, TCSANOW, &saved_) != 0) return fail(text::os_error_text(errno));
    active_ = false;
    return {};
}

}  // namespace kavo_tui
