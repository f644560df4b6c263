#include "kavo_exec/audit.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "kavo_core/fs.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/text.hpp"

namespace kavo_exec::audit {

namespace json = kavo_core::json;
namespace text = kavo_core::text;
using kavo_core::fail;
using Json = json::Json;

namespace {

constexpr std::size_t kParamsChars = 80;
constexpr std::size_t kHashBytes = 16;

// SHA-256 with the algorithm fetched once and a context reused across lines; a fresh
// fetch per line would cost more than hashing a line.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {}
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // The line hash of the concatenation of `a` and `b`, as hexadecimal digits into `out`.
    void line_hash(std::string_view a, std::string_view b, char out[2 * kHashBytes]) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestInit_ex2(ctx_, md(), nullptr);
        EVP_DigestUpdate(ctx_, a.data(), a.size());
        if (!b.empty()) EVP_DigestUpdate(ctx_, b.data(), b.size());
        EVP_DigestFinal_ex(ctx_, d, &len);
        static constexpr char hex[] = "0123456789abcdef";
        for (std::size_t i = 0; i < kHashBytes; ++i) {
            out[2 * i] = hex[d[i] >> 4];
            out[2 * i + 1] = hex[d[i] & 0x0F];
        }
    }

private:
    static const EVP_MD* md() {
        static const EVP_MD* m = [] {
            const EVP_MD* f = EVP_MD_fetch(nullptr, "SHA256", nullptr);
            return f ? f : EVP_sha256();
        }();
        return m;
    }
    EVP_MD_CTX* ctx_;
};

Sha256& thread_hasher() {
    thread_local Sha256 h;
    return h;
}

std::uint64_t wall_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string clean(std::string_view s) { return text::valid_utf8(std::string(s)); }

// UTF-8 check that skips ASCII eight bytes at a time. Every byte of a multi-byte sequence
// is non-ASCII, so the text is valid exactly when each maximal run of non-ASCII bytes is.
bool valid_utf8_fast(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
        if (i == n) break;
        std::size_t j = i;
        while (j < n && static_cast<unsigned char>(p[j]) >= 0x80) ++j;
        if (!text::is_valid_utf8(s.substr(i, j - i))) return false;
        i = j;
    }
    return true;
}

// A line that is not a whole record, left by a crash or a full disk: the log's last line never
// ended, a line ending in NUL bytes (the file grew, the bytes of its tail never reached the
// disk), or the beginning of a JSON object cut short by the end of its line, perhaps inside a
// character (the next record, which starts on a line of its own, may have ended these). A NUL
// with other bytes after it is no such tail: that line is a record, judged by its hash.
bool cut_record(std::string_view line, bool ended) {
    if (!ended || line.ends_with('\0')) return true;
    line.remove_suffix(text::cut_char_tail(line));
    return line.starts_with('{') && text::is_valid_utf8(line) && json::cut_short(line);
}

// ---------------------------------------------------------------------------------------
// The fast path of verify. A line exactly in the form the writer produces (a flat object of
// strings and unsigned integers, keys strictly ascending, no blanks, only the escapes the
// JSON writer itself uses) re-serialises to itself, so its hash input is the raw line less
// its `h` member, and it needs no parse. Any other line takes the general path.

constexpr std::size_t npos = std::string_view::npos;

// Scans the JSON string starting at line[i] == '"'; gives the index after its closing quote,
// or npos when it is not a string in the writer's own form. Sets `escaped` when it holds an
// escape sequence.
std::size_t scan_string(std::string_view line, std::size_t i, bool& escaped) {
    escaped = false;
    const std::size_t n = line.size();
    std::size_t j = i + 1;
    while (j < n) {
        const unsigned char c = static_cast<unsigned char>(line[j]);
        if (c == '"') return j + 1;
        if (c < 0x20) return npos;
        if (c != '\\') {
            ++j;
            continue;
        }
        escaped = true;
        if (j + 1 >= n) return npos;
        switch (line[j + 1]) {
            case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
                j += 2;
                continue;
            case 'u': {
                // Only control characters without a short form are written as \u00xx.
                if (j + 5 >= n || line[j + 2] != '0' || line[j + 3] != '0') return npos;
                const char h1 = line[j + 4], h2 = line[j + 5];
                if (h1 != '0' && h1 != '1') return npos;
                int lo;
                if (h2 >= '0' && h2 <= '9') lo = h2 - '0';
                else if (h2 >= 'a' && h2 <= 'f') lo = h2 - 'a' + 10;
                else return npos;
                const int cp = (h1 - '0') * 16 + lo;
                if (cp == 0x08 || cp == 0x09 || cp == 0x0A || cp == 0x0C || cp == 0x0D) return npos;
                j += 6;
                continue;
            }
            default:
                return npos;
        }
    }
    return npos;
}

// An unsigned integer as the writer renders it: no sign, no leading zero, fits 64 bits.
std::size_t scan_unsigned(std::string_view line, std::size_t i) {
    const std::size_t n = line.size();
    std::size_t j = i;
    while (j < n && line[j] >= '0' && line[j] <= '9') ++j;
    const std::size_t len = j - i;
    if (len == 0 || (len > 1 && line[i] == '0')) return npos;
    if (len > 20 || (len == 20 && line.substr(i, 20) > "18446744073709551615")) return npos;
    return j;
}

struct Canonical {
    std::string_view claimed;        // raw `h` value (no escapes), empty when absent
    std::string_view prev;           // raw `prev` value (no escapes)
    bool has_prev = false;           // `prev` present as a string
    std::size_t cut_begin = 0, cut_end = 0;  // byte range of the `h` member and one comma
};

bool scan_canonical(std::string_view line, Canonical& c) {
    const std::size_t n = line.size();
    if (n < 2 || line[0] != '{') return false;
    std::size_t i = 1;
    std::string_view prev_key;
    bool first = true;
    for (;;) {
        const std::size_t member_begin = i;
        if (i >= n || line[i] != '"') return false;
        bool esc = false;
        std::size_t end = scan_string(line, i, esc);
        if (end == npos || esc) return false;
        const std::string_view key = line.substr(i + 1, end - i - 2);
        if (!first && !(prev_key < key)) return false;
        i = end;
        if (i >= n || line[i] != ':') return false;
        ++i;
        if (i >= n) return false;
        const bool is_string = line[i] == '"';
        std::size_t vend = is_string ? scan_string(line, i, esc) : scan_unsigned(line, i);
        if (vend == npos) return false;
        const std::string_view raw = is_string ? line.substr(i + 1, vend - i - 2) : std::string_view{};
        i = vend;
        if (i >= n) return false;
        if (key == "h") {
            if (!is_string || esc) return false;
            c.claimed = raw;
            // The hash input is the object without this member: drop it with one comma.
            if (!first) c.cut_begin = member_begin - 1, c.cut_end = i;
            else if (line[i] == ',') c.cut_begin = member_begin, c.cut_end = i + 1;
            else c.cut_begin = member_begin, c.cut_end = i;
        } else if (key == "prev") {
            if (!is_string || esc) return false;
            c.prev = raw;
            c.has_prev = true;
        }
        if (line[i] == ',') {
            ++i;
            first = false;
            prev_key = key;
            continue;
        }
        return line[i] == '}' && i + 1 == n;
    }
}

}  // namespace

std::string line_hash(std::string_view s) {
    std::string out(2 * kHashBytes, '0');
    thread_hasher().line_hash(s, {}, out.data());
    return out;
}

Audit::Line Audit::compose(std::string_view prev, std::string_view actor, std::string_view cmd,
                           std::string_view params, std::string_view result, std::uint64_t ms, std::uint64_t ts_ms) {
    const std::string p = clean(params);
    Json o = Json::object();
    o["actor"] = clean(actor);
    o["cmd"] = clean(cmd);
    o["ms"] = ms;
    o["params"] = std::string(text::cut_chars(p, kParamsChars));
    o["prev"] = clean(prev);
    o["result"] = clean(result);
    o["ts"] = ts_ms;
    Line line;
    line.h = line_hash(json::dump(o));
    o["h"] = line.h;
    line.text = json::dump(o);
    return line;
}

Result<void> Audit::record(std::string_view actor, std::string_view cmd, std::string_view params,
                           std::string_view result, std::uint64_t ms) {
    Line line = compose(last, actor, cmd, params, result, ms, wall_ms());
    line.text += '\n';
    if (auto r = log_.append(path, line.text); !r) return r;
    last = std::move(line.h);
    return {};
}

Audit Audit::open(std::string_view p) {
    Audit a;
    a.path = std::string(p);
    a.last = std::string(kChainStart);
    // The log is the record of what ran: once written to, it keeps its descriptor, and no
    // line waits for a descriptor however many the rest of the daemon holds.
    a.log_.keep_open();
    auto content = kavo_core::fs::read_regular(a.path);
    if (!content) return a;
    // The head is the last record written whole: records cut off at the end are passed over,
    // so that the next record links to the last one that was really written.
    std::string_view t = *content;
    while (!t.empty()) {
        bool ended = false;
        if (t.ends_with('\n')) {
            t.remove_suffix(1);
            ended = true;
        }
        const auto nl = t.rfind('\n');
        std::string_view line = nl == npos ? t : t.substr(nl + 1);
        if (ended && line.ends_with('\r')) line.remove_suffix(1);
        if (auto v = json::parse(line)) {
            if (auto h = json::string_member(*v, "h")) a.last = std::move(*h);
            return a;
        }
        if (!cut_record(line, ended)) break;
        t = nl == npos ? std::string_view{} : t.substr(0, nl + 1);
    }
    return a;
}

namespace {

// Checks one line against the chain; `expected` is the `h` of the line before.
class ChainChecker {
public:
    // nullopt when the line is sound; then `expected` moves on to its `h`. `ended`: the line
    // had its line feed.
    std::optional<kavo_core::Error> check(std::string_view line, bool ended) {
        Canonical c;
        if (scan_canonical(line, c)) {
            sha_.line_hash(line.substr(0, c.cut_begin), line.substr(c.cut_end), digest_);
            if (digest() != c.claimed) return at_line(" 行哈希不符(疑篡改)");
            if (!c.has_prev || c.prev != expected_) return at_line(" 行链断裂");
            expected_.assign(c.claimed);
        } else {
            auto v = json::parse_or_error(line);
            if (!v) {
                if (cut_record(line, ended)) return torn();
                // No writer puts a raw NUL into a line (it escapes every control character), so
                // such a line is never the text its hash was taken over: a byte of it was
                // overwritten.
                if (line.find('\0') != npos) return at_line(" 行哈希不符(疑篡改)");
                return v.error();
            }
            std::string claimed;
            if (auto h = json::string_member(*v, "h")) claimed = std::move(*h);
            if (v->is_object()) v->erase("h");
            sha_.line_hash(json::dump(*v), {}, digest_);
            if (digest() != claimed) return at_line(" 行哈希不符(疑篡改)");
            auto prev = json::string_member(*v, "prev");
            if (!prev || *prev != expected_) return at_line(" 行链断裂");
            expected_ = std::move(claimed);
        }
        ++n;
        return std::nullopt;
    }

    // The fault of a line that holds a record cut off: a record was lost there.
    kavo_core::Error torn() const { return at_line(" 行不完整(写入被截断)"); }

    std::uint64_t n = 0;

private:
    kavo_core::Error at_line(const char* what) const { return kavo_core::Error("第 " + std::to_string(n + 1) + what); }
    std::string_view digest() const { return {digest_, sizeof digest_}; }
    Sha256& sha_ = thread_hasher();
    std::string expected_{kChainStart};
    char digest_[2 * kHashBytes] = {};
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::uint64_t> Audit::verify(std::string_view p) {
    // The log is streamed through one buffer rather than read whole: it only grows, and a
    // fresh buffer of its full size costs more than checking it. The result is that of a
    // whole read: a read error or invalid UTF-8 anywhere (but in a record cut off inside a
    // character, a fault of its line) wins over a line's own fault.
    // Only a regular file is read: a pipe in the log's place would hold the check for good.
    struct stat st {};
    auto opened = kavo_core::fs::open_regular(std::string(p), O_RDONLY, &st);
    if (!opened) return std::unexpected(opened.error());
    Fd f{*opened};

    ChainChecker chain;
    std::optional<kavo_core::Error> line_fault;
    auto take = [&](std::string_view line, bool ended) -> bool {
        if (ended && line.ends_with('\r')) line.remove_suffix(1);
        if (!valid_utf8_fast(line)) {
            // A record cut inside a character is the fault of its line, not of the file.
            if (!cut_record(line, ended)) return false;
            if (!line_fault) line_fault = chain.torn();
            return true;
        }
        if (!line_fault) line_fault = chain.check(line, ended);
        return true;
    };

    // A small log gets a buffer of its own size: a fresh 256 KiB one for every check of a
    // short log cost more than the check (it is zeroed, and large blocks are mapped afresh).
    const std::size_t size_hint = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::vector<char> buf(std::clamp<std::size_t>(size_hint + 1, 4096, 1 << 18));
    std::size_t have = 0;
    for (;;) {
        if (have == buf.size()) buf.resize(buf.size() * 2);  // a line longer than the buffer
        const ssize_t got = ::read(f.fd, buf.data() + have, buf.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(kavo_core::os_error_text(errno));
        }
        if (got == 0) break;
        const std::size_t scanned = have;
        have += static_cast<std::size_t>(got);
        std::string_view data(buf.data(), have);
        std::size_t start = 0;
        for (std::size_t nl = data.find('\n', scanned); nl != npos; nl = data.find('\n', nl + 1)) {
            if (!take(data.substr(start, nl - start), true)) return fail("stream did not contain valid UTF-8");
            start = nl + 1;
        }
        std::memmove(buf.data(), buf.data() + start, have - start);
        have -= start;
    }
    // A last line without its line feed.
    if (have > 0 && !take(std::string_view(buf.data(), have), false)) return fail("stream did not contain valid UTF-8");
    if (line_fault) return fail(std::move(*line_fault));
    return chain.n;
}

}  // namespace kavo_exec::audit
