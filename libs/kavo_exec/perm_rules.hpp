#pragma once
// The owner's permission rules: three lists of patterns matched against the command key
// "exec(<name>:*)". Read once at start and never changed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_core/error.hpp"

namespace kavo_exec {

struct PermRules {
    std::vector<std::string> deny;
    std::vector<std::string> ask;
    std::vector<std::string> allow;

    // Reads the permission file (TOML; root keys `deny`, `ask`, `allow`, each an array of
    // strings, absent = empty; other keys ignored, each named (see `parse`) in a WARN
    // "权限文件含未知键, 已忽略(只认顶层的 deny、ask、allow)" with the field `key`). A file
    // that does not exist gives empty rules. A file that exists but cannot be read, is not
    // UTF-8 or does not parse is an error: the file is the owner's deny list, and starting
    // without it would run what the owner forbade.
    static kavo_core::Result<PermRules> load(std::string_view path);
    // The rules in a permission file's text; the TOML reader's error when it does not parse.
    // `ignored`, when given, receives the keys that the rules do not take, in file order: each
    // root key but the three lists, or for a table there each key inside it, dotted
    // ("permissions.deny"); a key that is not bare is quoted.
    static kavo_core::Result<PermRules> parse(std::string_view text, std::vector<std::string>* ignored = nullptr);
};

// "exec(<name>:*)".
std::string command_key(std::string_view name);

// Byte-wise: a pattern of 3+ bytes ending in ":*)" matches keys beginning with the rest; else
// one of 2+ bytes ending in ")*" matches keys beginning with the rest; else only the
// identical key. (So the pattern written for git also matches github.)
bool pattern_matches(std::string_view pattern, std::string_view key);

// True when any pattern of the list matches the key.
bool list_matches(const std::vector<std::string>& patterns, std::string_view key);

// Why the pattern can match no command key ever, or nothing when it can match one. Keys are
// "exec(<name>:*)" with a registered command's lower-cased name or an MCP server's name
// (`server_names`), as proposed: a name without a blank that begins with no white space.
// Whether a command of the name is registered does not matter: a rule may be written ahead
// of the command.
std::optional<std::string> never_matches(std::string_view pattern, const std::vector<std::string>& server_names);

// At start: one WARN "权限规则永不匹配" (fields `list`, `pattern`, `why`) for each pattern of the
// rules that can never match, in list order deny, ask, allow and file order within each.
void warn_never_matching(const PermRules& rules, const std::vector<std::string>& server_names);

}  // namespace kavo_exec
