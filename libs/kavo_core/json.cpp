#include "kavo_core/json.hpp"

namespace kavo_core::json {

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

// Measures nesting on the raw text before the reader builds anything, so a hostile
// document cannot exhaust the stack inside the parser either.
bool text_depth_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<Json> parse(std::string_view text) {
    if (!text_depth_within(text, kMaxDepth)) return std::nullopt;
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

Result<Json> parse_or_error(std::string_view text) {
    if (!text_depth_within(text, kMaxDepth)) return fail("JSON nests too deeply");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

bool depth_within(const Json& v, std::size_t max_depth) {
    if (!v.is_structured()) return true;
    if (max_depth == 0) return false;
    for (const auto& el : v)
        if (!depth_within(el, max_depth - 1)) return false;
    return true;
}

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

}  // namespace kavo_core::json
