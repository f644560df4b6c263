#include "tui/screen.hpp"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <vector>

#include <utf8proc.h>

#include "tui/text.hpp"

namespace kavo_tui {

namespace {

// The width of a code point before any table exists; `wcwidth_known` says whether the C
// library's wcwidth answers in a UTF-8 locale on this thread.
unsigned terminal_width(char32_t c, bool wcwidth_known) {
    if (is_control(c)) return 1;  // drawn as its placeholder
    if (wcwidth_known) {
        const int w = ::wcwidth(static_cast<wchar_t>(c));
        if (w >= 0) return w > 2 ? 2 : static_cast<unsigned>(w);
    }
    // Unicode gives every code point of the CJK planes the wide default; a newer ideograph
    // must not be drawn half its width.
    if (c >= 0x20000 && c <= 0x3FFFD) return 2;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 1;
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    return w <= 0 ? 0 : w == 1 ? 1 : 2;
}

// Two bits a code point, for all of Unicode: every frame asks for the width of each character
// it draws. The C library is asked once per code point, in a UTF-8 locale of its own that
// this thread takes only while the table is built.
class WidthTable {
public:
    WidthTable() : bits_((0x110000 + 3) / 4) {
        const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        const locale_t before = utf8 ? ::uselocale(utf8) : locale_t{};
        for (char32_t c = 0; c <= 0x10FFFF; ++c)
            bits_[c >> 2] = static_cast<std::uint8_t>(bits_[c >> 2] | terminal_width(c, utf8 != locale_t{}) << (c & 3) * 2);
        if (utf8) {
            ::uselocale(before);
            ::freelocale(utf8);
        }
    }
    unsigned operator()(char32_t c) const { return c > 0x10FFFF ? 1 : bits_[c >> 2] >> (c & 3) * 2 & 3; }

private:
    std::vector<std::uint8_t> bits_;
};

constexpr char32_t kZwj = 0x200D;
constexpr std::string_view kZwjUtf8 = "\u200D";

}  // namespace

unsigned char_width(char32_t c) {
    if (c < 0x80) return 1;
    static const WidthTable table;
    return table(c);
}

bool needs_base(char32_t c) {
    if (c < 0x300) return false;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME) return true;
    return char_width(c) == 0 && cat != UTF8PROC_CATEGORY_CF;
}

ClusterScanner::ClusterScanner(char32_t first)
    : prev_(first), control_(is_control(first)), based_(!control_ && needs_base(first)), after_joiner_(first == kZwj),
      kept_(based_ ? 1 : 0), width_(char_width(first) + (based_ ? char_width(kMarkBase) : 0)) {}

ClusterScanner::Step ClusterScanner::take(char32_t d) {
    // A control character stands alone, a carriage return before a line feed too.
    if (control_ || is_control(d)) return Step::ends;
    // Two ASCII characters never join: most text takes no look-up of break rules.
    if (!(prev_ < 0x80 && d < 0x80)) {
        utf8proc_int32_t state = state_;
        const bool brk = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev_),
                                                          static_cast<utf8proc_int32_t>(d), &state);
        state_ = state;
        if (!brk) {
            prev_ = d;
            if (kept_ == kMaxMarks) return Step::dropped;
            ++kept_;
            // tmux draws a character that follows a joiner into the joiner's cell.
            if (!after_joiner_) width_ += char_width(d);
            after_joiner_ = d == kZwj;
            return Step::kept;
        }
    }
    return Step::ends;
}

unsigned next_cluster(std::string_view s, std::size_t& pos, Cluster* out) {
    const char32_t c = text::next_char_lossy(s, pos);
    ClusterScanner scan(c);
    // A cluster that begins with a mark has no character of its own to stand on: a terminal
    // would put the mark on whatever cell comes before it, a cell this cluster does not own.
    // It is drawn on a dotted circle, as Unicode shows a mark alone, and is as wide as that.
    if (out) {
        out->first = scan.control() ? control_placeholder(c) : scan.based() ? kMarkBase : c;
        out->rest.clear();
        if (scan.based()) text::append_utf8(out->rest, c);
    }
    std::size_t rest_end = out ? out->rest.size() : 0;  // the bytes of `rest` up to its last non-joiner
    for (std::size_t next = pos; pos < s.size(); pos = next) {
        const char32_t d = text::next_char_lossy(s, next);
        const auto step = scan.take(d);
        if (step == ClusterScanner::Step::ends) break;
        if (out && step == ClusterScanner::Step::kept) {
            text::append_utf8(out->rest, d);
            if (d != kZwj) rest_end = out->rest.size();
        }
    }
    // A joiner that joins nothing after it is not kept: a terminal would draw the next cell
    // into this one.
    if (out) out->rest.resize(rest_end);
    return scan.width();
}

std::size_t display_width(std::string_view text) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < text.size();) w += next_cluster(text, i);
    return w;
}

void MeasuredText::push_back(char32_t c) {
    const std::size_t at = text_.size();
    text::append_utf8(text_, c);
    if (last_ && last_->take(c) != ClusterScanner::Step::ends) return;
    starts_.push_back(Start{at, width()});
    last_.emplace(c);
}

void MeasuredText::pop_back() {
    if (text_.empty()) return;
    std::size_t p = text_.size() - 1;
    while (p > 0 && (static_cast<unsigned char>(text_[p]) & 0xC0) == 0x80) --p;
    text_.erase(p);
    if (starts_.back().byte == text_.size()) starts_.pop_back();
    last_.reset();
    if (starts_.empty()) return;
    // The last cluster is read again from its start: what went before it stays as it was,
    // as a break never depends on what follows it.
    const std::string_view rest = std::string_view(text_).substr(starts_.back().byte);
    std::size_t i = 0;
    last_.emplace(text::next_char(rest, i));
    while (i < rest.size()) (void)last_->take(text::next_char(rest, i));
}

void MeasuredText::clear() {
    text_.clear();
    starts_.clear();
    last_.reset();
}

std::size_t MeasuredText::width() const { return starts_.empty() ? 0 : starts_.back().col + last_->width(); }

std::string_view MeasuredText::visible(std::size_t cols) const {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), cols,
                                        [](std::size_t c, const Start& s) { return c < s.col; });
    return after == starts_.end() ? std::string_view(text_) : std::string_view(text_).substr(0, after->byte);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

char32_t control_placeholder(char32_t c) {
    // The Control Pictures block has a sign for each C0 control and for DEL, and the sign
    // for a new line serves the two separators; C1 has none.
    if (c < 0x20) return 0x2400 + c;
    if (c == 0x7F) return 0x2421;
    if (c == 0x2028 || c == 0x2029) return 0x2424;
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
    if (at(static_cast<std::uint16_t>(x), uy).ch != kContinuation) return;
    std::uint32_t head = x - 1;
    while (head > area_.x && at(static_cast<std::uint16_t>(head), uy).ch == kContinuation) --head;
    Cell& first = at(static_cast<std::uint16_t>(head), uy);
    first.ch = U' ';
    first.marks.clear();
    for (std::uint32_t k = head + 1; k < area_.right(); ++k) {
        Cell& c = at(static_cast<std::uint16_t>(k), uy);
        if (c.ch != kContinuation) break;
        c.ch = U' ';
    }
}

unsigned Buffer::width_at(std::uint16_t x, std::uint16_t y) const {
    unsigned w = 1;
    while (x + w < area_.right() && at(static_cast<std::uint16_t>(x + w), y).ch == kContinuation) ++w;
    return w;
}

Cell& Buffer::put(std::uint32_t x, std::uint32_t y, char32_t c, unsigned w, const Style& style) {
    split_wide(x, y);
    split_wide(x + w, y);
    const auto uy = static_cast<std::uint16_t>(y);
    Cell& cell = at(static_cast<std::uint16_t>(x), uy);
    cell = Cell{c, style, {}};
    for (unsigned k = 1; k < w; ++k) at(static_cast<std::uint16_t>(x + k), uy) = Cell{kContinuation, style, {}};
    return cell;
}

std::uint32_t Buffer::set_line(std::uint32_t x, std::uint32_t y, const Line& line, std::uint32_t max_x) {
    if (y < area_.y || y >= area_.bottom()) return x;
    max_x = std::min(max_x, area_.right());
    if (x < area_.x) return x;
    Cell* last = nullptr;  // the cell a cluster of zero-width characters joins
    std::size_t marks = 0;  // the characters after its first
    Cluster c;
    for (const Span& span : line) {
        const std::string_view s = span.text;
        for (std::size_t i = 0; i < s.size();) {
            const unsigned w = next_cluster(s, i, &c);
            if (w == 0) {
                if (!last) continue;
                // Only the characters that still fit; a joiner that would end the cell stays out.
                std::string joined;
                text::append_utf8(joined, c.first);
                joined += c.rest;
                for (std::size_t k = 0; k < joined.size() && marks < kMaxMarks; ++marks) {
                    const std::size_t from = k;
                    text::next_char(joined, k);
                    last->marks.append(joined, from, k - from);
                }
                while (last->marks.ends_with(kZwjUtf8)) last->marks.resize(last->marks.size() - kZwjUtf8.size());
                continue;
            }
            if (x + w > max_x) return x;
            last = &put(x, y, c.first, w, span.style);
            last->marks = c.rest;
            marks = 0;
            for (std::size_t k = 0; k < c.rest.size(); ++marks) text::next_char(c.rest, k);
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
