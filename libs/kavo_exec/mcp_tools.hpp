#pragma once
// The tool table of an MCP server: what its "tools/list" answer offers, in a form short
// enough for the model's prompt.
#include <string>
#include <vector>

#include "kavo_core/json.hpp"

namespace kavo_exec {

// One tool of one server.
struct ToolEntry {
    std::string name;         // empty when the server gave no text name
    std::string description;  // the first 80 characters
    // "key[*]:type" per input property in key order, joined by ","; "*" marks a required key.
    std::string params;

    friend bool operator==(const ToolEntry&, const ToolEntry&) = default;
};

// The entry for one element of a "tools/list" answer's `tools` array.
ToolEntry tool_entry(const kavo_core::json::Json& element);

// The table for a whole "tools/list" result: one entry per element of its `tools` array,
// in array order; no entries when `tools` is missing or not an array.
std::vector<ToolEntry> tool_table(const kavo_core::json::Json& list_result);

// The entries whose names stand in `whitelist`, in table order; the whole table when the
// whitelist is empty.
std::vector<ToolEntry> filter_tools(const std::vector<ToolEntry>& table, const std::vector<std::string>& whitelist);

}  // namespace kavo_exec
