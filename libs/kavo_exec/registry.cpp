#include "kavo_exec/registry.hpp"

#include <algorithm>
#include <concepts>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "kavo_core/fs.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/text.hpp"
#include "kavo_core/toml_map.hpp"

namespace kavo_exec::registry {

namespace tm = kavo_core::toml_map;
namespace text = kavo_core::text;
using kavo_core::fail;
using Json = nlohmann::json;

namespace {

// The entries of a TOML table in the order they were written (toml++ keeps them sorted),
// so that the first bad value in the file is the one reported.
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& t) {
    std::vector<std::pair<std::string, const toml::node*>> out;
    for (const auto& [k, v] : t) out.emplace_back(std::string(k.str()), &v);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.second->source().begin;
        const auto& pb = b.second->source().begin;
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    return out;
}

Result<void> read_params(const toml::node& n, std::unordered_map<std::string, std::string>& out) {
    const toml::table* t = n.as_table();
    if (!t) return fail(tm::error_at(n, "invalid type: " + tm::describe(n) + ", expected a map"));
    std::unordered_map<std::string, std::string> m;
    for (const auto& [k, v] : in_file_order(*t)) {
        std::string type;
        if (auto r = tm::read_string(*v, type); !r) return r;
        m[k] = std::move(type);
    }
    out = std::move(m);
    return {};
}

Result<void> read_command(const toml::node& n, CommandSpec& c) {
    return tm::read_struct(
        n, "CommandSpec",
        {tm::string_member("name", c.name), tm::string_member("level", c.level),
         tm::string_member("executable", c.executable), tm::strings_member("argv", c.argv),
         tm::with_default(tm::struct_member("params", [&c](const toml::node& v) { return read_params(v, c.params); }),
                          [&c] { c.params.clear(); }),
         tm::with_default(tm::u64_member("timeout_ms", c.timeout_ms), [&c] { c.timeout_ms = 5000; }),
         tm::string_member("description", c.description)});
}

Result<void> read_commands(const toml::node& n, std::vector<CommandSpec>& out) {
    const toml::array* a = n.as_array();
    if (!a) return fail(tm::error_at(n, "invalid type: " + tm::describe(n) + ", expected a sequence"));
    std::vector<CommandSpec> v;
    v.reserve(a->size());
    for (const auto& el : *a) {
        CommandSpec c;
        if (auto r = read_command(el, c); !r) return fail(r.error());
        v.push_back(std::move(c));
    }
    out = std::move(v);
    return {};
}

// The program must name something on the file system (links followed, relative to the
// working directory, no search path). A text holding NUL cannot name the file it spells,
// and the system call would see only its first part, so it never passes.
bool exists_on_disk(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_template(std::string_view el) { return el.size() >= 2 && el.front() == '{' && el.back() == '}'; }

}  // namespace

Result<Registry> Registry::load(std::string_view path) {
    auto content = kavo_core::fs::read_text(std::string(path));
    if (!content) return fail(content.error());
    return from_text(*content);
}

Result<Registry> Registry::from_text(std::string_view text) {
    auto root = tm::parse(text);
    if (!root) return fail(root.error());

    std::vector<CommandSpec> commands;
    auto read = tm::read_struct(*root, "File",
                                {tm::with_default(tm::struct_member("command",
                                                                    [&commands](const toml::node& v) {
                                                                        return read_commands(v, commands);
                                                                    }),
                                                  [&commands] { commands.clear(); })});
    if (!read) return fail(read.error());

    Registry reg;
    for (auto& c : commands) {
        if (c.executable.starts_with("sh")) return fail("禁止经 shell: " + c.name);
        if (!exists_on_disk(c.executable))
            return fail("指令 " + c.name + " 的可执行文件不存在: " + c.executable);
        // The file just found is the one that runs: a bare name is a file of the working
        // directory here, so it must not become a search along PATH, or another directory's
        // file, when the command is run later.
        std::error_code ec;
        c.program = std::filesystem::absolute(c.executable, ec).string();
        if (ec) return fail("指令 " + c.name + " 的可执行文件不存在: " + c.executable);
        // The program gets its arguments as C strings, which end at the first NUL: a
        // literal holding one would reach it cut short.
        for (std::size_t i = 0; i < c.argv.size(); ++i)
            if (!is_template(c.argv[i]) && c.argv[i].find('\0') != std::string::npos)
                return fail("指令 " + c.name + " 的 argv 第 " + std::to_string(i + 1) + " 项含 NUL 字符");
        c.name = text::ascii_lower(c.name);
        std::string key = c.name;
        // A later command of the same lower-cased name replaces the earlier one.
        reg.map_.insert_or_assign(std::move(key), std::move(c));
    }
    return reg;
}

const CommandSpec* Registry::get(std::string_view name) const {
    auto it = map_.find(text::ascii_lower(name));
    return it == map_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------
// Argument grammar

namespace {

// The integer parser's own descriptions of a text that is not a number of the kind.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

// An optional sign ("-" only for signed kinds), then one or more ASCII digits; the value
// must fit T. Digits are taken from left to right and the first fault found is reported.
template <std::integral T>
std::expected<T, const char*> parse_int(std::string_view s) {
    if (s.empty()) return std::unexpected(kEmpty);
    bool neg = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-' && std::is_signed_v<T>) {
        neg = true;
        s.remove_prefix(1);
    }
    if (s.empty()) return std::unexpected(kInvalidDigit);
    T v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
        const T d = static_cast<T>(c - '0');
        if (__builtin_mul_overflow(v, T{10}, &v)) return std::unexpected(neg ? kTooSmall : kTooLarge);
        if (neg ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v))
            return std::unexpected(neg ? kTooSmall : kTooLarge);
    }
    return v;
}

struct Range {
    std::string_view lo, hi;
};

// Splits "a..b" at its first "..".
std::optional<Range> split_range(std::string_view c) {
    const auto at = c.find("..");
    if (at == std::string_view::npos) return std::nullopt;
    return Range{c.substr(0, at), c.substr(at + 2)};
}

template <std::integral T>
Result<void> check_int(std::string_view kind, std::string_view constraint, std::string_view value) {
    auto v = parse_int<T>(value);
    if (!v) return fail("值 " + std::string(value) + " 不是 " + std::string(kind));
    auto range = split_range(constraint);
    if (!range) return fail("范围约束须 a..b");
    auto lo = parse_int<T>(range->lo);
    if (!lo) return fail(lo.error());
    auto hi = parse_int<T>(range->hi);
    if (!hi) return fail(hi.error());
    if (*v < *lo || *v > *hi) return fail("值 " + std::to_string(*v) + " 越界 " + std::string(constraint));
    return {};
}

Result<void> check_str(std::string_view constraint, std::string_view value) {
    auto range = split_range(constraint);
    if (!range) return fail("长度约束须 a..b");
    auto lo = parse_int<std::uint64_t>(range->lo);
    if (!lo) return fail(lo.error());
    auto hi = parse_int<std::uint64_t>(range->hi);
    if (!hi) return fail(hi.error());
    // Values come from parsed JSON and are valid UTF-8; a value built otherwise is counted
    // as it would be shown, one character per invalid sequence.
    const std::uint64_t count =
        text::is_valid_utf8(value) ? text::char_count(value) : text::char_count(text::lossy_utf8(value));
    if (count < *lo || count > *hi) return fail("长度 " + std::to_string(count) + " 越界 " + std::string(constraint));
    return {};
}

Result<void> check_enum(std::string_view constraint, std::string_view value) {
    std::size_t start = 0;
    for (;;) {
        const auto bar = constraint.find('|', start);
        const auto item = constraint.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        if (item == value) return {};
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return fail("值 " + std::string(value) + " 不在枚举 [" + std::string(constraint) + "]");
}

Result<void> check_kind(std::string_view kind, std::string_view constraint, std::string_view value) {
    if (kind == "u8") return check_int<std::uint8_t>(kind, constraint, value);
    if (kind == "u16") return check_int<std::uint16_t>(kind, constraint, value);
    if (kind == "u32") return check_int<std::uint32_t>(kind, constraint, value);
    if (kind == "u64") return check_int<std::uint64_t>(kind, constraint, value);
    if (kind == "i32") return check_int<std::int32_t>(kind, constraint, value);
    if (kind == "i64") return check_int<std::int64_t>(kind, constraint, value);
    if (kind == "str") return check_str(constraint, value);
    if (kind == "enum") return check_enum(constraint, value);
    if (kind == "opt") return {};
    return fail("未知参数类型: " + std::string(kind));
}

// The text that the checks read and that goes into the argument list, or nullopt for a
// value that is neither a string nor a number.
std::optional<std::string> value_text(const Json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>();
    if (v.is_number()) return kavo_core::json::dump(v);
    return std::nullopt;
}

}  // namespace

Result<void> check_one(std::string_view type_text, std::string_view value) {
    const auto colon = type_text.find(':');
    const std::string_view kind = type_text.substr(0, colon);
    const std::string_view constraint = colon == std::string_view::npos ? std::string_view{} : type_text.substr(colon + 1);
    if (auto r = check_kind(kind, constraint, value); !r) return r;
    // The program receives its arguments as C strings, which end at the first NUL: a value
    // holding one would reach the program cut short, so no kind lets it through.
    if (value.find('\0') != std::string_view::npos) return fail("禁止 NUL 字符");
    return {};
}

Result<std::vector<std::string>> validate_and_build(const CommandSpec& spec, const Json& args) {
    std::map<std::string, std::string, std::less<>> given;
    if (args.is_object()) {
        // nlohmann keeps object members in a std::map: byte order of the keys.
        for (const auto& [key, value] : args.items()) {
            auto type = spec.params.find(key);
            if (type == spec.params.end()) return fail("未注册参数: " + key);
            auto v = value_text(value);
            if (!v) return fail("参数类型只收字符串/数字");
            if (auto r = check_one(type->second, *v); !r) return fail(r.error());
            given.emplace(key, std::move(*v));
        }
    }
    for (const auto& [name, type] : spec.params) {
        if (!given.contains(name) && !type.starts_with("opt:")) return fail("缺参数: " + name);
    }
    std::vector<std::string> out;
    out.reserve(spec.argv.size());
    for (std::size_t i = 0; i < spec.argv.size(); ++i) {
        const std::string& el = spec.argv[i];
        if (is_template(el)) {
            const std::string_view name = std::string_view(el).substr(1, el.size() - 2);
            auto it = given.find(name);
            if (it == given.end()) return fail("模板引用未注册参数: " + std::string(name));
            // A value may be as long as the model made it: its last use takes it, not a copy.
            const bool used_later = std::find(spec.argv.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                              spec.argv.end(), el) != spec.argv.end();
            out.push_back(used_later ? it->second : std::move(it->second));
        } else {
            out.push_back(el);
        }
    }
    return out;
}

}  // namespace kavo_exec::registry
