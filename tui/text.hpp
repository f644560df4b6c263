#pragma once
// The text work of the client: UTF-8 checks and lossy decoding, code points, Unicode
// White_Space trimming and strict unsigned parsing. The client links none of the daemon's
// layers, so it carries its own small copy of these rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo_tui::text {

bool is_valid_utf8(std::string_view s);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there do not
// start one; then `bad` is the length of the maximal invalid subpart (at least 1), which
// reaches the end of `s` when the bytes are a valid but unfinished start.
std::size_t valid_seq(std::string_view s, std::size_t i, std::size_t& bad);

// Replaces each maximal invalid subpart with one U+FFFD.
std::string lossy_utf8(std::string_view s);

// Decodes the code point at byte offset `pos` of valid UTF-8 and advances `pos` past it.
inline char32_t next_char(std::string_view s, std::size_t& pos) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    const char32_t c = b(pos);
    if (c < 0x80) {
        pos += 1;
        return c;
    }
    if (c < 0xE0) {
        const char32_t r = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
        pos += 2;
        return r;
    }
    if (c < 0xF0) {
        const char32_t r = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
        pos += 3;
        return r;
    }
    const char32_t r =
        ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
    pos += 4;
    return r;
}

// Like next_char for any bytes: a maximal invalid subpart decodes as one U+FFFD, as
// lossy_utf8 replaces it, so decoding a text and its lossy copy gives the same characters.
inline char32_t next_char_lossy(std::string_view s, std::size_t& pos) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) return static_cast<unsigned char>(s[pos++]);
    std::size_t bad;
    if (valid_seq(s, pos, bad) == 0) {
        pos += bad;
        return 0xFFFD;
    }
    return next_char(s, pos);
}

void append_utf8(std::string& out, char32_t c);

std::vector<char32_t> to_chars(std::string_view valid);
std::string from_chars(const char32_t* first, std::size_t n);

// The 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view valid);

// An optional "+", then one or more ASCII digits; the value must fit 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s);

std::string ascii_lower(std::string_view s);

// The system's description of an errno value, in the form the daemon prints too.
std::string os_error_text(int err);

}  // namespace kavo_tui::text
