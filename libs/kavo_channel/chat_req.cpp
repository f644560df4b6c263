/*
 * Reads an HTTP chat request body into a ChatReq that keeps only its messages, and decides whether
 * a content type counts as JSON. read_chat_req drives nlohmann's SAX parser with Reader, whose
 * stack of Frames mirrors the open containers: each event asks expected() what the current place
 * calls for, fills a message's role and content, and appends each finished message in document
 * order. The request and each message may be an object or a positional array, and any other value
 * is skipped without being kept. Shape mistakes become 422 refusals with a path and serde-style
 * wording; syntax errors and too deep nesting become 400 refusals.
 */
#include "kavo_channel/chat_req.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "kavo_core/text.hpp"

namespace kavo_channel::http {

namespace {

using Json = nlohmann::json;

// Each refusal's text starts with one of these, followed by the parser's message or by the shape
// error.
constexpr const char* kParsePrefix = "Failed to parse the request body as JSON: ";
constexpr const char* kShapePrefix = "Failed to deserialize the JSON body into the target type: ";
// Deeper documents are refused as unreadable, the way the common JSON readers do.
constexpr std::size_t kMaxDepth = 128;

// What the reader expects at the place where the next value starts.
enum class Expect { request, messages, msg, text, skip };

// One frame for each open container that matters; ignored containers nested in one another share a
// single skipped frame.
struct Frame {
    enum Kind { req_object, req_array, messages, msg_object, msg_array, skipped } kind;
    // req_object / msg_object: what the value after the current key is for.
    Expect pending = Expect::skip;
    // Points at a string literal; an empty one means no known key is pending, and path() then adds
    // nothing for this frame.
    const char* pending_key = "";
    bool seen_a = false;  // "messages" (request) or "role" (message)
    bool seen_b = false;  // "content" (message)
    std::size_t count = 0;  // elements so far (arrays); nesting (skipped)
    Msg msg;
};

Frame make_frame(Frame::Kind kind) {
    Frame f{kind, Expect::skip, "", false, false, 0, Msg{}};
    return f;
}

// Quotes a string the way JSON would, for use in error text; invalid UTF-8 is replaced instead of
// making the dump throw.
std::string json_quote(const std::string& s) {
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A chat body reader driven by the parser's events: it keeps only the messages, skips every
// other value without storing it, and stops at the first shape error.
class Reader : public nlohmann::json_sax<Json> {
public:
    ChatReq req;
    std::optional<std::string> shape_error;  // "path: message"
    std::optional<std::string> parse_error_text;

    // Each scalar event hands scalar() its description for the error text; only string passes a
    // pointer, so only a string can become a role or a content.
    bool null() override { return scalar("null", nullptr); }
    bool boolean(bool v) override { return scalar(std::string("boolean `") + (v ? "true" : "false") + "`", nullptr); }
    bool number_integer(number_integer_t v) override { return scalar("integer `" + std::to_string(v) + "`", nullptr); }
    bool number_unsigned(number_unsigned_t v) override {
        return scalar("integer `" + std::to_string(v) + "`", nullptr);
    }
    bool number_float(number_float_t, const string_t& s) override {
        return scalar("floating point `" + s + "`", nullptr);
    }
    bool string(string_t& v) override { return scalar("string " + json_quote(v), &v); }
    bool binary(binary_t&) override { return scalar("bytes", nullptr); }

    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }

    // Inside a skipped frame keys mean nothing. A known key sets what its value must be; any
    // unknown key makes its value skipped, so extra fields are allowed.
    bool key(string_t& k) override {
        Frame& f = frames_.back();
        if (f.kind == Frame::skipped) return true;
        if (f.kind == Frame::req_object) {
            if (k == "messages") return expect_member(f, f.seen_a, "messages", Expect::messages);
        } else if (f.kind == Frame::msg_object) {
            if (k == "role") return expect_member(f, f.seen_a, "role", Expect::text);
            if (k == "content") return expect_member(f, f.seen_b, "content", Expect::text);
        }
        f.pending = Expect::skip;
        f.pending_key = "";
        return true;
    }

    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // The bracketed tag is cut so that the kept text starts at "parse error ..."; returning false
    // stops the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
        if (!what.empty() && what.front() == '[') {
            const auto close_bracket = what.find("] ");
            if (close_bracket != std::string::npos) what.erase(0, close_bracket + 2);
        }
        // The message quotes the bytes last read, which need not be UTF-8; the answer is sent
        // as UTF-8 text.
        parse_error_text = kavo_core::text::valid_utf8(std::move(what));
        return false;
    }

private:
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;

    // A second "role" in one message fails with duplicate field `role` at its path; seen is the
    // frame's own flag for that key.
    bool expect_member(Frame& f, bool& seen, const char* name, Expect what) {
        if (seen) return fail(path(), std::string("duplicate field `") + name + "`");
        seen = true;
        f.pending = what;
        f.pending_key = name;
        return true;
    }

    // What the next value is for, and the path it will have.
    Expect expected() const {
        // With no frame open, the value is the whole request.
        if (frames_.empty()) return Expect::request;
        const Frame& f = frames_.back();
        switch (f.kind) {
            case Frame::req_object:
            case Frame::msg_object: return f.pending;
            // A positional request takes messages as its first element; later elements are skipped
            // but still counted, so close() can report the length.
            case Frame::req_array: return f.count == 0 ? Expect::messages : Expect::skip;
            case Frame::messages: return Expect::msg;
            // Element 0 is the role and element 1 the content; further elements are counted, so
            // ["user","hi","x"] closes with invalid length 3.
            case Frame::msg_array: return f.count < 2 ? Expect::text : Expect::skip;
            case Frame::skipped: return Expect::skip;
        }
        return Expect::skip;
    }

    // The path of the value about to be read (serde-style: "messages[2].content", "[0][1]").
    std::string path() const {
        // With frames req_object (pending messages), messages (count 2) and msg_object (pending
        // content) this gives messages[2].content; a skipped frame adds nothing.
        std::string p;
        for (const Frame& f : frames_) {
            switch (f.kind) {
                case Frame::req_object:
                case Frame::msg_object:
                    if (*f.pending_key) {
                        if (!p.empty()) p += '.';
                        p += f.pending_key;
                    }
                    break;
                case Frame::req_array:
                case Frame::messages:
                case Frame::msg_array: p += "[" + std::to_string(f.count) + "]"; break;
                case Frame::skipped: break;
            }
        }
        return p;
    }

    // The path of the container on top (for errors found at its end).
    std::string container_path() {
        // The top frame is set aside because the container's own path is what the frames below it
        // point at; it is put back so that close() can still pop it.
        Frame top = std::move(frames_.back());
        frames_.pop_back();
        std::string p = path();
        frames_.push_back(std::move(top));
        return p;
    }

    bool fail(const std::string& where, const std::string& message) {
        // A failure at the top level has an empty path and carries the bare message.
        shape_error = where.empty() ? message : where + ": " + message;
        return false;
    }

    static std::string expecting(Expect e) {
        switch (e) {
            case Expect::request: return "struct ChatReq";
            case Expect::messages: return "a sequence";
            case Expect::msg: return "struct Msg";
            case Expect::text: return "a string";
            case Expect::skip: break;
        }
        return "";
    }

    // In a skipped place any scalar just advances the container. Otherwise only a string where a
    // string is expected is taken; an integer 5 given for content fails with invalid type: integer
    // `5`, expected a string.
    bool scalar(const std::string& unexpected, std::string* text) {
        const Expect e = expected();
        if (e == Expect::skip) return done_value();
        if (e != Expect::text || !text) return fail(path(), "invalid type: " + unexpected + ", expected " + expecting(e));
        Frame& f = frames_.back();
        // A positional message picks the field by index, a keyed one by the key that led here.
        if (f.kind == Frame::msg_array) {
            (f.count == 0 ? f.msg.role : f.msg.content) = std::move(*text);
        } else if (std::string_view(f.pending_key) == "role") {
            f.msg.role = std::move(*text);
        } else {
            f.msg.content = std::move(*text);
        }
        return done_value();
    }

    bool open(bool array) {
        // Every container counts toward the depth, skipped ones too; going past 128 is reported as
        // a parse error, so it gets 400, not 422.
        if (++depth_ > kMaxDepth) {
            parse_error_text = "recursion limit exceeded";
            return false;
        }
        const Expect e = expected();
        Frame::Kind kind = Frame::skipped;
        switch (e) {
            case Expect::request: kind = array ? Frame::req_array : Frame::req_object; break;
            case Expect::msg: kind = array ? Frame::msg_array : Frame::msg_object; break;
            case Expect::messages:
                if (!array) return fail(path(), "invalid type: map, expected a sequence");
                kind = Frame::messages;
                break;
            case Expect::text:
                return fail(path(), std::string("invalid type: ") + (array ? "sequence" : "map") + ", expected a string");
            case Expect::skip:
                // A nested ignored container raises the count of the one skipped frame instead of
                // adding a frame; the count is the nesting still left to close.
                if (!frames_.empty() && frames_.back().kind == Frame::skipped) {
                    ++frames_.back().count;
                    return true;
                }
                frames_.push_back(make_frame(Frame::skipped));
                frames_.back().count = 1;
                return true;
        }
        frames_.push_back(make_frame(kind));
        return true;
    }

    bool close() {
        // depth_ falls for every container, matching the rise in open().
        --depth_;
        Frame& f = frames_.back();
        switch (f.kind) {
            case Frame::skipped:
                // A skipped frame stays until its outermost container closes.
                if (--f.count > 0) return true;
                break;
            case Frame::req_object:
                f.pending_key = "";
                // Missing fields are found only at the close, so the error carries the container's
                // path, as in messages[0]: missing field `role`.
                if (!f.seen_a) return fail(container_path(), "missing field `messages`");
                break;
            case Frame::req_array:
                if (f.count != 1)
                    return fail(container_path(),
                                "invalid length " + std::to_string(f.count) + ", expected struct ChatReq with 1 element");
                break;
            case Frame::msg_object:
                f.pending_key = "";
                if (!f.seen_a) return fail(container_path(), "missing field `role`");
                if (!f.seen_b) return fail(container_path(), "missing field `content`");
                // Messages are appended as each one closes, so req.messages keeps document order.
                req.messages.push_back(std::move(f.msg));
                break;
            case Frame::msg_array:
                if (f.count != 2)
                    return fail(container_path(),
                                "invalid length " + std::to_string(f.count) + ", expected struct Msg with 2 elements");
                req.messages.push_back(std::move(f.msg));
                break;
            // An empty messages array is accepted.
            case Frame::messages: break;
        }
        frames_.pop_back();
        // Closing a container completes one value of the frame below it.
        return done_value();
    }

    // A whole value has been read: move the container on top past it.
    bool done_value() {
        // Nothing is left open once the top-level value ends.
        if (frames_.empty()) return true;
        Frame& f = frames_.back();
        switch (f.kind) {
            case Frame::req_object:
            case Frame::msg_object:
                f.pending = Expect::skip;
                f.pending_key = "";
                break;
            case Frame::skipped: break;
            // Array frames count their elements; object frames clear the pending key so the next
            // key decides afresh.
            default: ++f.count; break;
        }
        return true;
    }
};

}  // namespace

// Shape errors are checked first: Reader's failing return also makes sax_parse report false, so
// checking ok first would turn every 422 into a 400.
std::expected<ChatReq, BodyRefusal> read_chat_req(std::string_view body) {
    Reader r;
    const bool ok = Json::sax_parse(body.begin(), body.end(), &r, nlohmann::detail::input_format_t::json, true);
    if (r.shape_error) return std::unexpected(BodyRefusal{422, kShapePrefix + *r.shape_error});
    // When the parser gave no message, the text falls back to invalid JSON.
    if (!ok || r.parse_error_text)
        return std::unexpected(BodyRefusal{400, kParsePrefix + r.parse_error_text.value_or("invalid JSON")});
    // The parser takes a NUL byte outside a string for the end of the input, so a body with
    // anything behind one would pass as the value before it.
    if (const auto nul = body.find('\0'); nul != std::string_view::npos)
        return std::unexpected(BodyRefusal{400, std::string(kParsePrefix) +
                                                    "syntax error while parsing value - unexpected NUL byte at byte " +
                                                    std::to_string(nul + 1) + "; expected end of input"});
    return std::move(r.req);
}

// Accepts application/json and any application/...+json, ignoring case, the parameters after ';'
// and the surrounding blanks: Application/JSON; charset=utf-8 and application/vnd.api+json pass,
// while text/json and application/json+xml do not.
bool is_json_content_type(std::string_view value) {
    // A control byte other than tab, or any non-ASCII byte, refuses the whole value.
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    std::string_view media = value.substr(0, value.find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    const std::string lower = kavo_core::text::ascii_lower(media);
    const auto slash = lower.find('/');
    if (slash == std::string::npos || lower.substr(0, slash) != "application") return false;
    const std::string_view subtype = std::string_view(lower).substr(slash + 1);
    if (subtype.empty()) return false;
    // A blank or a slash inside the subtype, as in application/ json, refuses it.
    for (char c : subtype)
        if (c == ' ' || c == '\t' || c == '/') return false;
    if (subtype == "json") return true;
    const auto plus = subtype.rfind('+');
    // Only the part after the last plus counts, so a bare application/+json passes too.
    return plus != std::string_view::npos && subtype.substr(plus + 1) == "json";
}

}  // namespace kavo_channel::http
