#pragma once
// Maps parsed TOML onto the daemon's structs by one set of rules: keys are exact and
// case-sensitive; unknown keys are skipped unseen; no conversion between value kinds; the
// first bad value in file order fails the read; then the first absent required member in
// member order is reported; a table may also be written as an array of its members in
// member order. Messages carry the line and column of the value or table concerned.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "kavo_core/error.hpp"

namespace kavo_core::toml_map {

// How deep a document may nest: table-header parts, dotted-key parts, inline tables and
// arrays together. No configuration of the daemon comes close.
inline constexpr std::size_t kMaxDepth = 128;

// Parses a TOML document. Invalid UTF-8 is refused before parsing, and so is a document that
// nests deeper than kMaxDepth (naming the line and column of the first value too deep);
// syntax errors (a key defined twice included) name their line and column.
Result<toml::table> parse(std::string_view text);

// Reads a value that is present into the caller's storage.
using Reader = std::function<Result<void>(const toml::node&)>;

struct Member {
    std::string key;
    Reader read;
    // Absent: required unless `fill_default` is set (called once) or `optional` is true
    // (left as it is).
    std::function<void()> fill_default;
    bool optional = false;
};

// Maps a table (or an array of the members in order) onto `members`.
Result<void> read_struct(const toml::node& node, std::string_view struct_name, const std::vector<Member>& members);

// Leaf readers.
Result<void> read_string(const toml::node& n, std::string& out);
Result<void> read_bool(const toml::node& n, bool& out);
Result<void> read_i64(const toml::node& n, std::int64_t& out);
Result<void> read_u64(const toml::node& n, std::uint64_t& out);
Result<void> read_strings(const toml::node& n, std::vector<std::string>& out);

// Member builders for the common kinds.
Member string_member(std::string key, std::string& out);
Member bool_member(std::string key, bool& out);
Member i64_member(std::string key, std::int64_t& out);
Member u64_member(std::string key, std::uint64_t& out);
Member strings_member(std::string key, std::vector<std::string>& out);
Member struct_member(std::string key, Reader read);

// Marks a member optional (absent leaves the storage untouched) or gives it a default.
Member optional(Member m);
Member with_default(Member m, std::function<void()> fill);

// "TOML parse error at line L, column C: message" (the position left out when unknown).
Error error_at(const toml::node& n, std::string_view message);
Error error_at(const toml::source_region& where, std::string_view message);
// "string \"x\"", "integer `5`", "boolean `true`", "sequence", "map", …
std::string describe(const toml::node& n);

}  // namespace kavo_core::toml_map
