#include "kavo_core/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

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

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

}  // namespace

std::string escape_unseen(std::string_view s, Unseen which) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += s[i++];
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = sequence_at(s, i, bad);
        if (n == 0) {
            // Each byte of an invalid sequence on its own: the reader sees exactly what came.
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            ++i;
            continue;
        }
        std::size_t pos = i;
        const char32_t c = next_char(s, pos);
        const bool escaped = breaks_line_or_order(c) || (which == Unseen::all && other_format_char(c));
        if (!escaped) {
            out.append(s.substr(i, n));
        } else if (c == '\n') {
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
        i += n;
    }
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
