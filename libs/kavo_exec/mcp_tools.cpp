#include "kavo_exec/mcp_tools.hpp"

#include <algorithm>
#include <set>

#include "kavo_core/text.hpp"

namespace kavo_exec {

using kavo_core::json::Json;
namespace json = kavo_core::json;

ToolEntry tool_entry(const Json& el) {
    ToolEntry e;
    if (!el.is_object()) return e;
    if (auto n = json::string_member(el, "name")) e.name = *n;
    // Strings held by the JSON reader are valid UTF-8, so cutting by characters is safe.
    if (auto d = json::string_member(el, "description")) e.description = std::string(kavo_core::text::cut_chars(*d, 80));
    const Json* schema = json::member(el, "inputSchema");
    const Json* props = schema ? json::member(*schema, "properties") : nullptr;
    if (!props || !props->is_object()) return e;
    std::set<std::string> required;
    if (const Json* req = json::member(*schema, "required"); req && req->is_array())
        for (const auto& r : *req)
            if (r.is_string()) required.insert(r.get<std::string>());
    bool first = true;
    // Objects are held key-sorted, so this walks the properties in byte order of their keys.
    for (auto it = props->begin(); it != props->end(); ++it) {
        if (!first) e.params += ',';
        first = false;
        e.params += it.key();
        if (required.contains(it.key())) e.params += '*';
        e.params += ':';
        auto type = json::string_member(it.value(), "type");
        e.params += type ? *type : "string";
    }
    return e;
}

std::vector<ToolEntry> tool_table(const Json& list_result) {
    std::vector<ToolEntry> out;
    const Json* tools = json::member(list_result, "tools");
    if (!tools || !tools->is_array()) return out;
    out.reserve(tools->size());
    for (const auto& el : *tools) out.push_back(tool_entry(el));
    return out;
}

std::vector<ToolEntry> filter_tools(const std::vector<ToolEntry>& table, const std::vector<std::string>& whitelist) {
    if (whitelist.empty()) return table;
    std::vector<ToolEntry> out;
    for (const auto& e : table)
        if (std::find(whitelist.begin(), whitelist.end(), e.name) != whitelist.end()) out.push_back(e);
    return out;
}

}  // namespace kavo_exec
