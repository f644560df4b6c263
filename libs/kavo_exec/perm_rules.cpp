#include "kavo_exec/perm_rules.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "kavo_core/fs.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"
#include "kavo_core/toml_map.hpp"

namespace kavo_exec {

namespace tm = kavo_core::toml_map;
namespace text = kavo_core::text;
using kavo_core::Error;
using kavo_core::fail;
using kavo_core::Result;

constexpr const char* kTarget = "kavo_exec";

namespace {

// A key as the owner would write it in the file: bare when it may be, else quoted.
std::string written_key(std::string_view key) {
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (bare) return std::string(key);
    return kavo_core::json::dump(kavo_core::json::Json(std::string(key)));
}

// Every key the rules do not take: each root key but the three lists and, for a table in
// its place, each key inside it (dotted), in file order.
std::vector<std::string> unknown_keys(const toml::table& root) {
    std::vector<std::pair<toml::source_position, std::string>> found;
    const auto walk = [&found](const auto& self, const toml::table& table, const std::string& path) -> void {
        for (const auto& [k, v] : table) {
            if (path.empty() && (k.str() == "deny" || k.str() == "ask" || k.str() == "allow")) continue;
            const std::string name = path + written_key(k.str());
            const toml::table* inner = v.as_table();
            if (inner && !inner->empty())
                self(self, *inner, name + ".");
            else
                found.emplace_back(v.source().begin, name);
        }
    };
    walk(walk, root, "");
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::pair(a.first.line, a.first.column) < std::pair(b.first.line, b.first.column);
    });
    std::vector<std::string> keys;
    for (auto& [where, key] : found) keys.push_back(std::move(key));
    return keys;
}

}  // namespace

Result<PermRules> PermRules::load(std::string_view path_text) {
    const std::string path(path_text);
    struct stat st {};
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) return PermRules{};

    auto content = kavo_core::fs::read_text(path);
    if (!content) return fail(Error(content.error()).with_context("读取权限文件失败 " + path));
    std::vector<std::string> ignored;
    auto rules = parse(*content, &ignored);
    if (!rules) return fail(Error(rules.error()).with_context("解析权限文件失败 " + path));
    // A misspelt or misplaced list ("dney", "Deny", the lists under a [permissions] table) is
    // ignored like any other key, and the rule the owner meant does nothing: say so.
    for (const auto& key : ignored) kavo_core::log::warn(kTarget, "权限文件含未知键, 已忽略(只认顶层的 deny、ask、allow)", {{"key", key}});
    return rules;
}

Result<PermRules> PermRules::parse(std::string_view text, std::vector<std::string>* ignored) {
    auto root = tm::parse(text);
    if (!root) return fail(root.error());
    PermRules rules;
    auto read = tm::read_struct(*root, "PermRules",
                                {tm::optional(tm::strings_member("deny", rules.deny)),
                                 tm::optional(tm::strings_member("ask", rules.ask)),
                                 tm::optional(tm::strings_member("allow", rules.allow))});
    if (!read) return fail(read.error());
    if (ignored) *ignored = unknown_keys(*root);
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

// An owner who writes a deny rule believes the command is denied; a rule that can never
// match would let it run as if the rule were not there, so it is named at start.
std::optional<std::string> never_matches(std::string_view p, const std::vector<std::string>& server_names) {
    std::string_view prefix;
    if (p.size() >= 3 && p.ends_with(":*)"))
        prefix = p.substr(0, p.size() - 3);
    else if (p.size() >= 2 && p.ends_with(")*"))
        prefix = p.substr(0, p.size() - 2);
    else
        return "不以 \":*)\" 或 \")*\" 结尾, 只匹配与它完全相同的键, 而每个键都以 \":*)\" 结尾";

    constexpr std::string_view kHead = "exec(";
    if (kHead.starts_with(prefix)) return std::nullopt;  // every key
    if (!prefix.starts_with(kHead)) return "前缀既不以 \"exec(\" 开头, 也不是 \"exec(\" 的开头";
    const std::string_view name = prefix.substr(kHead.size());
    // A proposed name ends at its first blank and is trimmed of white space, by the owner's
    // "执行" and by the model's marker alike; a registered command or a server is found only
    // by such a name, so no name that the judge sees holds a blank or begins with white space.
    const std::string valid = text::valid_utf8(std::string(name));
    if (valid.find(' ') != std::string::npos || text::trim_start(valid).size() != valid.size())
        return "名称含空格或以空白开头, 而提议的指令名在第一个空格处截止、首尾空白已去掉";
    if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return std::nullopt;
    for (const auto& server : server_names)
        if (command_key(server).starts_with(prefix)) return std::nullopt;
    return "名称含大写字母, 而注册指令按小写名判定, 也没有以它开头的 MCP 服务名";
}

void warn_never_matching(const PermRules& rules, const std::vector<std::string>& server_names) {
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"deny", &rules.deny}, {"ask", &rules.ask}, {"allow", &rules.allow}};
    for (const auto& [list, patterns] : lists)
        for (const auto& p : *patterns)
            if (auto why = never_matches(p, server_names))
                kavo_core::log::warn(kTarget, "权限规则永不匹配", {{"list", list}, {"pattern", p}, {"why", *why}});
}

}  // namespace kavo_exec
