#pragma once
// Dates and milliseconds as memory files name them: UTC calendar dates ("2026-03-07") and
// Unix milliseconds. Every function is total: a clock before the epoch reads as the epoch.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kavo_memory::store {

using TimePoint = std::chrono::system_clock::time_point;
// Where the store reads the time; tests put a fixed clock here.
using Clock = std::function<TimePoint()>;

// "YYYY-MM-DD" of the UTC day that holds `secs` seconds after the Unix epoch. The year is
// written with at least four digits and grows as needed; nothing wraps.
std::string date_from_unix_secs(std::uint64_t secs);
// The UTC date of a time point (1970-01-01 before the epoch).
std::string chrono_lite_date(TimePoint t);
// Today's UTC date from the system clock.
std::string chrono_lite_today();

// Whole milliseconds since the Unix epoch of a time point (0 before the epoch).
std::uint64_t ms_at(TimePoint t);
// Milliseconds since the Unix epoch from the system clock.
std::uint64_t now_ms();

}  // namespace kavo_memory::store
