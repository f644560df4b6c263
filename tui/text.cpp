/*
 * Implements the client's UTF-8 rules and small text helpers, all without state. valid_seq
 * classifies one sequence at a byte offset, and is_valid_utf8, lossy_utf8 and the header's
 * next_char_lossy all step through text with it, so validation and U+FFFD replacement agree on
 * where each invalid subpart ends. to_chars and trim decode with next_char and so expect valid
 * input.
 */
#include "tui/text.hpp"

#include <cstring>

namespace kavo_tui::text {

std::size_t valid_seq(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // Only the second byte's range depends on the lead byte: after E0 it starts at A0 and after F0
    // at 90 (no overlong forms), after ED it ends at 9F (no surrogates) and after F4 at 8F
    // (nothing above U+10FFFF).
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
        // Lead bytes 80 to C1 and F5 to FF start nothing, and bad stays 1.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // When the bytes run out, bad covers everything from i to the end, so a trailing E4 B8 is
        // one subpart.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char x = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The out-of-range byte is not counted in bad, so it starts the next scan; ED A0 80
        // therefore gives three subparts.
        if (x < l || x > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad;
        const std::size_t n = valid_seq(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad;
        const std::size_t n = valid_seq(s, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // bad is at least 1, so the loop always advances.
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// U+4E2D, for example, falls in the third case and gives E4 B8 AD.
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

std::vector<char32_t> to_chars(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    // next_char trusts the bytes, and the byte count reserved is an upper bound on the number of
    // code points.
    for (std::size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
    return out;
}

std::string from_chars(const char32_t* first, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) append_utf8(out, first[i]);
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t p = begin;
        if (!is_white_space(next_char(s, p))) break;
        begin = p;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character,
        // never past begin.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t p = start;
        if (!is_white_space(next_char(s, p))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
        // Rejects when v * 10 + d would pass UINT64_MAX: at 1844674407370955161 a final 5 still
        // fits and a final 6 does not.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string os_error_text(int err) {
    char buf[256];
    // The returned pointer is used rather than buf, because this form of strerror_r may return a
    // static string instead.
    const char* s = strerror_r(err, buf, sizeof buf);
    return std::string(s) + " (os error " + std::to_string(err) + ")";
}

}  // namespace kavo_tui::text
