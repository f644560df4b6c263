/*
 * Turns the mcp file's TOML text into server entries: `parse_mcp_file` parses the document and
 * reads an optional `server` array, passing each element to `read_server`. That function maps keys
 * onto a `ServerSpec` field by field, filling defaults for absent optional keys. Every member's
 * reader is wrapped by `naming_key`, so a failure also names its key.
 */
#include "kavo_exec/mcp_file.hpp"

#include <algorithm>
#include <utility>

#include "kavo_core/toml_map.hpp"

namespace kavo_exec {

namespace tm = kavo_core::toml_map;
using kavo_core::Error;
using kavo_core::fail;

std::string default_level() { return "read"; }

namespace {

// The TOML reader's messages give the position only; a wrong value in a long file is easier
// to find when the message also names the key it was given for.
tm::Member naming_key(tm::Member m) {
    tm::Reader inner = std::move(m.read);
    // Only a failure is rewritten, keeping only its top message: "X" for `timeout_ms` becomes "X
    // for key `timeout_ms`"; a success passes through unchanged.
    m.read = [inner = std::move(inner), key = m.key](const toml::node& n) -> Result<void> {
        auto r = inner(n);
        if (!r) return fail(Error(r.error().top() + " for key `" + key + "`"));
        return r;
    };
    return m;
}

Result<void> read_env(const toml::node& n, std::map<std::string, std::string>& out) {
    auto tbl = n.as_table();
    if (!tbl) return fail(tm::error_at(n, "invalid type: " + tm::describe(n) + ", expected a map"));
    // The first bad value in file order is the one reported; the table itself is key-sorted.
    const toml::node* bad = nullptr;
    std::map<std::string, std::string> env;
    // Strings go on being collected after a bad value, but `env` is dropped on failure, so `out`
    // changes only when every value is a string.
    for (const auto& [k, v] : *tbl) {
        if (auto s = v.as_string()) {
            env.emplace(std::string(k.str()), s->get());
            continue;
        }
        auto before = [](const toml::node* a, const toml::node* b) {
            const auto& pa = a->source().begin;
            const auto& pb = b->source().begin;
            return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
        };
        // Keeps the value with the smallest (line, column): values at 3:5 and 2:9 report 2:9.
        if (!bad || before(&v, bad)) bad = &v;
    }
    if (bad) return fail(tm::error_at(*bad, "invalid type: " + tm::describe(*bad) + ", expected a string"));
    out = std::move(env);
    return {};
}

Result<void> read_server(const toml::node& n, ServerSpec& s) {
    // `name` and `command` have no default; each other key's callback sets its field when the key
    // is absent, with `timeout_ms` becoming 30000.
    return tm::read_struct(
        n, "ServerSpec",
        {naming_key(tm::string_member("name", s.name)), naming_key(tm::string_member("command", s.command)),
         naming_key(tm::with_default(tm::strings_member("args", s.args), [&s] { s.args.clear(); })),
         naming_key(tm::with_default(tm::struct_member("env", [&s](const toml::node& v) { return read_env(v, s.env); }),
                                     [&s] { s.env.clear(); })),
         naming_key(tm::with_default(tm::string_member("level", s.level), [&s] { s.level = default_level(); })),
         naming_key(tm::with_default(tm::strings_member("tools", s.tools), [&s] { s.tools.clear(); })),
         naming_key(tm::with_default(tm::u64_member("timeout_ms", s.timeout_ms), [&s] { s.timeout_ms = 30000; }))});
}

}  // namespace

Result<std::vector<ServerSpec>> parse_mcp_file(std::string_view text) {
    auto doc = tm::parse(text);
    if (!doc) return std::unexpected(doc.error());
    std::vector<ServerSpec> servers;
    // The first failing entry ends the read and its error is returned.
    auto list = [&servers](const toml::node& n) -> Result<void> {
        auto arr = n.as_array();
        if (!arr) return fail(tm::error_at(n, "invalid type: " + tm::describe(n) + ", expected a sequence"));
        for (const auto& el : *arr) {
            ServerSpec s;
            if (auto r = read_server(el, s); !r) return r;
            servers.push_back(std::move(s));
        }
        return {};
    };
    // Because `server` is optional, a file without it gives an empty list.
    auto r = tm::read_struct(*doc, "File", {tm::optional(tm::struct_member("server", list))});
    if (!r) return std::unexpected(r.error());
    return servers;
}

}  // namespace kavo_exec
