#pragma once
// The mcp file: which local MCP tool servers the daemon may start, one [[server]] entry each.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_core/error.hpp"

namespace kavo_exec {

using kavo_core::Result;

// "read": the level under which a server's tools are judged when the file names none.
std::string default_level();

// One [[server]] entry, kept as written except that the pool lower-cases `name`.
struct ServerSpec {
    std::string name;
    std::string command;  // a path, tested before every start; never looked up along PATH
    std::vector<std::string> args;
    // Added to the daemon's environment; "file:PATH" stands for that file's trimmed text,
    // read anew at every start.
    std::map<std::string, std::string> env;
    std::string level = default_level();
    std::vector<std::string> tools;  // whitelist; empty allows every tool
    std::uint64_t timeout_ms = 30000;

    friend bool operator==(const ServerSpec&, const ServerSpec&) = default;
};

// Parses the mcp file's text into its entries in file order. Errors carry the TOML reader's
// message with the position and the key concerned. Names are left as written.
Result<std::vector<ServerSpec>> parse_mcp_file(std::string_view text);

}  // namespace kavo_exec
