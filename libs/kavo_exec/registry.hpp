#pragma once
// The command registry: the local programs the assistant may run for its owner, read once
// from the commands file, and the check of a proposal's arguments against a command's
// declared parameter types, which also builds the program's argument list.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavo_core/error.hpp"

namespace kavo_exec::registry {

using kavo_core::Result;

// One registered command. After the load `name` holds the ASCII lower-cased form and equals
// the registry key.
struct CommandSpec {
    std::string name;
    std::string level;        // stored as written; judging gives "read", "write", "action" meaning
    std::string executable;   // run directly, never through a shell
    std::vector<std::string> argv;  // "{p}" elements are replaced by parameter p's value
    std::unordered_map<std::string, std::string> params;  // parameter name -> type text
    std::uint64_t timeout_ms = 5000;
    std::string description;
    // The program that the load found: `executable` made absolute against the working
    // directory of the load. The dispatch runs exactly this file (empty: `executable`).
    std::string program;
};

class Registry {
public:
    using Map = std::unordered_map<std::string, CommandSpec>;

    Registry() = default;

    // Reads the commands file. Refuses the whole file when any command's program text
    // begins with "sh" or names nothing on the file system, or when a literal element of its
    // `argv` holds NUL; the first failing command ends the load and nothing is registered.
    static Result<Registry> load(std::string_view path);
    // The same for the file's text (the existence check still looks at the file system).
    static Result<Registry> from_text(std::string_view text);

    // The command registered under the ASCII lower-cased `name`, or nullptr. No trimming,
    // no prefix matching.
    const CommandSpec* get(std::string_view name) const;

    // Every entry, in the map's own order (not the file's).
    const Map& entries() const { return map_; }
    std::size_t size() const { return map_.size(); }

private:
    Map map_;
};

// Checks every argument of `args` (only a JSON object supplies any; members in byte order
// of their keys) against `spec.params`, checks that no required parameter is missing and
// fills the templates of `spec.argv`. Gives the program's arguments, without the program.
Result<std::vector<std::string>> validate_and_build(const CommandSpec& spec, const nlohmann::json& args);

// Checks one value text against one type text ("u8:1..10", "str:0..64", "enum:a|b",
// "opt:…"). Values holding U+0000 never pass, whatever the kind.
Result<void> check_one(std::string_view type_text, std::string_view value);

}  // namespace kavo_exec::registry
