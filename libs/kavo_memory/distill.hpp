#pragma once
// Distillation: the background job that shows a stretch of today's conversation to the
// model and, when the model finds something of lasting value in it, files it as a memory
// card in the warm tier.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/error.hpp"
#include "kavo_core/traits.hpp"

namespace kavo_memory {
class Memory;
}

namespace kavo_memory::distill {

// Put in front of the conversation lines; the model is asked for one card as JSON or NONE.
// The "\n" inside the body example are backslash and n, as the model should write them.
inline constexpr std::string_view DISTILL_PROMPT =
    "你是记忆蒸馏引擎。从以下对话记录提炼一张长期记忆卡片。\n"
    "只输出一个 JSON(不要其他文字): "
    "{\"domain\":\"safety|craft|people|projects|ops|facts 或子类如 craft/plc\","
    "\"salience\":\"critical|high|normal|low\",\"triggers\":[\"触发词2-5个\"],"
    "\"body\":\"## 情境\\n...\\n## 核心\\n...\\n## 教训\\n...\"}\n"
    "规则: 涉电/危险最低 high; 无长期价值(纯闲聊/一次性问答)只输出 NONE。\n"
    "记录: ";

// The card the model's answer describes, with the defaults filled in.
struct CardDraft {
    std::string domain;
    std::string salience;
    std::vector<std::string> triggers;
    std::string body;

    friend bool operator==(const CardDraft&, const CardDraft&) = default;
};

// Reads the model's answer: nothing when it says NONE without any "{", holds no "{...}"
// span that parses as JSON, or names no string trigger. Missing members default to
// domain "facts", salience "normal" ("affective" is filed as "high") and an empty body.
std::optional<CardDraft> read_card_answer(std::string_view answer);

struct Outcome {
    enum Kind { card, no_card, brain_error };
    Kind kind = no_card;
    std::string card_id;   // for `card`
    kavo_core::Error error;  // for `brain_error`
};

// The whole distill task: asks the model about `segment` and files the card it describes
// with `evt_ref` (the episode that started the task) as the card's source. Never fails:
// a model error, an answer without a card and a card that cannot be written are logged.
kavo_core::Awaitable<Outcome> distill_segment(std::shared_ptr<kavo_core::traits::Brain> brain,
                                              std::shared_ptr<Memory> memory, std::string segment,
                                              std::string evt_ref);

}  // namespace kavo_memory::distill
