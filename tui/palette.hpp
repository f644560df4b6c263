/*
 * Named RGB colours for the interface, and a helper that turns one into a text style.
 */
#pragma once
#include "tui/screen.hpp"

namespace kavo_tui {

inline constexpr Rgb GOLD{0xFF, 0xD7, 0x00};
inline constexpr Rgb AMBER{0xFF, 0xBF, 0x00};
inline constexpr Rgb BRONZE{0xCD, 0x7F, 0x32};
inline constexpr Rgb GREY{0x8B, 0x8B, 0x9B};
inline constexpr Rgb GREEN_NAME{0x50, 0xE6, 0x78};
inline constexpr Rgb CREAM{0xFF, 0xF8, 0xDC};
inline constexpr Rgb OK_GREEN{0x4C, 0xAF, 0x50};
inline constexpr Rgb ALERT_RED{0xEF, 0x53, 0x50};
inline constexpr Rgb NIGHT_BLUE{0x1A, 0x1A, 0x2E};

// Builds a style from a colour and optional bold, with the style's second member left empty.
inline Style fg(Rgb c, bool bold = false) { return Style{c, std::nullopt, bold}; }

}  // namespace kavo_tui
