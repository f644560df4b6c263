/*
 * Turns a server's "tools/list" result into bounded table entries and picks the whitelisted ones.
 * tool_table walks the `tools` array and hands each element to tool_entry, which cuts the name and
 * description by characters and builds the "key[*]:type" parameter summary from the input schema.
 * tools_listed counts the whole array, with no bound. filter_tools then works on the finished
 * table.
 */
#include "kavo_exec/mcp_tools.hpp"

#include <algorithm>
#include <set>

#include "kavo_core/text.hpp"

namespace kavo_exec {

using kavo_core::json::Json;
namespace json = kavo_core::json;
namespace text = kavo_core::text;

ToolEntry tool_entry(const Json& el) {
    ToolEntry e;
    // Anything but an object, such as a bare string or a number, yields an entry with all three
    // fields empty.
    if (!el.is_object()) return e;
    // Strings held by the JSON reader are valid UTF-8, so cutting by characters is safe.
    if (const Json* n = json::member(el, "name"); n && n->is_string())
        e.name = std::string(text::cut_chars(n->get_ref<const std::string&>(), kMaxToolName));
    if (const Json* d = json::member(el, "description"); d && d->is_string())
        e.description = std::string(text::cut_chars(d->get_ref<const std::string&>(), kMaxToolDescription));
    const Json* schema = json::member(el, "inputSchema");
    const Json* props = schema ? json::member(*schema, "properties") : nullptr;
    // Without an object of properties, the entry keeps its name and description and its params
    // stay empty.
    if (!props || !props->is_object()) return e;
    std::set<std::string> required;
    // Only string elements count, and a required name that is no property is never looked up, so
    // it adds nothing.
    if (const Json* req = json::member(*schema, "required"); req && req->is_array())
        for (const auto& r : *req)
            if (r.is_string()) required.insert(r.get<std::string>());
    bool first = true;
    // Objects are held key-sorted, so this walks the properties in byte order of their keys.
    for (auto it = props->begin(); it != props->end(); ++it) {
        // Past the bound nothing more is shown, so nothing more needs to be built.
        if (e.params.size() > kMaxToolParams * 4) break;
        if (!first) e.params += ',';
        first = false;
        e.params += it.key();
        if (required.contains(it.key())) e.params += '*';
        e.params += ':';
        const Json* type = json::member(it.value(), "type");
        // A missing type, or one that is no string (such as ["string","null"]), shows as "string".
        e.params += type && type->is_string() ? type->get_ref<const std::string&>() : std::string_view("string");
    }
    // The cut is by characters, so a multi-byte character is never split.
    if (text::char_count(e.params) > kMaxToolParams) e.params = std::string(text::cut_chars(e.params, kMaxToolParams));
    return e;
}

std::vector<ToolEntry> tool_table(const Json& list_result) {
    std::vector<ToolEntry> out;
    const Json* tools = json::member(list_result, "tools");
    if (!tools || !tools->is_array()) return out;
    out.reserve(std::min(tools->size(), kMaxTools));
    for (const auto& el : *tools) {
        if (out.size() == kMaxTools) break;
        out.push_back(tool_entry(el));
    }
    return out;
}

// Counts every element, including those past kMaxTools and those that are no object.
std::size_t tools_listed(const Json& list_result) {
    const Json* tools = json::member(list_result, "tools");
    return tools && tools->is_array() ? tools->size() : 0;
}

std::vector<ToolEntry> filter_tools(const std::vector<ToolEntry>& table, const std::vector<std::string>& whitelist) {
    // An empty whitelist keeps everything.
    if (whitelist.empty()) return table;
    std::vector<ToolEntry> out;
    for (const auto& e : table)
        if (std::find(whitelist.begin(), whitelist.end(), e.name) != whitelist.end()) out.push_back(e);
    return out;
}

}  // namespace kavo_exec
