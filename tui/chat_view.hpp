#pragma once
// The chat view: every message wrapped to the body's width with its role's prefix, the
// reply being typed and the spinner line, anchored at the bottom and scrolled by lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/screen.hpp"
#include "tui/types.hpp"

namespace kavo_tui {

// Breaks a text into lines of at most `width` columns (at least 4), each character taking
// the columns a terminal gives it (char_width): a character that would not fit begins a
// new line, so a wide one never straddles the edge; line feeds end lines and empty lines
// are dropped. Never empty: a text without any character gives one empty line.
std::vector<std::string> wrap_disp(std::string_view text, std::size_t width);

// The role's prefix and colour.
struct RoleLook {
    const char* prefix;
    Rgb colour;
};
RoleLook role_look(std::string_view role);

inline constexpr const char* kSpinner[12] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏", "⠋", "⠸"};

void render_chat(Frame& f, Rect body, const std::vector<Msg>& messages, bool busy, unsigned spinner,
                 std::uint16_t scroll, const std::optional<std::string>& typing);

}  // namespace kavo_tui
