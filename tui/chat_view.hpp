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

// Breaks a text into lines of at most `width` columns (at least 4), each grapheme cluster
// taking the columns a terminal gives it (next_cluster): a cluster that would not fit begins
// a new line, so none is ever cut or straddles the edge; line feeds end lines and empty
// lines are dropped. Never empty: a text without any character gives one empty line.
std::vector<std::string> wrap_disp(std::string_view text, std::size_t width);

// The messages' wrapped lines, kept from frame to frame until the width changes, so that a
// frame costs the same whatever the size of the messages: each message is wrapped once.
// It serves one message list that only grows at its end and whose texts never change (the
// client's); an entry is taken only for the same string (address and length) at the same
// index, so texts that moved or were replaced are wrapped again.
class ChatWraps {
public:
    struct Piece {
        std::size_t begin, end;  // a byte range of the text
    };
    // The lines of `text`, the message at `index`, wrapped to `width` (none for a text
    // without characters).
    const std::vector<Piece>& lines(std::size_t index, const std::string& text, std::size_t width);
    // Bytes wrapped so far, over all messages.
    std::size_t bytes_wrapped() const { return bytes_wrapped_; }

private:
    struct Entry {
        const char* data = nullptr;
        std::size_t size = 0;
        std::vector<Piece> pieces;
    };
    std::size_t width_ = 0;
    std::vector<Entry> entries_;
    std::size_t bytes_wrapped_ = 0;
};

// The role's prefix and colour.
struct RoleLook {
    const char* prefix;
    Rgb colour;
};
RoleLook role_look(std::string_view role);

inline constexpr const char* kSpinner[12] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏", "⠋", "⠸"};

void render_chat(Frame& f, Rect body, const std::vector<Msg>& messages, bool busy, unsigned spinner,
                 std::uint16_t scroll, const std::optional<std::string>& typing, ChatWraps& wraps);

}  // namespace kavo_tui
