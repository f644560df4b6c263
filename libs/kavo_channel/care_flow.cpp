/*
 * Turns one owner exchange into stored reminders. has_time_word gates the work, care_request
 * builds the economy-model prompt, and extract_care awaits the model under a time limit, parses
 * its answer into items, stores them through the care engine and builds a confirmation note.
 * fmt_epoch renders each item's due time at UTC+8 for that note. A missing time word, a model
 * error or timeout, and an answer with no items each end in nullopt rather than an error.
 */
#include "kavo_channel/care_flow.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kavo_core/text.hpp"
#include "kavo_core/within.hpp"
#include "kavo_memory/clock.hpp"
#include "kavo_soul/care.hpp"
#include "kavo_soul/care_extract.hpp"

namespace kavo_channel::memory_flow {

namespace utf8 = kavo_core::text;

bool has_time_word(std::string_view t) {
    // A match at any position counts, so a word inside a longer one matches too; an empty text
    // matches nothing and gives false.
    return std::any_of(kTimeWords.begin(), kTimeWords.end(),
                       [&](std::string_view w) { return t.find(w) != std::string_view::npos; });
}

std::string care_request(std::string_view today, std::string_view text, std::string_view reply) {
    // The marker is replaced wherever it occurs. The owner's text then follows the prompt's
    // closing blank directly, and the reply follows a (回复) marker on a new line.
    std::string out = utf8::replace_all(CARE_EXTRACT_PROMPT, "{today}", today);
    out += text;
    out += "\n(回复)";
    out += reply;
    // valid_utf8 runs last, over the whole request, so the bytes that text and reply bring are
    // covered too.
    return utf8::valid_utf8(std::move(out));
}

std::string fmt_epoch(std::int64_t secs) {
    // In 128 bits, so that the offset cannot overflow near the ends of the 64-bit range.
    const __int128 t = static_cast<__int128>(secs) + 28800;
    // C++ division truncates toward zero. For t = -1 this gives days 0 and s -1, which the
    // correction below turns into days -1 and s 86399, that is 23:59 on the day before.
    __int128 days = t / 86400;
    __int128 s = t % 86400;
    if (s < 0) {
        s += 86400;
        --days;
    }
    const int hour = static_cast<int>(s / 3600);
    const int minute = static_cast<int>((s % 3600) / 60);

    // Proleptic Gregorian date from days since 1970-01-01 (the civil-from-days method).
    const __int128 z = days + 719468;
    // era is floor(z / 146097), 146097 being the days in a 400-year cycle; subtracting 146096
    // first makes the truncating division round down for negative z.
    const __int128 era = (z >= 0 ? z : z - 146096) / 146097;
    const __int128 doe = z - era * 146097;
    const __int128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const __int128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March (0 is March, 11 is February), so January and February belong to
    // the next calendar year, hence the +1 on year when month <= 2.
    const __int128 mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Traced for secs 0: days 0, z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day
    // 1, month 1 and year 369 + 1600 + 1 = 1970.
    const long long year = static_cast<long long>(yoe + era * 400 + (month <= 2 ? 1 : 0));

    char buf[64];
    // At the ends of the range the year has more than four digits or a minus sign; %04lld then
    // just prints it longer, and 64 bytes hold the longest case.
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d", year, month, day, hour, minute);
    return buf;
}

namespace {

// The call holds its share of the brain: it may end a moment after the wait for it.
boost::asio::awaitable<kavo_core::Result<std::string>> ask_econ(std::shared_ptr<kavo_core::traits::Brain> brain,
                                                                std::string request) {
    co_return co_await brain->chat_econ(std::move(request));
}

// The economy model's answer, or nothing when it failed or did not come within `limit`; a
// call not answered by then is cancelled, its connection closed.
boost::asio::awaitable<std::optional<std::string>> econ_answer(std::shared_ptr<kavo_core::traits::Brain> brain,
                                                               std::string request, std::chrono::milliseconds limit) {
    auto answer = co_await kavo_core::net::within(ask_econ(std::move(brain), std::move(request)), limit);
    // answer is empty when the limit passed first; *answer is the model's Result, which holds an
    // error when the model call failed.
    if (!answer || !*answer) co_return std::nullopt;
    co_return std::move(**answer);
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> extract_care(std::shared_ptr<kavo_core::traits::Brain> brain,
                                                                std::shared_ptr<kavo_soul::care::CareEngine> care,
                                                                std::string text, std::string reply,
                                                                std::chrono::milliseconds limit) {
    if (!has_time_word(text)) co_return std::nullopt;
    const std::string today = kavo_memory::store::chrono_lite_today();
    std::string request = care_request(today, text, reply);
    auto answer = co_await econ_answer(std::move(brain), std::move(request), limit);
    if (!answer) co_return std::nullopt;
    const auto items = kavo_soul::care::parse_extract(*answer);
    if (items.empty()) co_return std::nullopt;
    const auto ids = care->add_extracted(items, "chat");

    std::string lines;
    // Each id is paired with the item at the same index, up to the shorter of the two lists.
    const std::size_t n = std::min(items.size(), ids.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) lines += "\n";
        lines += ids[i] + " " + items[i].what + "(到期 " + fmt_epoch(items[i].due) + ")";
    }
    co_return "\n\n📝 我记下了, 对吗?\n" + lines + "\n(回『对』确认 / 『不对』撤销)";
}

}  // namespace kavo_channel::memory_flow
