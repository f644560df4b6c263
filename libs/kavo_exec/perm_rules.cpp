#include "kavo_exec/perm_rules.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "kavo_core/fs.hpp"
#include "kavo_core/toml_map.hpp"

namespace kavo_exec {

namespace tm = kavo_core::toml_map;
using kavo_core::Error;
using kavo_core::fail;
using kavo_core::Result;

Result<PermRules> PermRules::load(std::string_view path_text) {
    const std::string path(path_text);
    struct stat st {};
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) return PermRules{};

    auto content = kavo_core::fs::read_text(path);
    if (!content) return fail(Error(content.error()).with_context("读取权限文件失败 " + path));
    auto rules = parse(*content);
    if (!rules) return fail(Error(rules.error()).with_context("解析权限文件失败 " + path));
    return rules;
}

Result<PermRules> PermRules::parse(std::string_view text) {
    auto root = tm::parse(text);
    if (!root) return fail(root.error());
    PermRules rules;
    auto read = tm::read_struct(*root, "PermRules",
                                {tm::optional(tm::strings_member("deny", rules.deny)),
                                 tm::optional(tm::strings_member("ask", rules.ask)),
                                 tm::optional(tm::strings_member("allow", rules.allow))});
    if (!read) return fail(read.error());
    return rules;
}

std::string command_key(std::string_view name) { return "exec(" + std::string(name) + ":*)"; }

bool pattern_matches(std::string_view p, std::string_view key) {
    if (p.size() >= 3 && p.ends_with(":*)")) return key.starts_with(p.substr(0, p.size() - 3));
    if (p.size() >= 2 && p.ends_with(")*")) return key.starts_with(p.substr(0, p.size() - 2));
    return key == p;
}

bool list_matches(const std::vector<std::string>& patterns, std::string_view key) {
    for (const auto& p : patterns)
        if (pattern_matches(p, key)) return true;
    return false;
}

}  // namespace kavo_exec
