// The request reader over Beast's parser, which reads the head and the chunked framing; the
// bounds it lacks (a chunk-size line, the trailer section, the framing as a whole, the
// buffer) and the transfer coding rules are kept here.
#include "kavo_channel/http_reader.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kavo_channel::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

// One read takes at most this much, so the buffer holds at most a head and one read.
constexpr std::size_t kReadBytes = 64 * 1024;

using Parser = bhttp::request_parser<bhttp::string_body>;

bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The status that refuses the request's transfer codings, or 0. All Transfer-Encoding fields
// make one list. Only a final "chunked" tells where the body ends; any other coding is
// either no framing at all (last) or not implemented (before "chunked"). Beast must have
// read the list as chunked too, or the two would frame the body differently.
unsigned coding_refusal(const Parser& p) {
    const auto& req = p.get();
    const auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return 0;
    if (req.version() < 11) return 400;
    std::size_t count = 0;
    std::string_view final_coding;
    bool final_has_params = false;
    bool chunked_before = false;
    bool other_before = false;
    for (auto it = first; it != last; ++it) {
        std::string_view list = it->value();
        for (bool more = true; more;) {
            const auto comma = list.find(',');
            more = comma != std::string_view::npos;
            const std::string_view element = trim_ows(list.substr(0, comma));
            if (more) list.remove_prefix(comma + 1);
            if (element.empty()) continue;  // "a, , b" is a list of two
            const auto semi = element.find(';');
            const std::string_view coding = trim_ows(element.substr(0, semi));
            if (coding.empty() || !std::all_of(coding.begin(), coding.end(), is_tchar)) return 400;
            // The coding seen last so far is not the final one after all.
            if (count++ > 0) (beast::iequals(final_coding, "chunked") ? chunked_before : other_before) = true;
            final_coding = coding;
            final_has_params = semi != std::string_view::npos;
        }
    }
    if (!beast::iequals(final_coding, "chunked") || final_has_params || chunked_before) return 400;
    if (other_before) return 501;
    return p.chunked() ? 0 : 400;
}

// True when Beast's parser asks for more of a chunk's framing that it already has whole: a
// chunk-size line (a size other than 0), or a last chunk with its trailer section. Its reader of
// a quoted extension value looks for the closing quote past the line's end, up to the end of
// what it was given, and asks for more when there is none; on each try it also counts the
// chunk's size against the body limit again. Such a line is malformed however much follows.
// (Until it has 4 bytes, the parser looks at none: the line end of the chunk before, and two.)
bool stuck_on_extension(std::string_view pending) {
    if (pending.size() < 4) return false;
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the chunk before
    const auto line_end = pending.find("\r\n");
    if (line_end == std::string_view::npos) return false;
    const auto digits = pending.substr(0, pending.find_first_not_of("0123456789abcdefABCDEF"));
    if (digits.find_first_not_of('0') != std::string_view::npos) return true;
    return pending.find("\r\n\r\n", line_end) != std::string_view::npos;
}

Answer too_long() { return text_answer(413, "Failed to buffer the request body: length limit exceeded"); }

}  // namespace

struct RequestReader::State {
    explicit State(const Limits& l) : limits(l), buf(l.head_bytes + kReadBytes) {}

    Limits limits;
    beast::flat_buffer buf;
    std::optional<Parser> p;
    std::size_t head_wire = 0;  // the head's bytes the parser has taken
    std::size_t body_wire = 0;  // the body's bytes as sent, chunk framing included
    // A body that is only read past: one of a known length is counted off the buffer without
    // the parser, whose string body reserves room for the whole declared length first; a
    // chunked one goes through the parser and is cleared after each step.
    bool discarding = false;
    bool skipping = false;
    std::uint64_t skip_left = 0;
    std::size_t dropped = 0;  // body bytes read and dropped
    bool refused = false;
    Answer refusal;

    Step refuse(Answer a) {
        refused = true;
        refusal = std::move(a);
        return Step::refused;
    }
    Step read_head();
    Step read_body();
};

RequestReader::RequestReader(const Limits& limits) : s_(std::make_unique<State>(limits)) { next(); }
RequestReader::~RequestReader() = default;

void RequestReader::next() {
    State& s = *s_;
    s.p.emplace();
    s.p->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(s.limits.head_bytes, UINT32_MAX)));
    s.p->body_limit(boost::none);  // set once the head is read: a long body must not hide a 401
    s.head_wire = 0;
    s.body_wire = 0;
    s.discarding = false;
    s.skipping = false;
    s.skip_left = 0;
    s.dropped = 0;
}

void RequestReader::discard_body() {
    State& s = *s_;
    s.discarding = true;
    std::string().swap(s.p->get().body());
    if (!s.p->is_header_done() || s.p->is_done() || s.p->chunked()) return;
    if (const auto left = s.p->content_length_remaining()) {
        s.skipping = true;
        s.skip_left = *left;
    }
}

bool RequestReader::begun() const { return s_->head_wire > 0 || s_->buf.size() > 0; }

std::span<char> RequestReader::space() {
    const auto mb = s_->buf.prepare(beast::read_size(s_->buf, kReadBytes));
    return {static_cast<char*>(mb.data()), mb.size()};
}

void RequestReader::received(std::size_t n) { s_->buf.commit(n); }

RequestReader::Step RequestReader::parse() {
    if (s_->refused) return Step::refused;
    return s_->p->is_header_done() ? s_->read_body() : s_->read_head();
}

RequestReader::Step RequestReader::State::read_head() {
    if (buf.size() == 0) return Step::more;
    boost::system::error_code ec;
    const std::size_t used = p->put(buf.data(), ec);
    buf.consume(used);
    // Beast takes the fields that are whole and measures its limit from the first that is
    // not, so the head as a whole is measured here.
    head_wire += used;
    if (ec == bhttp::error::need_more)
        return head_wire + buf.size() >= limits.head_bytes ? refuse(Answer{431, "", ""}) : Step::more;
    if (ec) return refuse(Answer{ec == bhttp::error::header_limit ? 431u : 400u, "", ""});
    if (head_wire > limits.head_bytes) return refuse(Answer{431, "", ""});
    if (const unsigned status = coding_refusal(*p)) return refuse(Answer{status, "", ""});
    p->body_limit(limits.body_bytes);
    p->eager(true);
    return Step::head;
}

RequestReader::Step RequestReader::State::read_body() {
    Parser& q = *p;
    // Beast checks a declared length against the body limit only while it reads the head,
    // where there is none yet.
    if (!q.is_done() && q.content_length() && *q.content_length() > limits.body_bytes) return refuse(too_long());
    if (skipping) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), skip_left));
        buf.consume(n);
        skip_left -= n;
        dropped += n;
        body_wire += n;
        return skip_left == 0 ? Step::done : Step::more;
    }
    while (!q.is_done()) {
        if (buf.size() == 0) return Step::more;
        // A chunked body goes to the parser through a window as wide as a chunk-size line or
        // the trailer section may be: one that does not end inside it is too long, however
        // its bytes arrived.
        const std::size_t window = q.chunked() ? std::min(buf.size(), RequestReader::kChunkFramingBytes) : buf.size();
        boost::system::error_code ec;
        const std::size_t used = q.put(boost::asio::const_buffer(buf.data().data(), window), ec);
        buf.consume(used);
        body_wire += used;
        std::string& body = q.get().body();
        if (discarding) {
            // Cleared, not freed: the string keeps the room of one read.
            dropped += body.size();
            body.clear();
        }
        if (ec == bhttp::error::body_limit || body_wire - (dropped + body.size()) > limits.body_bytes)
            return refuse(too_long());
        if (ec && ec != bhttp::error::need_more)
            return refuse(text_answer(400, "Failed to buffer the request body: " + ec.message()));
        if (used == 0) {
            if (q.chunked() && stuck_on_extension(std::string_view(static_cast<const char*>(buf.data().data()), window)))
                return refuse(text_answer(400, "Failed to buffer the request body: " +
                                                   bhttp::make_error_code(bhttp::error::bad_chunk_extension).message()));
            if (window == RequestReader::kChunkFramingBytes)
                return refuse(text_answer(400, "Failed to buffer the request body: chunk size line or trailer section too long"));
            return Step::more;
        }
    }
    return Step::done;
}

const Answer& RequestReader::refusal() const { return s_->refusal; }
std::string_view RequestReader::method() const { return s_->p->get().method_string(); }
std::string_view RequestReader::target() const { return s_->p->get().target(); }
unsigned RequestReader::version() const { return s_->p->get().version(); }
bool RequestReader::keep_alive() const { return s_->p->get().keep_alive(); }

std::optional<std::string_view> RequestReader::field(std::string_view name) const {
    const auto& req = s_->p->get();
    const auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return it->value();
}

std::optional<std::uint64_t> RequestReader::content_length() const {
    const auto len = s_->p->content_length();
    if (!len) return std::nullopt;
    return *len;
}

bool RequestReader::expects_continue() const {
    const auto v = field("expect");
    return v && beast::iequals(*v, "100-continue");
}

bool RequestReader::done() const { return s_->p->is_done() || (s_->skipping && s_->skip_left == 0); }
std::string& RequestReader::body() { return s_->p->get().body(); }
std::size_t RequestReader::buffered() const { return s_->buf.size(); }

}  // namespace kavo_channel::http
