#include "kavo_memory/distill.hpp"

#include <boost/asio/awaitable.hpp>

#include "kavo_core/budget.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"
#include "kavo_memory/memory.hpp"

namespace kavo_memory::distill {

namespace text = kavo_core::text;
using kavo_core::json::Json;

namespace {

// The distill task is part of the conversation pipeline, and logs under its name.
constexpr std::string_view kTarget = "kavo_channel::memory_flow";

}  // namespace

std::optional<CardDraft> read_card_answer(std::string_view answer) {
    const kavo_core::json::Settle settle;  // ends after the answer's tree
    const std::string cleaned = text::valid_utf8(std::string(answer));
    const std::string_view s = text::trim(cleaned);
    const std::size_t i = s.find('{');
    if (s.find("NONE") != std::string_view::npos && i == std::string_view::npos) return std::nullopt;
    const std::size_t j = s.rfind('}');
    if (i == std::string_view::npos || j == std::string_view::npos || j < i) return std::nullopt;
    const auto v = kavo_core::json::parse(s.substr(i, j - i + 1));
    if (!v || !v->is_object()) return std::nullopt;

    CardDraft d;
    d.domain = kavo_core::json::string_member(*v, "domain").value_or("facts");
    d.salience = kavo_core::json::string_member(*v, "salience").value_or("normal");
    if (d.salience == "affective") d.salience = "high";
    const Json* triggers = kavo_core::json::member(*v, "triggers");
    if (!triggers || !triggers->is_array()) return std::nullopt;
    for (const Json& t : *triggers)
        if (t.is_string()) d.triggers.push_back(t.get<std::string>());
    if (d.triggers.empty()) return std::nullopt;
    d.body = kavo_core::json::string_member(*v, "body").value_or("");
    return d;
}

boost::asio::awaitable<Outcome> distill_segment(std::shared_ptr<kavo_core::traits::Brain> brain,
                                                std::shared_ptr<Memory> memory, std::string segment,
                                                std::string evt_ref) {
    std::string prompt(DISTILL_PROMPT);
    prompt += segment;
    prompt = text::valid_utf8(std::move(prompt));

    auto answer = co_await brain->distill(std::move(prompt));
    if (!answer) {
        kavo_core::log::warn(kTarget, "蒸馏失败(补做后续)", {{"error", answer.error().chain()}});
        co_return Outcome{Outcome::brain_error, {}, answer.error()};
    }
    if (auto draft = read_card_answer(*answer)) {
        // A card that cannot be written is no card: the next distillation gets another chance.
        // The request that started this may be over: the card's file work takes its descriptor
        // from the budget (one file at a time).
        auto need = kavo_core::file_work("记忆卡片文件");
        const auto writing = co_await kavo_core::descriptor_budget().take_for(1, std::move(need));
        if (!writing) {
            kavo_core::log::warn(kTarget, "蒸馏失败(补做后续)", {{"error", writing.error().chain()}});
            co_return Outcome{};
        }
        auto id = memory->add_card(draft->domain, draft->salience, draft->triggers, draft->body, evt_ref);
        if (id) {
            kavo_core::log::info(kTarget, "自动蒸馏成卡 ✓", {{"card", *id}});
            co_return Outcome{Outcome::card, *id, {}};
        }
    }
    kavo_core::log::info(kTarget, "本段对话无长期价值, 不成卡");
    co_return Outcome{};
}

}  // namespace kavo_memory::distill
