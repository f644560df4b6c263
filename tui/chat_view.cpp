#include "tui/chat_view.hpp"

#include "tui/palette.hpp"
#include "tui/text.hpp"

namespace kavo_tui {

namespace {

// Calls `line` with each non-empty line of the wrapped text, as a piece of the text (a
// line never spans a line feed, and no character is left out, so each is contiguous).
template <class F>
void wrap_each(std::string_view t, std::size_t width, F&& line) {
    const std::size_t limit = width < 4 ? 4 : width;
    std::size_t begin = 0, count = 0;
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t at = i;
        const char32_t c = text::next_char(t, i);
        if (c == U'\n') {
            if (at > begin) line(t.substr(begin, at - begin));
            begin = i;
            count = 0;
            continue;
        }
        const std::size_t w = char_width(c);
        if (count + w > limit) {
            if (at > begin) line(t.substr(begin, at - begin));
            begin = at;
            count = 0;
        }
        count += w;
    }
    if (t.size() > begin) line(t.substr(begin));
}

std::size_t wrap_count(std::string_view t, std::size_t width) {
    std::size_t n = 0;
    wrap_each(t, width, [&](std::string_view) { ++n; });
    return n == 0 ? 1 : n;
}

// Texts reach the view from the daemon and the model; the wrapper needs whole characters.
std::string_view valid_view(const std::string& t, std::string& scratch) {
    if (text::is_valid_utf8(t)) return t;
    scratch = text::lossy_utf8(t);
    return scratch;
}

void add_wrapped(std::vector<Line>& out, std::string_view t, std::size_t width, Style prefix_style,
                 const char* prefix, Style text_style) {
    bool any = false;
    wrap_each(t, width, [&](std::string_view piece) {
        any = true;
        out.push_back(Line{Span{prefix, prefix_style}, Span{std::string(piece), text_style}});
    });
    if (!any) out.push_back(Line{Span{prefix, prefix_style}, Span{"", text_style}});
}

}  // namespace

std::vector<std::string> wrap_disp(std::string_view t, std::size_t width) {
    std::string scratch;
    if (!text::is_valid_utf8(t)) {
        scratch = text::lossy_utf8(t);
        t = scratch;
    }
    std::vector<std::string> out;
    wrap_each(t, width, [&](std::string_view piece) { out.emplace_back(piece); });
    if (out.empty()) out.emplace_back();
    return out;
}

RoleLook role_look(std::string_view role) {
    if (role == "user") return {"> ", CREAM};
    if (role == "bot") return {"< ", GOLD};
    if (role == "tool") return {"  ", GREY};
    return {"* ", AMBER};
}

void render_chat(Frame& f, Rect body, const std::vector<Msg>& messages, bool busy, unsigned spinner,
                 std::uint16_t scroll, const std::optional<std::string>& typing) {
    const std::size_t width = body.width >= 2 ? body.width - 2u : 0u;
    const std::size_t h = body.height;

    // The lines after the messages: the reply being typed and the spinner.
    std::vector<Line> tail;
    if (typing) {
        std::string scratch;
        add_wrapped(tail, valid_view(*typing, scratch), width, fg(GOLD, true), "< ", fg(CREAM));
    }
    if (busy) tail.push_back(Line{Span{std::string("  ") + kSpinner[spinner % 12] + " 思考中...", fg(AMBER)}});

    // Only the newest lines can be on screen: count lines from the newest message back until
    // the body plus the scroll offset is covered, and wrap only what is shown.
    const std::size_t needed = h + scroll;
    std::size_t acc = tail.size();
    std::vector<std::size_t> counts;  // newest first
    std::size_t first = messages.size();
    std::string scratch;
    while (first > 0 && acc < needed) {
        --first;
        const std::size_t c = wrap_count(valid_view(messages[first].text, scratch), width) + 1;
        counts.push_back(c);
        acc += c;
    }
    std::size_t start, blank = 0;
    if (first == 0) {  // every line counted: acc is the whole view
        start = acc > h ? acc - h : 0;
        start = start >= scroll ? start - scroll : 0;
        blank = acc < h ? h - acc : 0;
    } else {
        start = acc - needed;
    }

    std::vector<Line> shown(blank);
    std::size_t index = 0;  // index of the next line among the counted ones
    const auto want = [&] { return shown.size() < h; };
    for (std::size_t k = counts.size(); k-- > 0 && want();) {
        const Msg& m = messages[first + (counts.size() - 1 - k)];
        const std::size_t c = counts[k];
        if (index + c <= start) {
            index += c;
            continue;
        }
        const RoleLook look = role_look(m.role);
        std::vector<Line> lines;
        add_wrapped(lines, valid_view(m.text, scratch), width, fg(look.colour, true), look.prefix, fg(look.colour));
        lines.emplace_back();
        for (auto& l : lines) {
            if (index >= start && want()) shown.push_back(std::move(l));
            ++index;
        }
    }
    for (auto& l : tail) {
        if (index >= start && want()) shown.push_back(std::move(l));
        ++index;
    }
    render_paragraph(f, body, shown);
}

}  // namespace kavo_tui
