/*
 * Turns Unix seconds into a UTC "YYYY-MM-DD" date by skipping whole 400-year cycles, then walking
 * years and months and subtracting their lengths until the remainder fits. The time-point and
 * millisecond helpers clamp pre-epoch values to zero first.
 */
#include "kavo_memory/clock.hpp"

#include <fmt/format.h>

namespace kavo_memory::store {

namespace {

bool is_leap(std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr std::uint64_t kDaysPer400Years = 146097;

}  // namespace

std::string date_from_unix_secs(std::uint64_t secs) {
    std::uint64_t days = secs / 86400;
    std::uint64_t year = 1970;
    // Whole 400-year cycles have a fixed length; skipping them keeps far dates fast and is
    // the same as walking year by year.
    year += (days / kDaysPer400Years) * 400;
    // With fewer than 146097 days left, the year loop below runs at most 400 times.
    days %= kDaysPer400Years;
    for (;;) {
        const std::uint64_t len = is_leap(year) ? 366 : 365;
        if (days < len) break;
        days -= len;
        ++year;
    }
    static constexpr std::uint64_t kMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned month = 1;
    for (unsigned m = 0; m < 12; ++m) {
        // Index 1 is February, which gains a day in leap years.
        const std::uint64_t len = (m == 1 && is_leap(year)) ? 29 : kMonth[m];
        if (days < len) break;
        days -= len;
        ++month;
    }
    // The remainder is 0-based, hence +1. For example, 68169600 s is 789 days; minus 730 for
    // 1970–71 leaves 59, and minus January's 31 leaves 28, so 1972-02-29.
    return fmt::format("{:04}-{:02}-{:02}", year, month, days + 1);
}

std::string chrono_lite_date(TimePoint t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return date_from_unix_secs(s > 0 ? static_cast<std::uint64_t>(s) : 0);
}

std::string chrono_lite_today() { return chrono_lite_date(std::chrono::system_clock::now()); }

std::uint64_t ms_at(TimePoint t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t now_ms() { return ms_at(std::chrono::system_clock::now()); }

}  // namespace kavo_memory::store
