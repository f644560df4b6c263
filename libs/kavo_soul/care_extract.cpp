#include "kavo_soul/care_extract.hpp"

#include <limits>
#include <optional>
#include <string>

#include "kavo_core/json.hpp"
#include "kavo_core/text.hpp"

namespace kavo_soul::care {

using kavo_core::fail;
using kavo_core::Result;

namespace {

// The span from the first "[" to the bracket that closes it, skipping brackets inside JSON
// strings; nothing when there is no "[" or it is never closed.
std::optional<std::string_view> first_bracket_span(std::string_view text) {
    const std::size_t start = text.find('[');
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            if (--depth == 0) return text.substr(start, i - start + 1);
        }
    }
    return std::nullopt;
}

std::int64_t lead_of(const kavo_core::json::Json& el) {
    const auto* v = kavo_core::json::member(el, "lead_s");
    if (!v) return 0;
    std::int64_t lead = 0;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
        lead = static_cast<std::int64_t>(u);
    } else if (v->is_number_integer()) {
        lead = v->get<std::int64_t>();
    } else {
        return 0;
    }
    return lead < 0 ? 0 : lead;
}

// Splits at every `sep`; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = s.find(sep, from);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(from));
            return out;
        }
        out.push_back(s.substr(from, at - from));
        from = at + 1;
    }
}

// Floor division for a positive divisor.
__int128 floor_div(__int128 a, __int128 b) {
    __int128 q = a / b;
    if ((a % b != 0) && (a < 0)) --q;
    return q;
}

}  // namespace

std::vector<Item> parse_extract(std::string_view text) {
    const kavo_core::json::Settle settle;  // ends after the answer's tree
    std::vector<Item> items;
    const auto span = first_bracket_span(text);
    if (!span) return items;
    const auto value = kavo_core::json::parse(*span);
    if (!value || !value->is_array()) return items;
    for (const auto& el : *value) {
        if (!el.is_object()) continue;
        auto what = kavo_core::json::string_member(el, "what");
        if (!what) continue;
        auto due_text = kavo_core::json::string_member(el, "due");
        if (!due_text) continue;
        auto due = parse_due(*due_text);
        if (!due) continue;
        items.push_back(Item{std::move(*what), *due, lead_of(el)});
    }
    return items;
}

Result<std::int64_t> parse_due(std::string_view raw) {
    const std::string clean = kavo_core::text::valid_utf8(std::string(raw));
    const std::string_view text = kavo_core::text::trim(clean);

    // Only an upper-case T or a plain blank separates date and time.
    const std::size_t sep = text.find_first_of("T ");
    const std::string_view date = sep == std::string_view::npos ? text : text.substr(0, sep);
    const std::string_view time = sep == std::string_view::npos ? std::string_view("00:00") : text.substr(sep + 1);

    const auto date_pieces = split(date, '-');
    std::int64_t ymd[3] = {0, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        if (i >= date_pieces.size()) return fail("日期不全");
        // Pieces never hold a "-" (the split took them all), so only "+" can precede the digits.
        const auto v = kavo_core::text::parse_i64(date_pieces[i]);
        if (!v) return fail("日期非数字");
        ymd[i] = *v;
    }

    const auto time_pieces = split(time, ':');
    const std::int64_t hour = kavo_core::text::parse_i64(time_pieces[0]).value_or(0);
    const std::int64_t minute = time_pieces.size() > 1 ? kavo_core::text::parse_i64(time_pieces[1]).value_or(0) : 0;

    // Days from the civil date (proleptic Gregorian). Computed in 128 bits, which holds every
    // intermediate value of 64-bit inputs exactly, so nothing wraps; a result outside 64 bits
    // is refused.
    const __int128 year = ymd[0], month = ymd[1], day = ymd[2];
    const __int128 y = month < 3 ? year - 1 : year;
    const __int128 era = floor_div(y, 400);
    const __int128 yoe = y - 400 * era;
    const __int128 mp = month < 3 ? month + 9 : month - 3;
    const __int128 doy = (153 * mp + 2) / 5 + day - 1;  // truncates toward zero, like 64-bit division
    const __int128 doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    const __int128 days = 146097 * era + doe - 719468;
    const __int128 secs = days * 86400 + static_cast<__int128>(hour) * 3600 + static_cast<__int128>(minute) * 60 - 28800;
    if (secs < std::numeric_limits<std::int64_t>::min() || secs > std::numeric_limits<std::int64_t>::max())
        return fail("日期超出范围");
    return static_cast<std::int64_t>(secs);
}

}  // namespace kavo_soul::care
