#include "kavo_memory/clock.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace kavo_memory::store;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Dates, Table) {
    struct Case {
        std::uint64_t secs;
        std::string date;
    };
    const std::vector<Case> cases = {
        {0, "1970-01-01"},
        {86399, "1970-01-01"},
        {86400, "1970-01-02"},
        {31 * 86400, "1970-02-01"},
        {365 * 86400, "1971-01-01"},
        {68169600, "1972-02-29"},        // first leap day after the epoch
        {951782400, "2000-02-29"},       // divisible by 400: leap
        {1709164800, "2024-02-29"},
        {1709251199, "2024-02-29"},
        {1709251200, "2024-03-01"},
        {1735689599, "2024-12-31"},
        {1772841600, "2026-03-07"},
        {4107456000, "2100-02-28"},
        {4107542400, "2100-03-01"},      // 2100 is no leap year
        {4133894400, "2100-12-31"},
        {253402300799, "9999-12-31"},
        {253402300800, "10000-01-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        EXPECT_EQ(date_from_unix_secs(c.secs), c.date);
    }
}

TEST(Dates, FarFutureNeitherWrapsNorHangs) {
    // The largest count of seconds: the year has many digits, but the date is a real one.
    const std::string d = date_from_unix_secs(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(d, "584554051223-11-09");
}

TEST(Dates, ClockBeforeEpochReadsAsEpoch) {
    const TimePoint before{-seconds(5)};
    EXPECT_EQ(chrono_lite_date(before), "1970-01-01");
    EXPECT_EQ(ms_at(before), 0u);
    EXPECT_EQ(ms_at(TimePoint{-milliseconds(1)}), 0u);
}

TEST(Millis, WholeMillisecondsRoundedDown) {
    const TimePoint t{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        seconds(1709164800) + std::chrono::microseconds(123999))};
    EXPECT_EQ(ms_at(t), 1709164800123u);
    EXPECT_EQ(chrono_lite_date(t), "2024-02-29");
    // The system clock is after 2020 on any machine that runs this.
    EXPECT_GT(now_ms(), 1577836800000u);
    EXPECT_EQ(chrono_lite_today().size(), 10u);
}

}  // namespace
