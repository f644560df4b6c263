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

namespace {

// The TOML reader builds a dotted key or table header by recursion, one level per part, and
// runs out of stack on a key of some ten thousand parts. Before it sees a document, a light
// scan works out how deep every value would sit (header parts, dotted-key parts, inline
// tables and arrays together) and refuses anything deeper than kMaxDepth. The scan only
// needs to be exact for valid documents; on anything else it stays conservative and leaves
// the verdict to the reader. Its own recursion is bounded by the same limit.
class DepthScan {
public:
    explicit DepthScan(std::string_view s) : s_(s) {}

    Result<void> run() {
        std::size_t base = 0;  // depth of the table opened by the last header
        while (!done() && !error_) {
            skip_blank();
            const char c = peek();
            if (c == '\n' || c == '\r') {
                advance();
            } else if (c == '#') {
                skip_comment();
            } else if (c == '[') {
                const Pos at = pos();
                advance();
                const bool array_of_tables = peek() == '[';
                if (array_of_tables) advance();
                // [[a.b]] names the array a.b; its tables sit one level below.
                base = read_key() + (array_of_tables ? 1 : 0);
                check(base, at);
                rest_of_line();
            } else {
                const Pos at = pos();
                const std::size_t parts = read_key();
                if (parts > 0) {
                    check(base + parts, at);
                    skip_blank();
                    if (peek() == '=') {
                        advance();
                        value(base + parts);
                    }
                }
                rest_of_line();
            }
        }
        if (error_) return fail(*error_);
        return {};
    }

private:
    struct Pos {
        std::uint32_t line, column;
    };

    std::string_view s_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1, column_ = 1;
    std::optional<Error> error_;

    bool done() const { return i_ >= s_.size(); }
    char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
    Pos pos() const { return {line_, column_}; }
    void advance() {
        const char c = s_[i_++];
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column_;  // columns count characters, not bytes
        }
    }
    static bool bare(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    bool triple(char q) const { return peek() == q && peek(1) == q && peek(2) == q; }

    void check(std::size_t depth, Pos at) {
        if (depth <= kMaxDepth || error_) return;
        toml::source_region where{};
        where.begin = {at.line, at.column};
        error_ = error_at(where, "keys, table headers and nested values go deeper than " + std::to_string(kMaxDepth) +
                                     " levels");
    }

    void skip_blank() {
        while (peek() == ' ' || peek() == '\t') advance();
    }
    void skip_comment() {
        while (!done() && peek() != '\n') advance();
    }
    // Blank space, line breaks and comments, as found between the elements of an array.
    void skip_space() {
        for (;;) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') advance();
            else if (c == '#') skip_comment();
            else return;
        }
    }

    // At a quote: passes over a string of any of the four kinds.
    void skip_string() {
        const char q = peek();
        if (triple(q)) {
            for (int k = 0; k < 3; ++k) advance();
            while (!done()) {
                if (q == '"' && peek() == '\\') {
                    advance();
                    if (!done()) advance();
                } else if (triple(q)) {
                    for (int k = 0; k < 3; ++k) advance();
                    // Up to two quotes of the content may stand right before the closing three.
                    for (int k = 0; k < 2 && peek() == q; ++k) advance();
                    return;
                } else {
                    advance();
                }
            }
            return;
        }
        advance();
        while (!done() && peek() != '\n') {
            const char c = peek();
            advance();
            if (c == q) return;
            if (q == '"' && c == '\\' && !done() && peek() != '\n') advance();
        }
    }

    // A key of bare and quoted parts joined by dots; gives the number of parts (0: none here).
    std::size_t read_key() {
        std::size_t parts = 0;
        for (;;) {
            skip_blank();
            const char c = peek();
            if ((c == '"' || c == '\'') && !triple(c)) {
                skip_string();
            } else if (bare(c)) {
                while (bare(peek())) advance();
            } else {
                return parts;
            }
            ++parts;
            skip_blank();
            if (peek() != '.') return parts;
            advance();
        }
    }

    // One value that sits at `depth`; containers are scanned whole.
    void value(std::size_t depth) {
        skip_blank();
        const Pos at = pos();
        check(depth, at);
        if (error_) return;
        const char c = peek();
        if (c == '{') {
            inline_table(depth);
        } else if (c == '[') {
            array(depth);
        } else if (c == '"' || c == '\'') {
            skip_string();
        } else {
            // A number, boolean or date-time (whose date and time may be parted by a blank).
            for (;;) {
                const char d = peek();
                if (bare(d) || d == '.' || d == ':' || d == '+') advance();
                else if (d == ' ' && peek(1) >= '0' && peek(1) <= '9') advance();
                else return;
            }
        }
    }

    void inline_table(std::size_t depth) {
        advance();  // {
        while (!done() && !error_) {
            skip_space();
            const char c = peek();
            if (c == '}') {
                advance();
                return;
            }
            if (c == ',') {
                advance();
                continue;
            }
            const Pos at = pos();
            const std::size_t parts = read_key();
            if (parts == 0) {
                other();
                continue;
            }
            check(depth + parts, at);
            skip_blank();
            if (peek() == '=') {
                advance();
                value(depth + parts);
            }
        }
    }

    void array(std::size_t depth) {
        advance();  // [
        while (!done() && !error_) {
            skip_space();
            const char c = peek();
            if (c == ']') {
                advance();
                return;
            }
            if (c == ',') {
                advance();
                continue;
            }
            const std::size_t before = i_;
            value(depth + 1);
            if (i_ == before) other();
        }
    }

    // Something the grammar does not expect here: passed over, strings whole.
    void other() {
        if (peek() == '"' || peek() == '\'') skip_string();
        else if (!done()) advance();
    }

    // The rest of a top-level line after its key and value (or header): only a comment
    // belongs there, but whatever stands is passed over to the line's end.
    void rest_of_line() {
        while (!done() && !error_ && peek() != '\n') {
            const char c = peek();
            if (c == '#') skip_comment();
            else if (c == '[') array(0);  // keeps the scan in step over a stray bracket
            else if (c == '{') inline_table(0);
            else other();
        }
    }
};

}  // namespace

Result<toml::table> parse(std::string_view text) {
    if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    if (auto r = DepthScan(text).run(); !r) return std::unexpected(r.error());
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
