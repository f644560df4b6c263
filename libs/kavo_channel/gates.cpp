/*
 * Implements the two owner gates. Care words must match the whole text and confirm, cancel or list
 * cares; exec forms are prefix commands for approvals, direct execution and the command list. Both
 * gates first repair the text to valid UTF-8 and trim it. A gate gives a reply when the text is
 * one of its forms and nullopt otherwise, including when a care word finds no care to act on.
 */
#include "kavo_channel/gates.hpp"

#include <array>

#include <boost/asio/awaitable.hpp>

#include "kavo_core/text.hpp"
#include "kavo_exec/exec.hpp"
#include "kavo_soul/care.hpp"

namespace kavo_channel::memory_flow {

namespace utf8 = kavo_core::text;

namespace {

constexpr std::array<std::string_view, 4> kConfirmWords = {"对", "对。", "确认", "是的"};
constexpr std::array<std::string_view, 3> kCancelWords = {"不对", "不对。", "取消"};
constexpr std::array<std::string_view, 2> kListWords = {"惦记清单", "你惦记着什么"};

// A linear search over a fixed array of words; only an exact match of the whole trimmed text
// counts.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view t) {
    for (std::string_view w : words)
        if (t == w) return true;
    return false;
}

}  // namespace

std::optional<std::string> care_gate(kavo_soul::care::CareEngine& care, std::string_view text) {
    // Channel texts arrive as JSON strings and so are valid UTF-8; a text that is not is read
    // with replacement characters rather than trimmed inside a character.
    const std::string cleaned = utf8::valid_utf8(std::string(text));
    // t views into cleaned, so cleaned is kept as a named local that lives as long as t.
    const std::string_view t = utf8::trim(cleaned);
    if (one_of(kConfirmWords, t)) {
        // When confirm_latest finds nothing to confirm, the word is not answered here and the text
        // goes on.
        if (auto id = care.confirm_latest()) return "✅ 已记下 " + *id + ", 到点会提醒您";
        return std::nullopt;
    }
    if (one_of(kCancelWords, t)) {
        if (auto id = care.reject_latest()) return "已撤销 " + *id;
        return std::nullopt;
    }
    if (one_of(kListWords, t)) return care.list_text();
    return std::nullopt;
}

std::string command_list_reply(const kavo_exec::Exec& exec) {
    const auto commands = exec.list();
    std::string lines;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // A line feed goes between lines and none after the last; with no commands the reply is
        // the heading alone.
        if (i) lines += "\n";
        lines += commands[i].name + " [" + commands[i].level + "] " + commands[i].description;
    }
    return "注册指令 " + std::to_string(commands.size()) + " 条:\n" + lines;
}

boost::asio::awaitable<std::optional<std::string>> exec_gate(std::shared_ptr<kavo_exec::Exec> exec, std::string text) {
    const std::string cleaned = utf8::valid_utf8(std::string(text));
    const std::string_view t = utf8::trim(cleaned);
    // Every keyword is two three-byte characters in UTF-8, so a trimmed text under 6 bytes cannot
    // match any form.
    if (t.size() < 6) co_return std::nullopt;

    // Approvals are tried before 执行 and the list words, so "批准指令清单" is an approval of the id 指令清单.
    for (const auto& [word, approve] : {std::pair<std::string_view, bool>{"批准", true}, {"拒绝", false}}) {
        if (!t.starts_with(word)) continue;
        const std::string_view id = utf8::trim(t.substr(word.size()));
        auto r = exec->confirm_id(id, approve);
        if (!r) co_return "⚠ " + r.error().top();
        co_return "✅ 已" + std::string(word);
    }
    constexpr std::string_view kRun = "执行";
    if (t.starts_with(kRun)) {
        const std::string_view r = utf8::trim(t.substr(kRun.size()));
        // With no blank, the whole rest is the name and the parameters default to "{}"; otherwise
        // the text splits at the first ASCII space, and everything after it goes to dispatch
        // unchanged: "probe  x" gives "probe" and " x".
        std::string name(r), params = "{}";
        if (const std::size_t blank = r.find(' '); blank != std::string_view::npos) {
            name = std::string(r.substr(0, blank));
            params = std::string(r.substr(blank + 1));
        }
        // This await may last until the owner answers an approval request sent as another message.
        auto outcome = co_await exec->dispatch(std::move(name), std::move(params));
        if (!outcome) co_return "⛔ " + outcome.error().top();
        co_return "✅ " + *outcome;
    }
    if (t == "指令清单" || t == "能干什么") co_return command_list_reply(*exec);
    co_return std::nullopt;
}

}  // namespace kavo_channel::memory_flow
