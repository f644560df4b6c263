#include "tui/chat_view.hpp"

#include <algorithm>

#include "tui/palette.hpp"
#include "tui/text.hpp"

namespace kavo_tui {

namespace {

// Calls `line` with each non-empty line of the wrapped text, as a piece of the text (a
// line never spans a line feed, and no cluster is cut or left out, so each is contiguous).
// Bytes that are not UTF-8 count as the U+FFFD that drawing shows for them.
template <class F>
void wrap_each(std::string_view t, std::size_t width, F&& line) {
    const std::size_t limit = width < 4 ? 4 : width;
    std::size_t begin = 0, count = 0;
    for (std::size_t i = 0; i < t.size();) {
        if (t[i] == '\n') {  // a control character: a cluster of its own
            if (i > begin) line(t.substr(begin, i - begin));
            begin = ++i;
            count = 0;
            continue;
        }
        const std::size_t at = i;
        const std::size_t w = next_cluster(t, i);
        if (count + w > limit) {
            if (at > begin) line(t.substr(begin, at - begin));
            begin = at;
            count = 0;
        }
        count += w;
    }
    if (t.size() > begin) line(t.substr(begin));
}

using Pieces = std::vector<ChatWraps::Piece>;

Pieces wrap_pieces(std::string_view t, std::size_t width) {
    Pieces out;
    wrap_each(t, width, [&](std::string_view piece) {
        const auto begin = static_cast<std::size_t>(piece.data() - t.data());
        out.push_back({begin, begin + piece.size()});
    });
    return out;
}

// Line k of a text wrapped into `pieces`: the prefix, then the piece (nothing for a text
// without lines, which still gets its one line).
Line text_line(std::string_view t, const Pieces& pieces, std::size_t k, const RoleLook& look, Rgb text_colour) {
    std::string_view piece;
    if (!pieces.empty()) piece = t.substr(pieces[k].begin, pieces[k].end - pieces[k].begin);
    return Line{Span{look.prefix, fg(look.colour, true)}, Span{std::string(piece), fg(text_colour)}};
}

}  // namespace

const Pieces& ChatWraps::lines(std::size_t index, const std::string& t, std::size_t width) {
    if (width != width_) {
        entries_.clear();
        width_ = width;
    }
    if (entries_.size() <= index) entries_.resize(index + 1);
    Entry& e = entries_[index];
    if (e.data != t.data() || e.size != t.size()) {
        e.pieces = wrap_pieces(t, width);
        e.data = t.data();
        e.size = t.size();
        bytes_wrapped_ += t.size();
    }
    return e.pieces;
}

std::vector<std::string> wrap_disp(std::string_view t, std::size_t width) {
    std::vector<std::string> out;
    wrap_each(t, width, [&](std::string_view piece) { out.push_back(text::lossy_utf8(piece)); });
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
                 std::uint16_t scroll, const std::optional<std::string>& typing, ChatWraps& wraps) {
    const std::size_t width = body.width >= 2 ? body.width - 2u : 0u;
    const std::size_t h = body.height;

    // The lines after the messages: the reply being typed and the spinner.
    const Pieces typed = typing ? wrap_pieces(*typing, width) : Pieces();
    const std::size_t typed_lines = typing ? std::max<std::size_t>(typed.size(), 1) : 0;
    const std::size_t tail = typed_lines + (busy ? 1 : 0);

    // Only the newest lines can be on screen: count lines from the newest message back until
    // the body plus the scroll offset is covered. A message takes its lines and one empty
    // line after them.
    const auto line_count = [&](std::size_t m) {
        return std::max<std::size_t>(wraps.lines(m, messages[m].text, width).size(), 1) + 1;
    };
    const std::size_t needed = h + scroll;
    std::size_t acc = tail;
    std::size_t first = messages.size();
    while (first > 0 && acc < needed) acc += line_count(--first);
    std::size_t start, blank = 0;
    if (first == 0) {  // every line counted: acc is the whole view
        start = acc > h ? acc - h : 0;
        start = start >= scroll ? start - scroll : 0;
        blank = acc < h ? h - acc : 0;
    } else {
        start = acc - needed;
    }

    // Only the lines shown are built; `index` counts lines from the first counted message on.
    std::vector<Line> shown(blank);
    std::size_t index = 0;
    for (std::size_t m = first; m < messages.size() && shown.size() < h; ++m) {
        const Msg& msg = messages[m];
        const Pieces& pieces = wraps.lines(m, msg.text, width);
        const std::size_t c = std::max<std::size_t>(pieces.size(), 1) + 1;
        const RoleLook look = role_look(msg.role);
        for (std::size_t k = start > index ? start - index : 0; k < c && shown.size() < h; ++k) {
            if (k + 1 == c) shown.emplace_back();
            else shown.push_back(text_line(msg.text, pieces, k, look, look.colour));
        }
        index += c;
    }
    for (std::size_t k = start > index ? start - index : 0; k < tail && shown.size() < h; ++k) {
        if (k < typed_lines) shown.push_back(text_line(*typing, typed, k, RoleLook{"< ", GOLD}, CREAM));
        else shown.push_back(Line{Span{std::string("  ") + kSpinner[spinner % 12] + " 思考中...", fg(AMBER)}});
    }
    render_paragraph(f, body, shown);
}

}  // namespace kavo_tui
