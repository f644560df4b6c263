#include "tui/screen.hpp"

#include <algorithm>
#include <array>

#include <utf8proc.h>

#include "tui/text.hpp"

namespace kavo_tui {

namespace {

unsigned terminal_width(char32_t c) {
    if (is_control(c)) return 1;  // drawn as its placeholder
    // Unicode gives every code point of the CJK planes the wide default; utf8proc knows only
    // the ideographs its tables hold, and a newer one must not be drawn half its width.
    if (c >= 0x20000 && c <= 0x3FFFD) return 2;
    if (c > 0x10FFFF) return 1;
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    return w <= 0 ? 0 : w == 1 ? 1 : 2;
}

}  // namespace

unsigned char_width(char32_t c) {
    if (c < 0x7F) return 1;
    // Every frame asks for the width of each character it draws: the Basic Multilingual Plane,
    // where nearly all of them lie, is looked up once.
    static const auto bmp = [] {
        std::array<std::uint8_t, 0x10000> t{};
        for (char32_t k = 0; k < t.size(); ++k) t[k] = static_cast<std::uint8_t>(terminal_width(k));
        return t;
    }();
    return c < bmp.size() ? bmp[c] : terminal_width(c);
}

std::size_t display_width(std::string_view text) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < text.size();) w += char_width(text::next_char_lossy(text, i));
    return w;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

char32_t control_placeholder(char32_t c) {
    // The Control Pictures block has a sign for each C0 control and for DEL; C1 has none.
    if (c < 0x20) return 0x2400 + c;
    if (c == 0x7F) return 0x2421;
    return 0xFFFD;
}

Buffer::Buffer(Rect area) : area_(area), cells_(std::size_t{area.width} * area.height) {}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
    return cells_[std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + (x - area_.x)];
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
    return cells_[std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + (x - area_.x)];
}

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Buffer::split_wide(std::uint32_t x, std::uint32_t y) {
    if (x <= area_.x || x >= area_.right()) return;
    const auto uy = static_cast<std::uint16_t>(y);
    Cell& right = at(static_cast<std::uint16_t>(x), uy);
    if (right.ch != kContinuation) return;
    Cell& left = at(static_cast<std::uint16_t>(x - 1), uy);
    left.ch = U' ';
    left.marks.clear();
    right.ch = U' ';
}

Cell& Buffer::put(std::uint32_t x, std::uint32_t y, char32_t c, unsigned w, const Style& style) {
    split_wide(x, y);
    split_wide(x + w, y);
    const auto uy = static_cast<std::uint16_t>(y);
    Cell& cell = at(static_cast<std::uint16_t>(x), uy);
    cell = Cell{c, style, {}};
    if (w == 2) at(static_cast<std::uint16_t>(x + 1), uy) = Cell{kContinuation, style, {}};
    return cell;
}

std::uint32_t Buffer::set_line(std::uint32_t x, std::uint32_t y, const Line& line, std::uint32_t max_x) {
    if (y < area_.y || y >= area_.bottom()) return x;
    max_x = std::min(max_x, area_.right());
    if (x < area_.x) return x;
    Cell* last = nullptr;  // the cell a zero-width character joins
    std::size_t marks = 0;
    for (const Span& span : line) {
        const std::string_view s = span.text;
        for (std::size_t i = 0; i < s.size();) {
            char32_t c = text::next_char_lossy(s, i);
            if (is_control(c)) c = control_placeholder(c);
            const unsigned w = char_width(c);
            if (w == 0) {
                if (last && marks < kMaxMarks) {
                    text::append_utf8(last->marks, c);
                    ++marks;
                }
                continue;
            }
            if (x + w > max_x) return x;
            last = &put(x, y, c, w, span.style);
            marks = 0;
            x += w;
        }
    }
    return x;
}

void Buffer::fill(Rect r, const Cell& c) {
    r = clip(r, area_);
    for (std::uint32_t y = r.y; y < r.bottom(); ++y) {
        split_wide(r.x, y);
        split_wide(r.right(), y);
        for (std::uint32_t x = r.x; x < r.right(); ++x) at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)) = c;
    }
}

Rect clip(Rect r, Rect b) {
    const std::uint32_t x0 = std::max<std::uint32_t>(r.x, b.x), y0 = std::max<std::uint32_t>(r.y, b.y);
    const std::uint32_t x1 = std::min(r.right(), b.right()), y1 = std::min(r.bottom(), b.bottom());
    if (x1 <= x0 || y1 <= y0) return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0), 0, 0};
    return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0), static_cast<std::uint16_t>(x1 - x0),
                static_cast<std::uint16_t>(y1 - y0)};
}

Rect render_block(Frame& f, Rect area, Style border, const Line& title) {
    area = clip(area, f.area());
    if (area.width == 0 || area.height == 0) return area;
    Buffer& buf = f.buffer();
    const auto put = [&](std::uint32_t x, std::uint32_t y, char32_t c) { buf.put(x, y, c, 1, border); };
    const std::uint32_t x0 = area.x, y0 = area.y, x1 = area.right() - 1, y1 = area.bottom() - 1;
    for (std::uint32_t x = x0; x <= x1; ++x) {
        put(x, y0, U'─');
        put(x, y1, U'─');
    }
    for (std::uint32_t y = y0; y <= y1; ++y) {
        put(x0, y, U'│');
        put(x1, y, U'│');
    }
    put(x0, y0, U'╭');
    put(x1, y0, U'╮');
    put(x0, y1, U'╰');
    put(x1, y1, U'╯');
    if (area.width > 2) buf.set_line(x0 + 1, y0, title, x1);
    if (area.width < 2 || area.height < 2) return Rect{area.x, area.y, 0, 0};
    return Rect{static_cast<std::uint16_t>(x0 + 1), static_cast<std::uint16_t>(y0 + 1),
                static_cast<std::uint16_t>(area.width - 2), static_cast<std::uint16_t>(area.height - 2)};
}

std::vector<Rect> split_rows(Rect area, const std::vector<Constraint>& cs) {
    std::vector<std::uint16_t> rows(cs.size(), 0);
    std::uint32_t wanted = 0;
    for (const auto& c : cs) wanted += c.n;
    if (wanted <= area.height) {
        std::uint32_t left = area.height - wanted;
        std::size_t mins = 0;
        for (const auto& c : cs) mins += c.kind == Constraint::Kind::min;
        bool first = true;
        for (std::size_t i = 0; i < cs.size(); ++i) {
            rows[i] = cs[i].n;
            if (cs[i].kind == Constraint::Kind::min) {
                const std::uint32_t share = static_cast<std::uint32_t>(left / mins) + (first ? left % mins : 0);
                rows[i] = static_cast<std::uint16_t>(rows[i] + share);
                first = false;
            }
        }
    } else {
        std::uint32_t left = area.height;
        for (std::size_t i = 0; i < cs.size(); ++i) {
            rows[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(cs[i].n, left));
            left -= rows[i];
        }
    }
    std::vector<Rect> out;
    std::uint32_t y = area.y;
    for (const auto r : rows) {
        out.push_back(Rect{area.x, static_cast<std::uint16_t>(y), area.width, r});
        y += r;
    }
    return out;
}

std::size_t line_width(const Line& line) {
    std::size_t w = 0;
    for (const auto& s : line) w += display_width(s.text);
    return w;
}

void render_paragraph(Frame& f, Rect area, const std::vector<Line>& lines, Align align) {
    area = clip(area, f.area());
    f.buffer().fill(area, Cell{});
    for (std::size_t i = 0; i < lines.size() && i < area.height; ++i) {
        std::uint32_t x = area.x;
        if (align == Align::centre) {
            const std::size_t w = line_width(lines[i]);
            if (w < area.width) x += static_cast<std::uint32_t>((area.width - w) / 2);
        }
        f.buffer().set_line(x, area.y + static_cast<std::uint32_t>(i), lines[i], area.right());
    }
}

}  // namespace kavo_tui
