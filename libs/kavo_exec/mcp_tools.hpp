#pragma once
// The tool table of an MCP server: what its "tools/list" answer offers, in a form short
// enough for the model's prompt.
#include <cstddef>
#include <string>
#include <vector>

#include "kavo_core/json.hpp"

namespace kavo_exec {

// Bounds on what one server's "tools/list" answer puts in the table, and so in every model
// prompt: a server that lists thousands of tools, or tools with huge names or schemas, must not
// make each prompt megabytes long. The tools past kMaxTools are left out (in array order); a
// name, a description or a parameter summary past its bound is cut to that many characters.
inline constexpr std::size_t kMaxTools = 256;
inline constexpr std::size_t kMaxToolName = 128;
inline constexpr std::size_t kMaxToolDescription = 80;
inline constexpr std::size_t kMaxToolParams = 1000;

// One tool of one server.
struct ToolEntry {
    std::string name;         // empty when the server gave no text name; the first kMaxToolName characters
    std::string description;  // the first kMaxToolDescription characters
    // "key[*]:type" per input property in key order, joined by ","; "*" marks a required key.
    // The first kMaxToolParams characters.
    std::string params;

    friend bool operator==(const ToolEntry&, const ToolEntry&) = default;
};

// The entry for one element of a "tools/list" answer's `tools` array.
ToolEntry tool_entry(const kavo_core::json::Json& element);

// The table for a whole "tools/list" result: one entry per element of its `tools` array,
// in array order, the first kMaxTools of them; no entries when `tools` is missing or not an
// array.
std::vector<ToolEntry> tool_table(const kavo_core::json::Json& list_result);

// How many tools a "tools/list" result lists: the length of its `tools` array, 0 when there is none.
std::size_t tools_listed(const kavo_core::json::Json& list_result);

// The entries whose names stand in `whitelist`, in table order; the whole table when the
// whitelist is empty.
std::vector<ToolEntry> filter_tools(const std::vector<ToolEntry>& table, const std::vector<std::string>& whitelist);

}  // namespace kavo_exec
