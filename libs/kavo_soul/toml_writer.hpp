#pragma once
// The few TOML value forms the daemon writes itself. Files whose key order matters are
// rendered by hand with these, because a TOML library would sort the keys.
#include <cstdint>
#include <string>
#include <string_view>

namespace kavo_soul::toml_writer {

// A TOML basic string in double quotes: the quotation mark, the backslash and every
// control character (U+0000 to U+001F and U+007F) are escaped; invalid UTF-8 becomes
// U+FFFD so the result always parses back.
std::string basic_string(std::string_view s);

std::string integer(std::int64_t v);
std::string boolean(bool v);

}  // namespace kavo_soul::toml_writer
