/*
 * Reads and writes the loop's small persistent state, and builds and sends the material for an
 * unprompted remark. load_state finds the file through state_path and watches the parser for
 * top-level keys given twice. It then hands the parsed value to state_from, which accepts an
 * object with named keys or a positional array of three or four items. Every rejection falls back
 * to a default LoopState. save_state writes state_json in fixed field order, and chitchat_task
 * sends CHAT_PROMPT plus chat_material to the brain and passes a successful answer to notify.
 */
#include "kavo_channel/autoloop.hpp"

#include <limits>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "kavo_core/fs.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_memory/memory.hpp"
#include "kavo_soul/care.hpp"

namespace kavo_channel::autoloop {

using kavo_core::json::Json;

namespace {

// Accepts only a non-negative JSON integer that fits 32 bits: 4294967295 passes, while 4294967296,
// floats, negatives and strings give nothing, so a bad count is refused rather than wrapped.
std::optional<std::uint32_t> as_u32(const Json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// Unsigned values are checked first because an unsigned value above the int64 maximum, such as
// 9223372036854775808, would not fit; floats and null give nothing.
std::optional<std::int64_t> as_i64(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// The state from the parsed file, or nothing when it is not exactly one.
std::optional<LoopState> state_from(const Json& v) {
    // Filled by brace assignment in field order (date, chat_used, reported, last_week); last_week
    // starts at 0 and stays 0 when the optional fourth item or key is absent.
    LoopState s;
    if (v.is_array()) {
        // Positional form: ["d",3] and five-item arrays are both rejected.
        if (v.size() < 3 || v.size() > 4) return std::nullopt;
        if (!v[0].is_string() || !v[2].is_string()) return std::nullopt;
        auto used = as_u32(v[1]);
        if (!used) return std::nullopt;
        s = {v[0].get<std::string>(), *used, v[2].get<std::string>(), 0};
        if (v.size() == 4) {
            auto week = as_i64(v[3]);
            if (!week) return std::nullopt;
            s.last_week = *week;
        }
        return s;
    }
    // Object form: other keys are ignored, including nested ones that reuse a state name.
    if (!v.is_object()) return std::nullopt;
    auto date = v.find("date");
    auto used = v.find("chat_used");
    auto reported = v.find("reported");
    if (date == v.end() || used == v.end() || reported == v.end()) return std::nullopt;
    if (!date->is_string() || !reported->is_string()) return std::nullopt;
    auto n = as_u32(*used);
    if (!n) return std::nullopt;
    s = {date->get<std::string>(), *n, reported->get<std::string>(), 0};
    // A last_week key that is present but not an integer, e.g. null, rejects the whole state
    // instead of defaulting to 0.
    if (auto week = v.find("last_week"); week != v.end()) {
        auto w = as_i64(*week);
        if (!w) return std::nullopt;
        s.last_week = *w;
    }
    return s;
}

}  // namespace

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

std::filesystem::path state_path(const std::string& audit_path) {
    const std::filesystem::path p(audit_path);
    // An empty path or a bare root has no usable parent, so the current directory is used;
    // "audit.log" has parent "" and so yields the bare "autoloop.json".
    if (p.empty() || p == p.root_path()) return std::filesystem::path(".") / "autoloop.json";
    return p.parent_path() / "autoloop.json";
}

LoopState load_state(const std::string& audit_path) {
    auto text = kavo_core::fs::read_regular_text(state_path(audit_path));
    // A missing file gives the default state: last_week 0 and an empty reported, so the next tick
    // sends both reports.
    if (!text) return {};
    // A key of the state given twice makes the file ambiguous: it is not read at all. The
    // reader's own objects keep only one value per key, so the keys are watched as they pass.
    bool twice = false;
    std::set<std::string> seen;
    // depth 1 limits the check to keys of the outermost object, so a nested "date" is not counted.
    // Returning true keeps every value.
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& k = parsed.get_ref<const std::string&>();
            if ((k == "date" || k == "chat_used" || k == "reported" || k == "last_week") && !seen.insert(k).second)
                twice = true;
        }
        return true;
    };
    // With exceptions off, malformed input or text after the value yields a discarded value
    // instead of throwing.
    Json v = Json::parse(text->begin(), text->end(), watch, false);
    if (v.is_discarded() || twice) return {};
    return state_from(v).value_or(LoopState{});
}

// Strings go through the JSON dumper for escaping; the numbers are written with to_string, which
// keeps a negative last_week signed.
std::string state_json(const LoopState& s) {
    // Field order, not key order: this record is written from its fixed structure.
    return "{\"date\":" + kavo_core::json::dump(Json(s.date)) + ",\"chat_used\":" + std::to_string(s.chat_used) +
           ",\"reported\":" + kavo_core::json::dump(Json(s.reported)) + ",\"last_week\":" + std::to_string(s.last_week) +
           "}";
}

// The write result is discarded, so callers see no error and the in-memory state stays ahead of
// the file until a later save succeeds.
void save_state(const LoopState& state, const std::string& audit_path) {
    (void)kavo_core::fs::write_replace(state_path(audit_path), state_json(state));
}

std::string chat_material(kavo_memory::Memory& memory, kavo_soul::care::CareEngine& care) {
    std::string said;
    bool first = true;
    // Lines that do not parse are skipped without a separator. A parsed line whose "text" is not a
    // string still adds its prefix with nothing after it.
    for (const auto& line : memory.read_recent(4)) {
        auto v = kavo_core::json::parse(line);
        if (!v) continue;
        if (!first) said += '\n';
        first = false;
        said += "阿砚说: ";
        if (auto text = kavo_core::json::string_member(*v, "text")) said += *text;
    }
    return said + "\n惦记: " + care.list_text();
}

// Parameters are taken by value, so the coroutine frame owns them after the spawning tick returns.
// On a failed model call the failure is only logged and nothing is sent.
boost::asio::awaitable<void> chitchat_task(std::shared_ptr<kavo_core::traits::Brain> brain, Notify notify,
                                           std::string material) {
    auto answer = co_await brain->chat_econ(std::string(CHAT_PROMPT) + material);
    if (!answer) {
        kavo_core::log::warn(kTarget, "闲聊生成失败(跳过)", {{"error", answer.error().chain()}});
        co_return;
    }
    notify(std::move(*answer));
}

}  // namespace kavo_channel::autoloop
