#pragma once
// Reading care items out of the economy model's answer, and the due-date reader behind it.
// Both are pure: no state, no I/O, no logging.
#include <cstdint>
#include <string_view>
#include <vector>

#include "kavo_core/error.hpp"
#include "kavo_soul/care.hpp"

namespace kavo_soul::care {

// The first bracketed span of the text read as a JSON array of {what, due, lead_s}; elements
// without a string `what` or a readable `due` are skipped. Never fails.
std::vector<Item> parse_extract(std::string_view text);

// "YYYY-MM-DD[T| ]HH:MM" read at UTC+8 into Unix seconds. Errors: "日期不全" (fewer than three
// date parts), "日期非数字" (a date part is no number), "日期超出范围" (the moment does not fit
// in 64 bits).
kavo_core::Result<std::int64_t> parse_due(std::string_view text);

}  // namespace kavo_soul::care
