#include "kavo_core/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include <utf8proc.h>

namespace kavo_core::text {

namespace {

// Length of the valid sequence starting at s[i], or 0 with `bad` set to the length of the
// maximal invalid subpart (at least 1) when the bytes there are not a valid character.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) { bad = k; return 0; }
        const unsigned char t = b(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (t < l || t > h) { bad = k; return 0; }
    }
    return need + 1;
}

}  // namespace

std::size_t cut_char_tail(std::string_view s) {
    for (std::size_t i = s.size() > 3 ? s.size() - 3 : 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0xC2 || c > 0xF4) continue;  // not the first byte of a character
        std::size_t bad = 0;
        if (sequence_at(s, i, bad) == 0 && i + bad == s.size()) return bad;
    }
    return 0;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        // Eight ASCII bytes at a time: most of a JSON line or a prompt is ASCII.
        while (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i == s.size()) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
        const std::size_t n = sequence_at(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string valid_utf8(std::string s) { return is_valid_utf8(s) ? std::move(s) : lossy_utf8(s); }

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        const std::size_t n = sequence_at(s, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

char32_t next_char(std::string_view s, std::size_t& pos) {
    const auto b = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[k]); };
    const char32_t c = b(pos);
    if (c < 0x80) { pos += 1; return c; }
    if (c < 0xE0 && pos + 1 < s.size()) {
        char32_t r = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
        pos += 2;
        return r;
    }
    if (c < 0xF0 && pos + 2 < s.size()) {
        char32_t r = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
        pos += 3;
        return r;
    }
    if (pos + 3 < s.size()) {
        char32_t r = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
                     (b(pos + 3) & 0x3F);
        pos += 4;
        return r;
    }
    // Truncated input: never read past the end.
    pos = s.size();
    return 0xFFFD;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::size_t char_prefix_bytes(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    while (n > 0 && pos < s.size()) {
        next_char(s, pos);
        --n;
    }
    return pos;
}

std::string_view cut_chars(std::string_view s, std::size_t n) { return s.substr(0, char_prefix_bytes(s, n)); }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!is_white_space(next_char(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t p = start;
        if (!is_white_space(next_char(s.substr(0, end), p))) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    for (std::size_t p; (p = s.find(from)) != std::string_view::npos; s.remove_prefix(p + from.size())) {
        out += s.substr(0, p);
        out += to;
    }
    out += s;
    return out;
}

namespace {

template <class U>
std::optional<U> parse_magnitude(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    U v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const U d = static_cast<U>(c - '0');
        if (v > (std::numeric_limits<U>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    return parse_magnitude<T>(s);
}

template <class T>
std::optional<T> parse_signed(std::string_view s) {
    using U = std::make_unsigned_t<T>;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    auto m = parse_magnitude<U>(s);
    if (!m) return std::nullopt;
    const U limit = neg ? static_cast<U>(std::numeric_limits<T>::max()) + 1 : static_cast<U>(std::numeric_limits<T>::max());
    if (*m > limit) return std::nullopt;
    if (neg) return static_cast<T>(0 - *m);
    return static_cast<T>(*m);
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_unsigned<std::uint64_t>(s); }
std::optional<std::uint32_t> parse_u32(std::string_view s) { return parse_unsigned<std::uint32_t>(s); }
std::optional<std::int64_t> parse_i64(std::string_view s) { return parse_signed<std::int64_t>(s); }
std::optional<std::int32_t> parse_i32(std::string_view s) { return parse_signed<std::int32_t>(s); }

namespace {

// Characters that a reader cannot see but that move lines or reorder what is read.
bool breaks_line_or_order(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// The format characters (general category Cf) that `breaks_line_or_order` leaves out.
bool other_format_char(char32_t c) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range kRanges[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
        {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200D},   {0x2060, 0x2064},   {0x206A, 0x206F},
        {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const auto& r : kRanges)
        if (c >= r.lo && c <= r.hi) return true;
    return false;
}

// Default_Ignorable_Code_Point, assigned or not: a renderer that does not know one draws
// nothing for it.
bool default_ignorable(char32_t c) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range kRanges[] = {
        {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
        {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
        {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& r : kRanges)
        if (c >= r.lo && c <= r.hi) return true;
    return false;
}

bool private_use(char32_t c) {
    return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

bool noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// The Unicode properties of a character, looked up once for all the questions below.
using Props = utf8proc_property_t;
const Props& props(char32_t c) { return *utf8proc_get_property(static_cast<utf8proc_int32_t>(c)); }

bool unassigned(const Props& p) { return p.category == UTF8PROC_CATEGORY_CN; }

bool variation_selector(char32_t c) {
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x180B && c <= 0x180D) ||
           c == 0x180F;
}

bool combining_mark(const Props& p) {
    switch (p.category) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME: return true;
        default: return false;
    }
}

bool combining_mark(char32_t c) { return combining_mark(props(c)); }

bool pictograph(char32_t c) { return props(c).boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC; }

// A character the bidirectional algorithm lays out right to left (classes R and AL), or that
// turns the neutrals beside it into a right-to-left run (AN, the Arabic-Indic digits): next to
// one, quotation marks, commas, digits and whole arguments swap places when the line is drawn.
// Without any of them a line that starts left to right is drawn in the order it is written.
// Every character of the ranges whose characters are right to left by default counts too,
// whatever its own class: a display whose tables are older than the character takes it as
// right to left (FriBidi 1.0.8 so moves the marks U+0898 and U+10F46 after a Latin letter,
// and the ligature U+FD40).
bool right_to_left(char32_t c, const Props& p) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range kRanges[] = {
        {0x0590, 0x08FF}, {0xFB1D, 0xFDCF}, {0xFDF0, 0xFDFF}, {0xFE70, 0xFEFF}, {0x10800, 0x10FFF}, {0x1E800, 0x1EFFF},
    };
    for (const auto& r : kRanges)
        if (c >= r.lo && c <= r.hi) return true;
    switch (p.bidi_class) {
        case UTF8PROC_BIDI_CLASS_R:
        case UTF8PROC_BIDI_CLASS_AL:
        case UTF8PROC_BIDI_CLASS_AN: return true;
        default: return false;
    }
}

bool keycap_base(char32_t c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }

constexpr char32_t kKeycap = 0x20E3;

// A character next to the one being written: absent at either end of the text, and after
// a byte that is not UTF-8 (shown as an escape).
struct Near {
    bool present = false;
    char32_t c = 0;
    bool escaped = false;  // the one before: written as an escape
};

// For `Unseen::all`: a selector is seen only as part of the emoji sequence it belongs to (a
// text-or-emoji presentation, a keycap); after a letter it changes nothing visible, so two
// texts that read alike would differ. A mark shows only on a character of its own shown
// before it; opening a value it draws onto the quotation mark and reads as part of it.
bool unseen_in_context(char32_t c, const Props& p, const Near& before, const Near& after) {
    if (variation_selector(c)) {
        if (!before.present || before.escaped) return true;
        if ((c == 0xFE0E || c == 0xFE0F) && pictograph(before.c)) return false;
        return !(c == 0xFE0F && keycap_base(before.c) && after.present && after.c == kKeycap);
    }
    if (default_ignorable(c) || private_use(c) || noncharacter(c) || unassigned(p)) return true;
    if (combining_mark(p))
        return !before.present || before.escaped || before.c == '"' || is_white_space(before.c);
    return false;
}

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void append_escape(std::string& out, char32_t c) {
    if (c == '\n') {
        out += "\\n";
    } else if (c == '\r') {
        out += "\\r";
    } else if (c == '\t') {
        out += "\\t";
    } else if (c > 0xFFFF) {
        const char32_t v = c - 0x10000;
        append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
        append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
        append_u_escape(out, static_cast<unsigned>(c));
    }
}

bool printable_ascii(char c) { return c >= 0x20 && c < 0x7F; }

// Goes through `s`: each run of printable ASCII characters, which are all written as they
// are, goes to `plain(run)` whole; every other character (or byte that is not part of a
// valid UTF-8 character) to `emit(written, raw)`: what it is written as, and the character
// when it is written as itself.
template <class Plain, class Emit>
void escape_each(std::string_view s, Unseen which, Plain&& plain, Emit&& emit) {
    static constexpr char kHex[] = "0123456789abcdef";
    Near before;
    std::string escape;  // one escape at a time: at most 12 bytes, held in the string itself
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (printable_ascii(s[i])) {
            std::size_t end = i + 1;
            while (end < s.size() && printable_ascii(s[end])) ++end;
            plain(s.substr(i, end - i));
            before = {true, static_cast<unsigned char>(s[end - 1]), false};
            i = end;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = sequence_at(s, i, bad);
        if (n == 0) {
            // Each byte of an invalid sequence on its own: the reader sees exactly what came.
            escape = "\\x";
            escape += kHex[b >> 4];
            escape += kHex[b & 0xF];
            ++i;
            before = {};
            emit(std::string_view(escape), std::optional<char32_t>());
            continue;
        }
        std::size_t pos = i;
        const char32_t c = next_char(s, pos);
        bool escaped = breaks_line_or_order(c);
        if (!escaped && which == Unseen::all) {
            // Only a selector looks at the character after it (a keycap's U+20E3).
            Near after;
            std::size_t next_bad = 0;
            if (variation_selector(c) && pos < s.size() && sequence_at(s, pos, next_bad) != 0) {
                std::size_t p = pos;
                after = {true, next_char(s, p), false};
            }
            const Props& p = props(c);
            escaped = other_format_char(c) || right_to_left(c, p) || unseen_in_context(c, p, before, after);
        }
        const std::size_t from = i;
        i += n;
        before = {true, c, escaped};
        if (escaped) {
            escape.clear();
            append_escape(escape, c);
            emit(std::string_view(escape), std::optional<char32_t>());
        } else {
            emit(s.substr(from, n), std::optional<char32_t>(c));
        }
    }
}

// One character of a text (or one byte that is not UTF-8) as `escape_unseen_ends` writes it:
// its bytes, the characters they show (an escape is ASCII, one character a byte), and whether
// it is a raw character that draws onto the one before it, before which no cut may fall.
struct Piece {
    std::uint8_t bytes;
    std::uint8_t chars;
    bool attaches;
};

// Written pieces in order. Those let go of at the front are erased once they are as many as
// those kept, so a window that moves along a text of any length holds about twice its own size
// and moves each byte a bounded number of times.
class Pieces {
public:
    void push_back(std::string_view written, Piece p) {
        text_.append(written);
        pieces_.push_back(p);
        chars_ += p.chars;
    }
    // Printable ASCII characters, each a piece of its own.
    void push_plain(std::string_view run) {
        text_.append(run);
        pieces_.insert(pieces_.end(), run.size(), Piece{1, 1, false});
        chars_ += run.size();
    }
    void clear() {
        text_.clear();
        pieces_.clear();
        first_ = first_byte_ = chars_ = 0;
    }
    void pop_front() {
        const Piece& p = pieces_[first_];
        first_byte_ += p.bytes;
        chars_ -= p.chars;
        ++first_;
        if (first_ >= kSlack && first_ * 2 >= pieces_.size()) {
            pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(first_));
            text_.erase(0, first_byte_);
            first_ = first_byte_ = 0;
        }
    }
    std::size_t size() const { return pieces_.size() - first_; }
    const Piece& operator[](std::size_t k) const { return pieces_[first_ + k]; }
    // The characters the pieces kept show.
    std::size_t chars() const { return chars_; }
    std::string_view text() const { return std::string_view(text_).substr(first_byte_); }

private:
    static constexpr std::size_t kSlack = 1024;
    std::string text_;
    std::vector<Piece> pieces_;
    std::size_t first_ = 0, first_byte_ = 0, chars_ = 0;
};

}  // namespace

void escape_unseen_into(std::string& out, std::string_view s, Unseen which) {
    out.reserve(out.size() + s.size());
    const auto append = [&](std::string_view written) { out += written; };
    escape_each(s, which, append, [&](std::string_view written, std::optional<char32_t>) { append(written); });
}

std::string escape_unseen(std::string_view s, Unseen which) {
    std::string out;
    escape_unseen_into(out, s, which);
    return out;
}

std::string escape_unseen_ends(std::string_view s, std::size_t head, std::size_t tail,
                               const std::function<std::string(std::size_t)>& marker) {
    // One pass, keeping only what may be shown: the text is as long as a model or a peer made
    // it (tens of megabytes), what is shown a few thousand characters.
    const std::size_t bound = head > std::numeric_limits<std::size_t>::max() - tail
                                  ? std::numeric_limits<std::size_t>::max()
                                  : head + tail;
    // The beginning, up to the first piece past the bound: the whole text when it stays
    // within it, else where the head is cut from.
    Pieces front;
    // The last pieces that fit in `tail` characters: where the tail is cut from.
    Pieces back;
    std::size_t total = 0;
    const auto plain = [&](std::string_view run) {
        std::size_t k = 0;
        for (; k < run.size() && total <= bound; ++k, ++total) front.push_plain(run.substr(k, 1));
        total += run.size() - k;
        // A run as long as the tail leaves only its own end in it.
        if (run.size() >= tail) back.clear();
        back.push_plain(run.size() >= tail ? run.substr(run.size() - tail) : run);
        while (back.chars() > tail) back.pop_front();
    };
    escape_each(s, Unseen::all, plain, [&](std::string_view written, std::optional<char32_t> raw) {
        const bool attaches = raw && (combining_mark(*raw) || variation_selector(*raw));
        const Piece p{static_cast<std::uint8_t>(written.size()),
                      static_cast<std::uint8_t>(raw ? 1 : written.size()), attaches};
        if (total <= bound) front.push_back(written, p);
        total += p.chars;
        back.push_back(written, p);
        while (back.chars() > tail) back.pop_front();
    });
    if (total <= bound) return std::string(front.text());

    // The head: the first pieces that fit in `head` characters (the front holds more than
    // that), but never ending before a piece that draws onto the one before it.
    std::size_t h = 0, head_chars = 0, head_bytes = 0;
    while (h < front.size() && head_chars + front[h].chars <= head) {
        head_chars += front[h].chars;
        head_bytes += front[h++].bytes;
    }
    while (h > 0 && h < front.size() && front[h].attaches) {
        head_chars -= front[--h].chars;
        head_bytes -= front[h].bytes;
    }
    // The tail never begins with such a piece. It cannot reach into the head: what follows the
    // head shows more than `tail` characters, since the whole shows more than the bound.
    while (back.size() > 0 && back[0].attaches) back.pop_front();

    const std::string between = marker(total - head_chars - back.chars());
    std::string out;
    out.reserve(head_bytes + between.size() + back.text().size());
    out += front.text().substr(0, head_bytes);
    out += between;
    out += back.text();
    return out;
}

namespace {

bool unprintable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case 0xAD: case 0x200B: case 0x200C: case 0x200D: case 0x200E: case 0x200F:
        case 0x2028: case 0x2029: case 0x202A: case 0x202B: case 0x202C: case 0x202D:
        case 0x202E: case 0x2060: case 0xFEFF: case 0xFFF9: case 0xFFFA: case 0xFFFB:
            return true;
        default:
            return (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF);
    }
}

}  // namespace

std::string debug_quote(std::string_view raw) {
    const std::string s = valid_utf8(std::string(raw));
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char32_t c = next_char(s, pos);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (unprintable(c)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    append_utf8(out, c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace kavo_core::text
