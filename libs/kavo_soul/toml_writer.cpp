/*
 * Renders TOML scalar values as text for hand-written files. basic_string first replaces invalid
 * UTF-8 and then escapes byte by byte; integer and boolean use plain decimal and the lower-case
 * keywords.
 */
#include "kavo_soul/toml_writer.hpp"

#include "kavo_core/text.hpp"

namespace kavo_soul::toml_writer {

std::string basic_string(std::string_view raw) {
    const std::string clean = kavo_core::text::valid_utf8(std::string(raw));
    std::string out;
    out.reserve(clean.size() + 2);
    out += '"';
    for (const char ch : clean) {
        // Compared as unsigned so that bytes at or above 0x80 never fall into the control range
        // test.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static constexpr char hex[] = "0123456789ABCDEF";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    // Bytes of multi-byte characters are never below 0x80, so they pass unchanged.
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string integer(std::int64_t v) { return std::to_string(v); }

std::string boolean(bool v) { return v ? "true" : "false"; }

}  // namespace kavo_soul::toml_writer
