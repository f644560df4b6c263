#include "kavo_core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "kavo_core/text.hpp"

namespace kavo_core::log {

const std::string* Record::field(std::string_view key) const {
    for (const auto& f : fields)
        if (f.key == key) return &f.value;
    return nullptr;
}

namespace {

struct Filter {
    int default_level = static_cast<int>(Level::info);
    // target prefix -> level; the longest matching prefix wins.
    std::vector<std::pair<std::string, int>> directives;
};

std::optional<int> level_from_name(std::string_view s) {
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (l == "off") return 0;
    if (l == "error") return 1;
    if (l == "warn") return 2;
    if (l == "info") return 3;
    if (l == "debug") return 4;
    if (l == "trace") return 5;
    return std::nullopt;
}

std::optional<Filter> parse_filter(std::string_view expr) {
    Filter f;
    bool any = false;
    while (!expr.empty()) {
        const auto comma = expr.find(',');
        std::string_view part = expr.substr(0, comma);
        expr = comma == std::string_view::npos ? std::string_view{} : expr.substr(comma + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty()) continue;
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto lv = level_from_name(part)) {
                f.default_level = *lv;
            } else {
                // A bare target name enables everything for it, as the usual filters do.
                f.directives.emplace_back(std::string(part), 5);
            }
        } else {
            auto lv = level_from_name(part.substr(eq + 1));
            if (!lv || eq == 0) return std::nullopt;
            f.directives.emplace_back(std::string(part.substr(0, eq)), *lv);
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return f;
}

int level_for(const Filter& f, std::string_view target) {
    int lv = f.default_level;
    std::size_t best = 0;
    for (const auto& [prefix, l] : f.directives) {
        const bool match = target == prefix ||
                           (target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix &&
                            target.substr(prefix.size(), 2) == "::");
        if (match && prefix.size() >= best) {
            best = prefix.size();
            lv = l;
        }
    }
    return lv;
}

struct State {
    std::mutex mu;
    Filter filter;
    std::shared_ptr<spdlog::logger> out;  // null until init()
    std::vector<Capture*> captures;
};

State& state() {
    static State s;
    return s;
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
        case Level::debug: return spdlog::level::debug;
        case Level::trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

}  // namespace

struct Capture::Impl {
    mutable std::mutex mu;
    std::vector<Record> records;
};

void init(std::string_view filter) {
    auto parsed = parse_filter(filter);
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.filter = parsed ? *parsed : Filter{};
    if (!s.out) {
        auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        s.out = std::make_shared<spdlog::logger>("kavo", sink);
        s.out->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc);
        s.out->set_level(spdlog::level::trace);
        s.out->flush_on(spdlog::level::trace);
    }
}

void init_from_env() {
    const char* v = std::getenv(kFilterVariable);
    init(v ? std::string_view(v) : std::string_view("info"));
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    if (!s.captures.empty()) return true;
    return s.out && static_cast<int>(level) <= level_for(s.filter, target);
}

namespace {

// Texts from outside (an owner's chat text, a peer's error, a model body quoted by a parser)
// reach messages and field values: written raw, a line feed in one would start a line that
// looks like the daemon's own, a terminal acts on control characters (an 8-bit CSI moves the
// cursor as ESC [ does), bidirectional controls and marks reorder what is read, and a byte
// that is not UTF-8 leaves the log unreadable to tools that expect text. All of these are
// written as escapes instead, so that one record stays one line and reads in its own order.
void append_escaped(std::string& out, std::string_view text) {
    kavo_core::text::escape_unseen_into(out, text, kavo_core::text::Unseen::line_and_order);
}

// A field may hold what a model or a peer sent (megabytes): the line is written in one
// string, escaped in place, from the fields as they were given.
std::string line_of(std::string_view target, std::string_view message, const Field* first, const Field* last) {
    std::size_t size = target.size() + 2 + message.size();
    for (const Field* f = first; f != last; ++f) size += 2 + f->key.size() + f->value.size();
    std::string line;
    line.reserve(size);
    append_escaped(line, target);
    line += ": ";
    append_escaped(line, message);
    for (const Field* f = first; f != last; ++f) {
        line += ' ';
        append_escaped(line, f->key);
        line += '=';
        append_escaped(line, f->value);
    }
    return line;
}

}  // namespace

std::string format(const Record& r) {
    return line_of(r.target, r.message, r.fields.data(), r.fields.data() + r.fields.size());
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) try {
    auto& s = state();
    std::shared_ptr<spdlog::logger> out;
    std::vector<Capture*> caps;
    {
        std::lock_guard lk(s.mu);
        if (s.out && static_cast<int>(level) <= level_for(s.filter, target)) out = s.out;
        caps = s.captures;
    }
    if (!out && caps.empty()) return;
    // The line as it is, not through a format: the sink copies it once more into its own.
    if (out) out->log(to_spdlog(level), spdlog::string_view_t(line_of(target, message, fields.begin(), fields.end())));
    if (!caps.empty()) {
        const Record r{level, std::string(target), std::string(message), std::vector<Field>(fields)};
        std::lock_guard lk(s.mu);  // captures cannot go away while registered under this lock
        for (Capture* c : s.captures) c->add(r);
    }
} catch (const std::bad_alloc&) {
    // A line that finds no memory is dropped: logging never ends what it reports on.
}

Capture::Capture() : impl_(new Impl) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.captures.push_back(this);
}

Capture::~Capture() {
    {
        auto& s = state();
        std::lock_guard lk(s.mu);
        s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
    }
    delete impl_;
}

std::vector<Record> Capture::records() const {
    std::lock_guard lk(impl_->mu);
    return impl_->records;
}

std::vector<Record> Capture::find(std::string_view message) const {
    std::lock_guard lk(impl_->mu);
    std::vector<Record> out;
    for (const auto& r : impl_->records)
        if (r.message == message) out.push_back(r);
    return out;
}

void Capture::add(const Record& r) {
    std::lock_guard lk(impl_->mu);
    impl_->records.push_back(r);
}

void Capture::clear() {
    std::lock_guard lk(impl_->mu);
    impl_->records.clear();
}

}  // namespace kavo_core::log
