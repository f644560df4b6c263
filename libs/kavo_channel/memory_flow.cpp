/*
 * Turns one text from the owner into a reply. A built-in command answers at once. Otherwise the
 * text is joined in a prompt with recalled memories, recent conversation, the command and MCP
 * menus, and the skills. The brain's answer may carry an execution proposal, which is dispatched
 * and its result appended. The turn is then recorded as an episode, every fifth turn starts a
 * background distillation, and a care note may be added. The helpers in the anonymous namespace
 * only format text for these steps.
 */
#include "kavo_channel/memory_flow.hpp"

#include <cstdlib>
#include <exception>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "kavo_channel/report.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"
#include "kavo_exec/exec.hpp"
#include "kavo_exec/mcp.hpp"
#include "kavo_memory/distill.hpp"
#include "kavo_memory/memory.hpp"
#include "kavo_memory/skills.hpp"
#include "kavo_memory/tokenize.hpp"
#include "kavo_soul/care.hpp"

namespace kavo_channel::memory_flow {

namespace asio = boost::asio;
namespace utf8 = kavo_core::text;
namespace log = kavo_core::log;
using kavo_core::Result;

namespace {

constexpr std::string_view kTarget = "kavo_channel::memory_flow";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string card_list_reply(kavo_memory::Memory& memory) {
    const auto cards = memory.list_cards();
    // With no cards, a fixed hint replaces an empty list.
    if (cards.empty()) return "我还没记下任何事, 您说'记住 xxx'我就开始记。";
    std::vector<std::string> lines;
    lines.reserve(cards.size());
    // An entry is (id, "tier/domain", salience); the line shows the salience first.
    for (const auto& [id, place, salience] : cards) lines.push_back(id + " [" + salience + "] " + place);
    return "我目前记着 " + std::to_string(cards.size()) + " 件事:\n" + join(lines, "\n");
}

std::string manual_card_reply(kavo_memory::Memory& memory, std::string_view text) {
    // `builtin` has checked that `text` starts with 记住, so the prefix is cut without a check.
    std::string_view rest = text.substr(std::string_view("记住").size());
    // Strips the listed separators from the front, in any order and number, until none is left:
    // '：、 x' becomes 'x'.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (std::string_view lead : {"：", ":", " ", "、"}) {
            if (rest.starts_with(lead)) {
                rest.remove_prefix(lead.size());
                stripped = true;
            }
        }
    }
    std::vector<std::string> triggers;
    std::unordered_set<std::string> seen;
    // The first 12 distinct tokens, in the order they appear, become the card's triggers.
    for (auto& tok : kavo_memory::store::tokenize(rest)) {
        if (triggers.size() == 12) break;
        if (seen.insert(tok).second) triggers.push_back(std::move(tok));
    }
    const std::string body = "## 情境\n阿砚口述叮嘱\n## 核心\n" + std::string(rest);
    // Filed under 'people/promise' with 'high' salience and the source 'manual'. A failure is told
    // to the owner as its top error, not thrown.
    auto id = memory.add_card("people/promise", "high", triggers, body, "manual");
    if (!id) return "⚠ 成卡失败: " + id.error().top();
    return "✅ 已记入长期记忆 " + *id;
}

// The built-in commands, tested in order on the text as received.
std::optional<std::string> builtin(std::string_view text, kavo_memory::Memory& memory,
                                   kavo_soul::care::CareEngine& care) {
    // Order matters. 记住了哪些 starts with 记住 yet lists the cards instead of storing one, and a report
    // request anywhere in the text wins over both.
    if (text.find("品行报告") != std::string_view::npos)
        return kavo_channel::autoloop::conduct_report(memory, care, kAuditPath);
    if (text.find("记着我哪些事") != std::string_view::npos || text.find("记住了哪些") != std::string_view::npos)
        return card_list_reply(memory);
    if (text.starts_with("记住")) return manual_card_reply(memory, text);
    return std::nullopt;
}

// "问: …" and "答: …" lines of today's recent episodes; lines that are not JSON are skipped.
std::vector<std::string> conversation_lines(const std::vector<std::string>& episodes) {
    std::vector<std::string> out;
    for (const auto& line : episodes) {
        const auto v = kavo_core::json::parse(line);
        if (!v) continue;
        const std::string asked = kavo_core::json::string_member(*v, "text").value_or("");
        const std::string said = kavo_core::json::string_member(*v, "reply").value_or("");
        if (!asked.empty()) out.push_back("问: " + asked);
        // Replies are cut to 200 characters, and empty fields give no line.
        if (!said.empty()) out.push_back("答: " + std::string(utf8::cut_chars(said, 200)));
    }
    return out;
}

// Formats 'server(level): tool[params](description), …' for the prompt.
std::string mcp_line(const kavo_exec::McpMenuEntry& e) {
    std::string tools;
    for (std::size_t i = 0; i < e.tools.size(); ++i) {
        if (i) tools += ", ";
        tools += e.tools[i].name + "[" + e.tools[i].params + "](" + e.tools[i].description + ")";
    }
    return e.server + "(" + e.level + "): " + tools;
}

// Completion handler of the detached distillation. It logs only when the task ended with an
// exception; the outcome is not used.
void log_distill_end(std::exception_ptr e, const kavo_memory::distill::Outcome&) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::error(kTarget, "蒸馏任务异常结束", {{"error", ex.what()}});
    } catch (...) {
        log::error(kTarget, "蒸馏任务异常结束");
    }
}

}  // namespace

std::string identity() {
    std::string body(kDefaultBody);
    // The environment variable replaces the default body only when its value is valid UTF-8.
    if (const char* v = std::getenv(kBodyVariable); v && utf8::is_valid_utf8(v)) body = v;
    return utf8::replace_all(IDENTITY_TEMPLATE, "{BODY}", body);
}

// Example: for 'ok [[EXEC ls\n{"p":1}]]' the name is 'ls', and the parameters run from the first
// '{' to the last '}' after it: '{"p":1}'. Only the first marker counts. With no space or newline
// after the name there is no proposal, and with no braces the parameters are '{}'.
std::optional<std::pair<std::string, std::string>> parse_exec_proposal(std::string_view answer) {
    constexpr std::string_view kMarker = "[[EXEC ";
    const std::size_t at = answer.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view after = answer.substr(at + kMarker.size());
    const std::size_t sep = after.find_first_of(" \n");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string name = utf8::valid_utf8(std::string(after.substr(0, sep)));
    const std::string_view rest = after.substr(sep + 1);
    std::string params = "{}";
    const std::size_t open = rest.find('{');
    const std::size_t close = rest.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && close >= open)
        params = std::string(rest.substr(open, close - open + 1));
    return std::pair{std::string(utf8::trim(name)), std::move(params)};
}

asio::awaitable<Result<std::string>> mem_answer(std::string actor, std::string text,
                                                std::shared_ptr<kavo_core::traits::Brain> brain,
                                                std::shared_ptr<kavo_memory::Memory> memory,
                                                std::shared_ptr<kavo_soul::care::CareEngine> care,
                                                std::shared_ptr<kavo_exec::Exec> exec,
                                                std::shared_ptr<const kavo_memory::skills::SkillStore> skills,
                                                std::chrono::milliseconds care_limit) {
    // Command output and file contents can hold bytes that are not UTF-8; they are replaced
    // before a text reaches the model, a JSON line or the owner.
    text = utf8::valid_utf8(std::move(text));
    // A built-in reply returns before the brain is asked and before anything is recorded, so it
    // adds no turn.
    if (auto reply = builtin(text, *memory, *care)) co_return std::move(*reply);

    std::vector<std::string> hits;
    // A failed recall leaves no hits instead of failing the answer.
    if (auto recalled = co_await memory->recall(text)) hits = std::move(*recalled);
    if (!hits.empty()) log::info(kTarget, "记忆召回命中, 已注入上下文", {{"n", hits.size()}});
    // The last six episodes, read before this turn is appended.
    const std::vector<std::string> recent = conversation_lines(memory->read_recent(6));

    // Sections follow in a fixed order: identity, commands, MCP tools (only servers that list
    // tools), skill catalog and recalled skills, recent conversation, recalled memories, and the
    // question last.
    std::string prompt = identity();
    {
        std::vector<std::string> commands;
        for (const auto& c : exec->list()) commands.push_back(c.name + "(" + c.level + "): " + c.description);
        prompt += "\n\n【可用指令】" + join(commands, "; ") + "\n(提议执行时指令名与参数必须严格照此, 不得自造)";
    }
    {
        std::vector<std::string> servers;
        for (const auto& entry : co_await exec->mcp_menu())
            if (!entry.tools.empty()) servers.push_back(mcp_line(entry));
        if (!servers.empty())
            prompt += "\n\n【MCP工具】提议执行时指令名=MCP服务名, 参数须为 {\"tool\":\"工具名\",\"args\":{...}}; "
                      "带*的参数必填\n" +
                      join(servers, "\n");
    }
    if (const std::string catalog = skills->catalog(); !catalog.empty()) prompt += "\n\n【技能目录】\n" + catalog;
    if (const auto skill_texts = skills->recall(text); !skill_texts.empty()) {
        prompt += "\n\n" + join(skill_texts, "\n\n");
        log::info(kTarget, "技能全文召回, 已注入上下文", {{"n", skill_texts.size()}});
    }
    if (!recent.empty()) prompt += "\n\n【最近对话】\n" + join(recent, "\n");
    if (!hits.empty()) prompt += "\n\n【相关记忆】\n" + join(hits, "\n");
    prompt += "\n\n【阿砚问题】" + text;

    auto answer = co_await brain->chat(utf8::valid_utf8(std::move(prompt)));
    // A brain failure is passed on, and nothing is recorded.
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::string reply = utf8::valid_utf8(std::move(*answer));

    if (auto proposal = parse_exec_proposal(reply)) {
        auto& [name, params] = *proposal;
        log::info(kTarget, "模型提议执行, 过权限链", {{"cmd", name}, {"params", params}});
        // The proposal goes through the executor; its result or its refusal is appended to the
        // reply.
        auto outcome = co_await exec->dispatch(name, std::move(params));
        if (outcome) reply += "\n\n🔧 已执行 " + name + ": " + utf8::valid_utf8(std::move(*outcome));
        else reply += "\n\n🔧 " + name + " 未执行: " + utf8::valid_utf8(outcome.error().top());
    }

    // Records the sanitized question and the reply with any execution line.
    auto ref = co_await memory->append_episode("chat", actor, text, reply);
    if (!ref) {
        log::warn(kTarget, "L1 落盘失败!", {{"error", ref.error().chain()}});
    } else if (memory->count_turn() % 5 == 0) {
        std::string segment = join(memory->read_recent(10), "\n");
        asio::co_spawn(co_await asio::this_coro::executor,
                       kavo_memory::distill::distill_segment(brain, memory, std::move(segment), std::move(*ref)),
                       log_distill_end);
    }

    // The care note is appended after the episode was written, so the recorded reply does not hold
    // it.
    auto note = co_await extract_care(brain, care, text, reply, care_limit);
    if (note) reply += *note;
    co_return reply;
}

}  // namespace kavo_channel::memory_flow
