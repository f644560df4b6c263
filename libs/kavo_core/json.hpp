#pragma once
// JSON as the daemon writes and reads it: objects are key-ordered (std::map), dumps are
// compact and never throw on invalid UTF-8, outside input is parsed without exceptions.
#include <cstddef>
#include <cstdint>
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

// Most values that one document from outside may hold: every scalar, array and object counts
// once, the outermost included; the keys of objects do not count. The tree costs 20 to 90
// bytes per value however short the text (a 10 MiB line of empty objects took a gigabyte), so
// at the bound a document takes about 100 MB while it is read. What peers really send is far
// below it: a chat-completions answer, an open-platform body or a proposal's arguments hold
// tens of values, and a "tools/list" answer of 100,000 tools with a one-property schema each
// (11 MB) holds 700,000. A document of more values is refused as not JSON before anything of
// it is built.
inline constexpr std::size_t kMaxValues = std::size_t{1} << 20;

// Documents of this many values and more are large: the allocator keeps their freed blocks
// resident until it is told to give them back (see Settle).
inline constexpr std::size_t kLargeValues = std::size_t{1} << 14;

// Compact form, keys in byte order; invalid UTF-8 inside strings becomes U+FFFD.
std::string dump(const Json& v);

// Appends to `out` what dump writes for the string `s`, without making a value of it: a text
// as long as a model made it is not copied first.
void append_dumped(std::string& out, std::string_view s);

// Parses outside input; nullopt for anything that is not one JSON value, nests deeper than
// kMaxDepth or holds more than kMaxValues values.
std::optional<Json> parse(std::string_view text);

// Like parse, with the reader's message for a failure.
Result<Json> parse_or_error(std::string_view text);

// Like parse, in the same single reading: `repeated` is set to what repeated_key finds in
// `text` when the document is read, and left empty when it is not.
std::optional<Json> parse_noting_repeats(std::string_view text, std::optional<std::string>& repeated);

// Gives the memory of large documents back to the system at the end of a scope. Made before
// the values read from outside in that scope, it ends after they are gone; if a document of
// kLargeValues values or more was read anywhere in the process while it lived, it hands the
// free pages of every arena back. The many small blocks of a freed tree stay resident
// otherwise, spread through the arenas, and the daemon never settles after such an answer.
class Settle {
public:
    Settle();
    ~Settle();
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;

private:
    std::uint64_t seen_;
};

// True when `text` is the beginning of a JSON value that its end cuts short: the reader runs
// out of input before the value is whole (a record whose write was cut off). False for a whole
// value, a blank text, and a text that goes wrong before its end.
bool cut_short(std::string_view text);

// Outside input read without building a value, so at any depth: whether it is one JSON
// value, the number of values it holds, and the top-level object's member `key` when that
// member is not an array or an object (the last one when the key repeats, as parse keeps it).
// Tells a document that parse refused for its depth or its size from one that is not JSON
// at all.
struct Outline {
    bool valid = false;
    std::optional<Json> member;
    std::size_t values = 0;  // counted as for kMaxValues; only when valid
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
