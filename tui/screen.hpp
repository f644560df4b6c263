#pragma once
// The drawing half of the client's small terminal UI layer: a grid of cells (one character,
// 24-bit foreground and background, bold), styled spans and lines, rounded-border blocks,
// division of an area into rows, and one-line paragraphs cut at the area's edge. Nothing
// here touches the terminal; term.hpp turns buffers into escape sequences.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/text.hpp"

namespace kavo_tui {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Style {
    std::optional<Rgb> fg;  // none: the terminal's default colour
    std::optional<Rgb> bg;
    bool bold = false;
    friend bool operator==(const Style&, const Style&) = default;
};

struct Span {
    std::string text;  // UTF-8
    Style style;
};
using Line = std::vector<Span>;

struct Rect {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
    std::uint32_t right() const { return std::uint32_t{x} + width; }
    std::uint32_t bottom() const { return std::uint32_t{y} + height; }
};

struct Pos {
    std::uint16_t x = 0, y = 0;
    friend bool operator==(const Pos&, const Pos&) = default;
};

// Columns a character takes on a terminal: what the C library's wcwidth gives in a UTF-8
// locale, as tmux counts on Linux and xterm and VTE-based terminals agree: 2 for East Asian
// Wide and Fullwidth characters and emoji shown as emoji by default, 1 for spacing marks (the
// vowel signs of Devanagari, Tamil, ...), 0 for combining marks, joiners, variation selectors
// and Hangul conjoining vowels and finals. Only a printable character that wcwidth does not
// know (one of a newer Unicode, such as the newest emoji) takes utf8proc's width, and every
// code point of the CJK planes counts 2. A control character, the line and the paragraph
// separator count as their placeholder: 1. The process's locale is never changed.
unsigned char_width(char32_t c);

// A character that must never reach the terminal as it is: C0 controls, DEL, C1, and the
// line and paragraph separators (which some terminals take as a line end).
bool is_control(char32_t c);
// What is drawn in place of a control character: a visible sign one column wide, so that
// no text can move the cursor, change colours or retitle the terminal.
char32_t control_placeholder(char32_t c);

// A cell's text holds at most this many characters after its first (combining marks,
// joiners, the rest of an emoji sequence); a text can pile up any number of them on one
// character, and the rest are dropped.
inline constexpr std::size_t kMaxMarks = 15;

// What a cluster that begins with a mark (a combining mark, a vowel sign, a Hangul vowel or
// final without its leading consonant) is drawn on: U+25CC DOTTED CIRCLE, the base Unicode
// shows a mark alone on.
inline constexpr char32_t kMarkBase = 0x25CC;
// Whether a cluster that begins with `c` is drawn on kMarkBase: a mark of any kind, or a
// character that takes no column and is not a format character (joiners, the zero-width
// space and the direction marks join the cell before them, on a terminal as in the grid).
bool needs_base(char32_t c);

// One grapheme cluster (what a reader takes for one character: a letter with its marks and
// vowel signs, an emoji sequence, a flag) as a cell of the grid holds it.
struct Cluster {
    char32_t first = U' ';  // a control character's placeholder or kMarkBase stands in for it
    std::string rest;       // the characters after it, as UTF-8: at most kMaxMarks, never a final joiner
};
// The cluster rules one character at a time: a scanner begins a cluster with its first
// character and is handed the ones after it, each of which continues the cluster (kept, or
// dropped past kMaxMarks) or ends it. next_cluster reads texts with it, MeasuredText keeps a
// growing text's width with it.
class ClusterScanner {
public:
    enum class Step { kept, dropped, ends };
    explicit ClusterScanner(char32_t first);
    Step take(char32_t next);
    // The columns of the cluster so far.
    unsigned width() const { return width_; }
    bool control() const { return control_; }
    // Drawn on kMarkBase.
    bool based() const { return based_; }

private:
    char32_t prev_;
    std::int32_t state_ = 0;  // of the break rules
    bool control_, based_, after_joiner_;
    std::size_t kept_;  // characters after the first
    unsigned width_;
};

// Reads the cluster that starts at byte `pos` of `text` (any bytes: a maximal invalid subpart
// counts as U+FFFD) and moves `pos` past it, dropped characters included; `out`, when given,
// receives it. A control character is a cluster of its own. Returns the columns it takes, as
// tmux draws it written in one piece: the sum of its characters' widths, except that a
// character after a zero-width joiner is drawn into the joiner's cell (so a ZWJ sequence
// takes the columns of its first emoji, while an emoji with a skin-tone modifier takes both's),
// and a cluster drawn on kMarkBase takes its column too; 0 for a cluster of zero-width
// format characters alone.
unsigned next_cluster(std::string_view text, std::size_t& pos, Cluster* out = nullptr);
// The sum of the widths of a text's clusters.
std::size_t display_width(std::string_view text);

// Valid UTF-8 that changes only at its end, one character at a time, and keeps its
// display_width as it changes: adding a character costs what that character costs, and
// taking the last one away costs the length of the cluster it belonged to.
class MeasuredText {
public:
    MeasuredText() = default;
    explicit MeasuredText(std::string_view valid) { append(valid); }
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    std::size_t width() const;
    void push_back(char32_t c);
    void append(std::string_view valid) {
        for (std::size_t i = 0; i < valid.size();) push_back(text::next_char(valid, i));
    }
    void pop_back();  // the last character, if any
    void clear();
    // The text up to the first cluster that starts past `cols` columns: all of it that can be
    // seen in that many columns, whatever its length.
    std::string_view visible(std::size_t cols) const;

private:
    struct Start {
        std::size_t byte, col;  // where a cluster starts, and the columns before it
    };
    std::string text_;
    std::vector<Start> starts_;
    std::optional<ClusterScanner> last_;  // the last cluster, which the next character may continue
};

struct Cell {
    // The cluster's first character, or kContinuation for a column after the first of a cell
    // that takes more than one, which is never written to the terminal on its own.
    char32_t ch = U' ';
    Style style;
    // The rest of the cluster, as UTF-8 (Cluster::rest).
    std::string marks;
    friend bool operator==(const Cell&, const Cell&) = default;
};
inline constexpr char32_t kContinuation = 0;

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Rect area);

    const Rect& area() const { return area_; }
    const Cell& at(std::uint16_t x, std::uint16_t y) const;
    Cell& at(std::uint16_t x, std::uint16_t y);
    const std::vector<Cell>& cells() const { return cells_; }
    void reset();  // every cell blank, default style

    // Writes the spans from (x, y) to the right, one cluster per cell, never past `max_x`
    // (exclusive) nor the buffer's edge: a cluster that does not fit whole ends the line
    // there, so the cells it would have straddled keep what they held. A cluster of
    // zero-width characters alone joins the cell written before it by this call (with none,
    // it is dropped). Returns the column after the last cell written.
    std::uint32_t set_line(std::uint32_t x, std::uint32_t y, const Line& line, std::uint32_t max_x);
    // Writes one character of `w` columns (at least 1, inside the buffer) at (x, y).
    Cell& put(std::uint32_t x, std::uint32_t y, char32_t c, unsigned w, const Style& style);
    void fill(Rect r, const Cell& c);
    // Columns the cell at (x, y) takes: 1 and the continuations after it.
    unsigned width_at(std::uint16_t x, std::uint16_t y) const;

private:
    // Before column x is written on its own: a cell of several columns that lie on both
    // sides of x becomes blanks, so no part of one is ever left without the rest.
    void split_wide(std::uint32_t x, std::uint32_t y);

    Rect area_;
    std::vector<Cell> cells_;
};

// One frame being drawn: the buffer plus the cursor the frame wants (none hides it).
class Frame {
public:
    explicit Frame(Buffer& buf) : buf_(buf) {}
    Rect area() const { return buf_.area(); }
    Buffer& buffer() { return buf_; }
    void set_cursor(Pos p) { cursor_ = p; }
    const std::optional<Pos>& cursor() const { return cursor_; }

private:
    Buffer& buf_;
    std::optional<Pos> cursor_;
};

// The part of `r` that lies inside `bounds`.
Rect clip(Rect r, Rect bounds);

// A block with borders on all four sides in the rounded set and a title at the left end of
// the top border. Returns the area inside the borders.
Rect render_block(Frame& f, Rect area, Style border, const Line& title);

struct Constraint {
    enum class Kind { length, min } kind;
    std::uint16_t n;
    static Constraint length(std::uint16_t n) { return {Kind::length, n}; }
    static Constraint min(std::uint16_t n) { return {Kind::min, n}; }
};
// Divides `area` into rows from top to bottom. When the area has room for every constraint,
// each gets its number and the rows left over go to the "at least" constraints (the first
// takes the remainder); otherwise the constraints are served in order with what is left.
std::vector<Rect> split_rows(Rect area, const std::vector<Constraint>& constraints);

enum class Align { left, centre };
// One line per row from the top of `area`, without wrapping, each cut at the area's right
// edge. The area is blanked first, so the paragraph owns every cell of it.
void render_paragraph(Frame& f, Rect area, const std::vector<Line>& lines, Align align = Align::left);

std::size_t line_width(const Line& line);

}  // namespace kavo_tui
