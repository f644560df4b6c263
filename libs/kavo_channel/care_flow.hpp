#pragma once
// Care extraction: after an exchange whose owner text holds a time word, the economy model
// lists the dated future matters it mentions; they are stored as unconfirmed cares and the
// owner is asked, in a note under the reply, to confirm them.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/traits.hpp"

namespace kavo_soul::care {
class CareEngine;
}

namespace kavo_channel::memory_flow {

// Plain substrings; any one of them sends the exchange to extraction. The longer words are
// covered by 周 and 月 too; the order only decides how soon the search stops.
inline constexpr std::array<std::string_view, 12> kTimeWords = {"明天", "后天", "下周", "本周", "周",   "月",
                                                                "号",   "点",   "上午", "下午", "晚上", "月底"};

// The request's head; "{today}" stands for today's UTC date. Ends in a blank, after which
// the owner's text follows directly.
inline constexpr std::string_view CARE_EXTRACT_PROMPT =
    "你是前瞻记忆提取器。今天是{today}。从下面对话中挑出阿砚提到的【有明确时间的未来事项】(惦记)。\n"
    "只输出 JSON 数组, 无则输出 []:\n"
    "[{\"what\":\"事项\",\"due\":\"YYYY-MM-DDTHH:MM\",\"lead_s\":提前提醒秒数}]\n"
    "规则: 只提有具体日期或可推算时间的; 时间必须换算成绝对日期; 无时间线索的一律不提(宁缺毋滥)。对话: ";

// True when the text holds one of the time words.
bool has_time_word(std::string_view text);

// The economy model's request for one exchange, with `today` as "YYYY-MM-DD".
std::string care_request(std::string_view today, std::string_view text, std::string_view reply);

// "YYYY-MM-DD HH:MM" of a Unix time seen at UTC+8, for any 64-bit value.
std::string fmt_epoch(std::int64_t secs);

// How long the owner's answer may wait for the economy model's extraction. The answer is
// ready by then; the model call's own limit (300 s) is longer than a client waits (the
// terminal client gives up at 120 s), so a hung economy tier would hold every answer to a
// text with a time word. An extraction takes a few seconds when the tier is well.
inline constexpr std::chrono::milliseconds kCareExtractLimit{std::chrono::seconds(20)};

// Extracts, stores and announces the cares of one exchange. Gives the note to put under the
// reply, or nothing: no time word (then the model is not asked), a model error, no answer
// within `limit` (the same as a model error: the call is cancelled then and there, its
// connection closed, so a hung tier holds no descriptor past the limit), or no usable item.
// Never fails and logs nothing.
kavo_core::Awaitable<std::optional<std::string>> extract_care(std::shared_ptr<kavo_core::traits::Brain> brain,
                                                              std::shared_ptr<kavo_soul::care::CareEngine> care,
                                                              std::string text, std::string reply,
                                                              std::chrono::milliseconds limit = kCareExtractLimit);

}  // namespace kavo_channel::memory_flow
