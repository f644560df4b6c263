#pragma once
// All text work of the daemon: UTF-8 checks and lossy decoding, code-point iteration and
// cutting, ASCII-only lower-casing, Unicode White_Space trimming and strict integer parsing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavo_core::text {

bool is_valid_utf8(std::string_view s);

// Length of the beginning of a character that ends `s` without its last bytes (a text cut
// inside a character): 1 to 3, or 0 when `s` does not end that way.
std::size_t cut_char_tail(std::string_view s);

// Replaces each maximal invalid subpart with one U+FFFD, as the Unicode standard recommends.
std::string lossy_utf8(std::string_view s);
// `s` itself when it is valid UTF-8, otherwise what `lossy_utf8` makes of it.
std::string valid_utf8(std::string s);

// Decodes the code point at byte offset `pos` of valid UTF-8 and advances `pos` past it.
char32_t next_char(std::string_view valid, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// Number of code points of valid UTF-8.
std::size_t char_count(std::string_view valid);
// The first `n` code points (the whole text when shorter); never cuts inside a character.
std::string_view cut_chars(std::string_view valid, std::size_t n);
// Byte length of the first `n` code points.
std::size_t char_prefix_bytes(std::string_view valid, std::size_t n);

// The 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view valid);
std::string_view trim_start(std::string_view valid);
std::string_view trim_end(std::string_view valid);

// Lower-cases A to Z only; every other byte stays as it is.
std::string ascii_lower(std::string_view s);

// `s` with every occurrence of `from` (not empty) replaced by `to`, left to right; a
// replacement is never searched again.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Integer parsing: an optional "+" (or "-" for the signed forms), then one or more ASCII
// digits, and the value must fit. Nothing else is accepted: no blanks, no "+-5", no "0x".
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::int64_t> parse_i64(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);
std::optional<std::int32_t> parse_i32(std::string_view s);

// Which characters `escape_unseen` writes as escapes.
enum class Unseen {
    // What breaks a line or changes the order in which it reads: the controls (C0, DEL, C1),
    // the line and paragraph separators, the bidirectional embeddings, overrides, isolates
    // and marks (U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069) and U+FEFF.
    line_and_order,
    // Those and every character that may draw nothing, or draw onto what is not its own:
    // all format characters (zero-width space, joiners, word joiner, soft hyphen, tag
    // characters and the like); every other default-ignorable code point (U+034F, the
    // Hangul fillers, the Khmer inherent vowels, the Mongolian selectors, U+FFF0–U+FFF8,
    // U+E0000–U+E0FFF, …); unassigned code points (as of the Unicode tables of utf8proc),
    // private use characters and noncharacters; a variation selector, except U+FE0E or
    // U+FE0F after an Extended_Pictographic character and U+FE0F between a keycap base (0–9,
    // #, *) and U+20E3; a combining mark with no character shown before it to carry it: at
    // the start, after a quotation mark or white space (it would draw onto them), or after a
    // character written as an escape; and every character that the bidirectional algorithm
    // lays out right to left or that makes its neighbours run right to left (the classes R,
    // AL and AN: Hebrew and Arabic letters, Arabic-Indic digits, …), with every other one of
    // the ranges that are right to left by default (U+0590–U+08FF, U+FB1D–U+FDCF,
    // U+FDF0–U+FDFF, U+FE70–U+FEFF, U+10800–U+10FFF, U+1E800–U+1EFFF), so that a line
    // beginning left to right reads in the order it is written on any display that lays text
    // out by that algorithm, whatever the age of its Unicode tables.
    all,
};

// `s` with the characters chosen by `which` written as escapes: \n, \r and \t, else \uXXXX
// (lower-case hex; a pair of surrogate escapes past U+FFFF). A byte that is not part of a
// valid UTF-8 character is written as \xNN. Everything else stays as it is.
std::string escape_unseen(std::string_view s, Unseen which);
// Appends `escape_unseen(s, which)` to `out`, with no text of its own in between.
void escape_unseen_into(std::string& out, std::string_view s, Unseen which);

// `escape_unseen(s, Unseen::all)`, or when that is longer than `head` + `tail` characters,
// its first `head` or fewer and its last `tail` or fewer characters with `marker(n)` between
// them, n being the number of characters left out. A cut never falls inside an escape, nor
// before a combining mark or a variation selector, which would draw onto the marker. It reads
// `s` once and holds about what it shows, however long `s` is.
std::string escape_unseen_ends(std::string_view s, std::size_t head, std::size_t tail,
                               const std::function<std::string(std::size_t)>& marker);

// A text in double quotes with debug escapes: \" \\ \n \r \t \0 and \u{..} for other
// control and unprintable characters; printable characters stay as they are.
std::string debug_quote(std::string_view s);

}  // namespace kavo_core::text
