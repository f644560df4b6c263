#pragma once
// JSON as the daemon writes and reads it: objects are key-ordered (std::map), dumps are
// compact and never throw on invalid UTF-8, outside input is parsed without exceptions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kavo_core/error.hpp"

namespace kavo_core::json {

using Json = nlohmann::json;

// Deepest nesting accepted from outside input; deeper documents are refused because
// copying and dumping recurse.
inline constexpr std::size_t kMaxDepth = 128;

// Compact form, keys in byte order; invalid UTF-8 inside strings becomes U+FFFD.
std::string dump(const Json& v);

// Parses outside input; nullopt for anything that is not one JSON value or nests deeper
// than kMaxDepth.
std::optional<Json> parse(std::string_view text);

// Like parse, with the reader's message for a failure.
Result<Json> parse_or_error(std::string_view text);

// True when `text` is the beginning of a JSON value that its end cuts short: the reader runs
// out of input before the value is whole (a record whose write was cut off). False for a whole
// value, a blank text, and a text that goes wrong before its end.
bool cut_short(std::string_view text);

// Outside input read without building a value, so at any depth: whether it is one JSON
// value, and the top-level object's member `key` when that member is not an array or an
// object (the last one when the key repeats, as parse keeps it). Tells a document that
// parse refused for its depth from one that is not JSON at all.
struct Outline {
    bool valid = false;
    std::optional<Json> member;
};
Outline outline(std::string_view text, std::string_view key);

// The first key (in text order) that an object of `text` holds twice, compared after
// unescaping; nullopt when there is none or `text` is no JSON. The reader keeps only the last
// of two equal keys, so a text that repeats one can show one value and mean another.
std::optional<std::string> repeated_key(std::string_view text);

// True when `v` nests no deeper than `max_depth` arrays/objects.
bool depth_within(const Json& v, std::size_t max_depth);

// Pointer-style helpers that never throw: the member when it exists with that kind.
const Json* member(const Json& obj, std::string_view key);
std::optional<std::string> string_member(const Json& obj, std::string_view key);

}  // namespace kavo_core::json
