#include "kavo_core/toml_map.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

#include "kavo_core/text.hpp"

namespace kavo_core::toml_map {

Error error_at(const toml::source_region& where, std::string_view message) {
    std::string m = "TOML parse error";
    if (where.begin.line > 0) {
        m += " at line " + std::to_string(where.begin.line) + ", column " + std::to_string(where.begin.column);
    }
    m += ": ";
    m += message;
    return Error(std::move(m));
}

Error error_at(const toml::node& n, std::string_view message) { return error_at(n.source(), message); }

std::string describe(const toml::node& n) {
    if (auto s = n.as_string()) return "string " + text::debug_quote(s->get());
    if (auto i = n.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
    if (auto f = n.as_floating_point()) {
        std::ostringstream o;
        o << f->get();
        return "float `" + o.str() + "`";
    }
    if (auto b = n.as_boolean()) return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
    if (n.is_array()) return "sequence";
    if (n.is_table()) return "map";
    return "datetime";
}

Result<toml::table> parse(std::string_view text) {
    if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return fail(error_at(e.source(), e.description()));
    }
}

namespace {

// Where a value stands in the file. Implicit tables (made by a header such as
// [brain.cloud.manager]) have no position of their own: they take their first child's.
std::pair<std::uint32_t, std::uint32_t> file_position(const toml::node* n) {
    const auto& b = n->source().begin;
    if (b.line > 0) return {b.line, b.column};
    std::pair<std::uint32_t, std::uint32_t> best{std::numeric_limits<std::uint32_t>::max(), 0};
    if (auto t = n->as_table())
        for (const auto& [k, v] : *t) {
            (void)k;
            best = std::min(best, file_position(&v));
        }
    return best;
}

Error invalid_type(const toml::node& n, std::string_view expected) {
    return error_at(n, "invalid type: " + describe(n) + ", expected " + std::string(expected));
}

// A failure inside a member names the member's key, as a dotted path from the outermost
// table down ("... for key `feishu.receive`"), so the owner can find it by name even where
// the position alone would not tell.
Result<void> name_key(Result<void> r, const std::string& key) {
    if (r) return r;
    static constexpr std::string_view kFor = " for key `";
    std::vector<std::string> msgs = r.error().messages();
    std::string& m = msgs.front();
    if (const auto p = m.rfind(kFor); p != std::string::npos) {
        // A reader that already named its own key is not named twice.
        const std::string_view path = std::string_view(m).substr(p + kFor.size());
        if (path.starts_with(key + "`") || path.starts_with(key + ".")) return r;
        m.insert(p + kFor.size(), key + ".");
    } else {
        m += kFor;
        m += key;
        m += '`';
    }
    Error e(std::move(msgs.back()));
    for (std::size_t i = msgs.size() - 1; i-- > 0;) e.with_context(std::move(msgs[i]));
    return fail(std::move(e));
}

}  // namespace

Result<void> read_string(const toml::node& n, std::string& out) {
    auto s = n.as_string();
    if (!s) return fail(invalid_type(n, "a string"));
    out = s->get();
    return {};
}

Result<void> read_bool(const toml::node& n, bool& out) {
    auto b = n.as_boolean();
    if (!b) return fail(invalid_type(n, "a boolean"));
    out = b->get();
    return {};
}

Result<void> read_i64(const toml::node& n, std::int64_t& out) {
    auto i = n.as_integer();
    if (!i) return fail(invalid_type(n, "i64"));
    out = i->get();
    return {};
}

Result<void> read_u64(const toml::node& n, std::uint64_t& out) {
    auto i = n.as_integer();
    if (!i) return fail(invalid_type(n, "u64"));
    if (i->get() < 0) return fail(error_at(n, "invalid value: integer `" + std::to_string(i->get()) + "`, expected u64"));
    out = static_cast<std::uint64_t>(i->get());
    return {};
}

Result<void> read_strings(const toml::node& n, std::vector<std::string>& out) {
    auto a = n.as_array();
    if (!a) return fail(invalid_type(n, "a sequence"));
    std::vector<std::string> v;
    v.reserve(a->size());
    for (const auto& el : *a) {
        std::string s;
        if (auto r = read_string(el, s); !r) return r;
        v.push_back(std::move(s));
    }
    out = std::move(v);
    return {};
}

Member string_member(std::string key, std::string& out) {
    return Member{std::move(key), [&out](const toml::node& n) { return read_string(n, out); }, {}, false};
}
Member bool_member(std::string key, bool& out) {
    return Member{std::move(key), [&out](const toml::node& n) { return read_bool(n, out); }, {}, false};
}
Member i64_member(std::string key, std::int64_t& out) {
    return Member{std::move(key), [&out](const toml::node& n) { return read_i64(n, out); }, {}, false};
}
Member u64_member(std::string key, std::uint64_t& out) {
    return Member{std::move(key), [&out](const toml::node& n) { return read_u64(n, out); }, {}, false};
}
Member strings_member(std::string key, std::vector<std::string>& out) {
    return Member{std::move(key), [&out](const toml::node& n) { return read_strings(n, out); }, {}, false};
}
Member struct_member(std::string key, Reader read) { return Member{std::move(key), std::move(read), {}, false}; }

Member optional(Member m) {
    m.optional = true;
    return m;
}

Member with_default(Member m, std::function<void()> fill) {
    m.fill_default = std::move(fill);
    return m;
}

Result<void> read_struct(const toml::node& node, std::string_view struct_name, const std::vector<Member>& members) {
    const std::string expected = "struct " + std::string(struct_name);
    if (auto arr = node.as_array()) {
        // The array form: elements are the members in member order; extra ones are ignored.
        const std::size_t n = arr->size();
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i < n) {
                if (auto r = members[i].read(*arr->get(i)); !r) return name_key(std::move(r), members[i].key);
            } else if (members[i].fill_default) {
                members[i].fill_default();
            } else {
                return fail(error_at(node, "invalid length " + std::to_string(n) + ", expected " + expected + " with " +
                                               std::to_string(members.size()) + " elements"));
            }
        }
        return {};
    }
    auto tbl = node.as_table();
    if (!tbl) return fail(invalid_type(node, expected));

    // Visit entries in file order, so the first bad value in the file is the one reported.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [k, v] : *tbl) entries.emplace_back(&k, &v);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return file_position(a.second) < file_position(b.second); });

    std::vector<bool> seen(members.size(), false);
    for (const auto& [k, v] : entries) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].key == k->str()) {
                if (auto r = members[i].read(*v); !r) return name_key(std::move(r), members[i].key);
                seen[i] = true;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (seen[i]) continue;
        if (members[i].fill_default) members[i].fill_default();
        else if (!members[i].optional) return fail(error_at(node, "missing field `" + members[i].key + "`"));
    }
    return {};
}

}  // namespace kavo_core::toml_map
