#include "kavo_core/json.hpp"

#include <atomic>
#include <set>
#include <vector>

#include "kavo_core/runtime.hpp"
#include "kavo_core/text.hpp"

namespace kavo_core::json {

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void append_dumped(std::string& out, std::string_view s) {
    // What the replacement of invalid UTF-8 makes of it is the library's to say.
    if (!text::is_valid_utf8(s)) {
        out += dump(Json(std::string(s)));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the characters not yet written, which need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s, plain);
    out += '"';
}

namespace {

// What the raw text shows of a document before the reader builds anything: whether it nests
// deeper than the bound (a hostile document cannot exhaust the stack inside the parser
// either), and at most how many values the reader can meet in it. Every value the reader
// counts begins a token of its own outside strings or is a string: a quotation mark that
// opens one (a key's too), an opening bracket or brace, or a run of other characters that
// white space or a structural character ends. The reader stops at the first thing that is
// not JSON, and up to there it sees strings where this scan sees them.
struct Shape {
    bool too_deep = false;
    std::size_t values_at_most = 0;
};

Shape text_shape(std::string_view text, std::size_t max_depth) {
    Shape shape;
    std::size_t depth = 0;
    bool in_string = false, escaped = false, in_run = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        const bool run_char = c != '"' && c != '[' && c != '{' && c != ']' && c != '}' && c != ',' && c != ':' &&
                              c != ' ' && c != '\t' && c != '\n' && c != '\r';
        if (run_char && !in_run) ++shape.values_at_most;
        in_run = run_char;
        if (c == '"') {
            in_string = true;
            ++shape.values_at_most;
        } else if (c == '[' || c == '{') {
            ++shape.values_at_most;
            if (++depth > max_depth) {
                shape.too_deep = true;
                return shape;
            }
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return shape;
}

bool text_depth_within(std::string_view text, std::size_t max_depth) { return !text_shape(text, max_depth).too_deep; }

// No JSON text holds a raw NUL (not even inside a string), but the reader takes one for the
// end of its input: without this, "{}" followed by a NUL and anything at all would read as
// the value before the NUL.
constexpr std::string_view::size_type nul_at(std::string_view text) { return text.find('\0'); }

}  // namespace

namespace {

// Large documents read so far in the process (see Settle).
std::atomic<std::uint64_t> large_reads{0};

using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

// Counts the values of a document as the reader meets them and stops the reader at the first
// one past kMaxValues; builds the tree on the way when given the library's own builder.
class ValueReader {
public:
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit ValueReader(Builder* build = nullptr) : build_(build) {}

    std::size_t values = 0;
    bool too_many = false;
    std::string error;  // the reader's message, when it found the text is not JSON
    // The first key (in text order) that an object holds twice, when keys are watched.
    std::optional<std::string> repeated;

    // Keeps the keys seen so far of every object that is open from here on (as repeated_key
    // does), so that one pass both builds the document and finds a repeat.
    void watch_keys() { open_keys_.emplace(); }

    bool null() { return counted() && (!build_ || build_->null()); }
    bool boolean(bool v) { return counted() && (!build_ || build_->boolean(v)); }
    bool number_integer(Json::number_integer_t v) { return counted() && (!build_ || build_->number_integer(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return counted() && (!build_ || build_->number_unsigned(v)); }
    bool number_float(Json::number_float_t v, const string_t& s) {
        return counted() && (!build_ || build_->number_float(v, s));
    }
    bool string(string_t& v) { return counted() && (!build_ || build_->string(v)); }
    bool binary(binary_t& v) { return counted() && (!build_ || build_->binary(v)); }
    bool start_object(std::size_t n) { return counted() && opened() && (!build_ || build_->start_object(n)); }
    bool key(string_t& k) {
        if (open_keys_ && !open_keys_->back().insert(k).second && !repeated) repeated = k;
        return !build_ || build_->key(k);
    }
    bool end_object() { return closed() && (!build_ || build_->end_object()); }
    bool start_array(std::size_t n) { return counted() && opened() && (!build_ || build_->start_array(n)); }
    bool end_array() { return closed() && (!build_ || build_->end_array()); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        return false;
    }

    // Runs the reader over `text`; true when it is one whole JSON value within the bound.
    bool read(std::string_view text) {
        try {
            return Json::sax_parse(text.begin(), text.end(), this);
        } catch (const std::exception& e) {
            error = e.what();  // out of memory while building
            return false;
        }
    }

    Error refusal() const {
        if (too_many) return Error("JSON holds more than " + std::to_string(kMaxValues) + " values");
        return Error(error.empty() ? std::string("JSON could not be read") : error);
    }

private:
    bool counted() {
        if (++values <= kMaxValues) return true;
        too_many = true;
        return false;
    }
    // An array holds no keys, but has its place on the stack.
    bool opened() {
        if (open_keys_) open_keys_->emplace_back();
        return true;
    }
    bool closed() {
        if (open_keys_) open_keys_->pop_back();
        return true;
    }
    Builder* build_;
    std::optional<std::vector<std::set<std::string, std::less<>>>> open_keys_;
};

// The one reader of outside input: the document, or why it is none. With `repeated`, also
// the first key that an object of the document holds twice.
Result<Json> read_bounded(std::string_view text, std::optional<std::string>* repeated = nullptr) {
    if (const auto nul = nul_at(text); nul != std::string_view::npos)
        return fail("JSON holds a NUL byte at byte " + std::to_string(nul + 1));
    const Shape shape = text_shape(text, kMaxDepth);
    if (shape.too_deep) return fail("JSON nests too deeply");
    // Only a text whose tokens are more than the bound can hold too many values. Such a text
    // is counted, and checked, before anything is built: refusing it costs one pass and no
    // memory, where a tree built up to the bound and dropped would leave the allocator's heap
    // in pieces that later requests touch again. A long text of few tokens (one long string)
    // is read once.
    if (shape.values_at_most > kMaxValues) {
        ValueReader counter;
        if (!counter.read(text)) return fail(counter.refusal());
    }
    Json v;
    Builder build(v, false);
    ValueReader reader(&build);
    if (repeated) reader.watch_keys();
    const bool ok = reader.read(text);
    if (ok && repeated) *repeated = std::move(reader.repeated);
    if (reader.values >= kLargeValues) large_reads.fetch_add(1, std::memory_order_relaxed);
    if (ok) return Result<Json>(std::move(v));
    if (reader.values >= kLargeValues) {
        // What a text found wrong part-way built is gone when this returns, and nobody else
        // will drop it.
        v = Json();
        runtime::release_free_memory();
    }
    return fail(reader.refusal());
}

}  // namespace

std::optional<Json> parse(std::string_view text) {
    auto v = read_bounded(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

Result<Json> parse_or_error(std::string_view text) { return read_bounded(text); }

std::optional<Json> parse_noting_repeats(std::string_view text, std::optional<std::string>& repeated) {
    repeated.reset();
    auto v = read_bounded(text, &repeated);
    if (!v) return std::nullopt;
    return std::move(*v);
}

Settle::Settle() : seen_(large_reads.load(std::memory_order_relaxed)) {}

Settle::~Settle() {
    if (large_reads.load(std::memory_order_relaxed) != seen_) runtime::release_free_memory();
}

bool cut_short(std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return false;
    if (nul_at(text) != std::string_view::npos || !text_depth_within(text, kMaxDepth)) return false;
    try {
        [[maybe_unused]] const Json whole = Json::parse(text.begin(), text.end());
        return false;
    } catch (const Json::parse_error& e) {
        // The reader counts the end of the input as one more byte read.
        return e.byte > text.size();
    } catch (const Json::exception&) {
        return false;
    }
}

namespace {

// Follows the reader's events (its own stack is a bit per level, so depth costs no
// recursion) and keeps one scalar member of the top-level object.
class OutlineReader final : public nlohmann::json_sax<Json> {
public:
    explicit OutlineReader(std::string_view key) : key_(key) {}
    std::optional<Json> member;
    std::size_t values = 0;

    bool null() override { return scalar(Json(nullptr)); }
    bool boolean(bool v) override { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
    bool string(string_t& v) override { return scalar(Json(v)); }
    bool binary(binary_t&) override { return scalar(Json(nullptr)); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        wanted_ = top_object_ && depth_ == 1 && k == key_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool scalar(Json v) {
        ++values;
        if (wanted_) member = std::move(v);
        wanted_ = false;
        return true;
    }
    bool open(bool object) {
        ++values;
        if (depth_ == 0) top_object_ = object;
        if (wanted_) member.reset();  // a later structured value replaces an earlier scalar
        wanted_ = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::string_view key_;
    std::size_t depth_ = 0;
    bool top_object_ = false;
    bool wanted_ = false;
};

}  // namespace

Outline outline(std::string_view text, std::string_view key) {
    OutlineReader reader(key);
    Outline out;
    if (nul_at(text) != std::string_view::npos) return out;
    try {
        out.valid = Json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const std::exception&) {
        out.valid = false;  // the reader ran out of memory for its own stack
    }
    if (out.valid) {
        out.member = std::move(reader.member);
        out.values = reader.values;
    }
    return out;
}

namespace {

// Keeps the keys seen so far of every object that is open (an array holds none).
class RepeatReader final : public nlohmann::json_sax<Json> {
public:
    std::optional<std::string> repeated;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        open_.emplace_back();
        return true;
    }
    bool start_array(std::size_t) override {
        open_.emplace_back();
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (!open_.back().insert(k).second && !repeated) repeated = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool close() {
        open_.pop_back();
        return true;
    }
    std::vector<std::set<std::string, std::less<>>> open_;
};

}  // namespace

std::optional<std::string> repeated_key(std::string_view text) {
    if (nul_at(text) != std::string_view::npos || !text_depth_within(text, kMaxDepth)) return std::nullopt;
    RepeatReader reader;
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(reader.repeated);
}

bool depth_within(const Json& v, std::size_t max_depth) {
    if (!v.is_structured()) return true;
    if (max_depth == 0) return false;
    for (const auto& el : v)
        if (!depth_within(el, max_depth - 1)) return false;
    return true;
}

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

}  // namespace kavo_core::json
