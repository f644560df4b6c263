#include "kavo_soul/care.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kavo_core/fs.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"
#include "kavo_core/toml_map.hpp"
#include "kavo_soul/toml_writer.hpp"

namespace kavo_soul::care {

namespace tm = kavo_core::toml_map;
namespace tw = kavo_soul::toml_writer;
using kavo_core::fail;

namespace {

constexpr std::string_view kTarget = "kavo_soul::care";
constexpr std::string_view kIdPrefix = "CARE-";

Result<void> read_care(const toml::node& n, Care& c) {
    return tm::read_struct(n, "Care",
                           {tm::string_member("id", c.id), tm::string_member("what", c.what),
                            tm::i64_member("due", c.due),
                            tm::with_default(tm::i64_member("lead_s", c.lead_s), [&c] { c.lead_s = 0; }),
                            tm::string_member("status", c.status),
                            tm::with_default(tm::string_member("source", c.source), [&c] { c.source.clear(); }),
                            tm::with_default(tm::bool_member("confirmed", c.confirmed), [&c] { c.confirmed = false; }),
                            tm::with_default(tm::bool_member("led", c.led), [&c] { c.led = false; }),
                            tm::with_default(tm::bool_member("fired", c.fired), [&c] { c.fired = false; })});
}

// The number of an id that counts for numbering: "CARE-" then an unsigned 64-bit decimal.
std::optional<std::uint64_t> counted_number(std::string_view id) {
    if (!id.starts_with(kIdPrefix)) return std::nullopt;
    return kavo_core::text::parse_u64(id.substr(kIdPrefix.size()));
}

}  // namespace

std::string render_file(const File& f) {
    if (f.care.empty()) return "care = []\n";
    std::string out;
    for (const Care& c : f.care) {
        if (!out.empty()) out += '\n';
        out += "[[care]]\n";
        out += "id = " + tw::basic_string(c.id) + "\n";
        out += "what = " + tw::basic_string(c.what) + "\n";
        out += "due = " + tw::integer(c.due) + "\n";
        out += "lead_s = " + tw::integer(c.lead_s) + "\n";
        out += "status = " + tw::basic_string(c.status) + "\n";
        out += "source = " + tw::basic_string(c.source) + "\n";
        out += "confirmed = " + tw::boolean(c.confirmed) + "\n";
        out += "led = " + tw::boolean(c.led) + "\n";
        out += "fired = " + tw::boolean(c.fired) + "\n";
    }
    return out;
}

Result<File> parse_file(std::string_view text) {
    auto doc = tm::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    File f;
    auto read_list = [&f](const toml::node& n) -> Result<void> {
        auto arr = n.as_array();
        if (!arr) return fail(tm::error_at(n, "invalid type: " + tm::describe(n) + ", expected a sequence"));
        std::vector<Care> cares;
        cares.reserve(arr->size());
        for (const auto& el : *arr) {
            Care c;
            if (auto r = read_care(el, c); !r) return r;
            cares.push_back(std::move(c));
        }
        f.care = std::move(cares);
        return {};
    };
    if (auto r = tm::read_struct(*doc, "File", {tm::optional(tm::struct_member("care", read_list))}); !r)
        return fail(std::move(r.error()));
    return f;
}

std::filesystem::path temp_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp.replace_extension("toml.tmp");
    return tmp;
}

Result<std::string> CareList::add(std::string_view what, std::int64_t due, std::int64_t lead_s, std::string_view source) {
    std::uint64_t m = 0;
    for (const Care& c : cares)
        if (auto n = counted_number(c.id); n && *n > m) m = *n;
    std::uint64_t n = 0;
    if (__builtin_add_overflow(m, static_cast<std::uint64_t>(cares.size()), &n) || __builtin_add_overflow(n, 1u, &n))
        return fail("惦记编号已用尽, 不能再添新的惦记");
    std::string id = fmt::format("{}{:03}", kIdPrefix, n);
    cares.push_back(Care{id, std::string(what), due, lead_s, "active", std::string(source), false, false, false});
    return id;
}

Result<void> CareList::save() const {
    // Flushed before and after the rename: after a power cut the file is the old list or the
    // new one, never an empty file that would read as a valid empty list.
    return kavo_core::fs::write_replace(path, render_file(File{cares}), {temp_path(path), true});
}

bool CareList::settle(std::string_view id, std::string_view status) {
    for (Care& c : cares) {
        if (c.id == id) {
            c.status = std::string(status);
            return true;
        }
    }
    return false;
}

std::vector<CareList::Due> CareList::due_at(std::int64_t now) const {
    std::vector<Due> out;
    for (std::size_t i = 0; i < cares.size(); ++i) {
        const Care& c = cares[i];
        if (c.status != "active" || !c.confirmed) continue;
        if (!c.led && c.lead_s > 0 && now < c.due) {
            // due - lead_s can only leave the 64-bit range downwards (lead_s > 0); such a
            // window opened before any representable moment, so it is open now.
            std::int64_t start = 0;
            const bool opened = __builtin_sub_overflow(c.due, c.lead_s, &start) || start <= now;
            if (opened) {
                // due > now, so the difference is positive and fits in 64 unsigned bits.
                const std::uint64_t hours =
                    (static_cast<std::uint64_t>(c.due) - static_cast<std::uint64_t>(now)) / 3600;
                out.push_back({i, "lead", fmt::format("📌提前提醒 {}: {}(距到期还有 {} 小时)", c.id, c.what, hours)});
            }
        }
        if (!c.fired && now >= c.due) out.push_back({i, "due", fmt::format("⏰到点提醒 {}: {}", c.id, c.what)});
    }
    return out;
}

void CareList::mark(const Due& due) {
    if (due.index >= cares.size()) return;
    Care& c = cares[due.index];
    (due.kind == "lead" ? c.led : c.fired) = true;
}

std::vector<Reminder> CareList::due_now(std::int64_t now) {
    std::vector<Reminder> out;
    for (Due& d : due_at(now)) {
        mark(d);
        out.emplace_back(std::move(d.text), std::move(d.kind));
    }
    return out;
}

std::int64_t system_now_secs() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

struct CareEngine::Shared {
    std::mutex mu;
    CareList list;
    // True when an unreadable care file could not be moved aside: it must not be replaced.
    bool file_held = false;
    // Reminders handed to a queueing callback whose send has not started: (place, kind).
    std::set<std::pair<std::size_t, std::string>> pending;

    // The newest care that still awaits the owner's answer (lock held).
    Care* awaiting() {
        for (auto it = list.cares.rbegin(); it != list.cares.rend(); ++it)
            if (!it->confirmed && it->status == "active") return &*it;
        return nullptr;
    }
    // Saves unless the file on disk could not be moved aside (lock held); errors are dropped.
    void save_quietly() {
        if (file_held) return;
        (void)list.save();
    }
};

CareEngine::CareEngine(std::filesystem::path path, Notify notify, Clock clock)
    : CareEngine(std::move(path), std::move(notify), nullptr, std::move(clock)) {}

CareEngine::CareEngine(std::filesystem::path path, QueuedNotify notify, Clock clock)
    : CareEngine(std::move(path), nullptr, std::move(notify), std::move(clock)) {}

CareEngine::CareEngine(std::filesystem::path path, Notify notify, QueuedNotify queued, Clock clock)
    : notify_(std::move(notify)), queued_(std::move(queued)), clock_(std::move(clock)), s_(std::make_shared<Shared>()) {
    CareList& list = s_->list;
    list.path = std::move(path);
    const std::filesystem::path& p = list.path;

    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;  // no care file yet

    auto text = kavo_core::fs::read_regular_text(p);
    Result<File> file = text ? parse_file(*text) : Result<File>(std::unexpected(text.error()));
    if (file) {
        list.cares = std::move(file->care);
        return;
    }

    // An existing file that does not read would be replaced by the next save and its cares
    // lost for good; move it aside for the owner to mend and start from an empty list.
    std::filesystem::path bad = p;
    bad += ".bad-" + std::to_string(clock_ ? clock_() : system_now_secs());
    // No replace: an earlier bad file of the same name is kept too.
    if (::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) {
        kavo_core::log::warn(kTarget, "惦记文件无法读取, 已移到一旁, 从空清单开始",
                             {{"path", p.string()}, {"moved_to", bad.string()}, {"error", file.error().chain()}});
        return;
    }
    const std::string move_error = kavo_core::os_error_text(errno);
    s_->file_held = true;
    kavo_core::log::warn(kTarget, "惦记文件无法读取, 也无法移开, 不会覆盖它",
                         {{"path", p.string()},
                          {"moved_to", bad.string()},
                          {"error", file.error().chain()},
                          {"move_error", move_error}});
}

std::vector<std::string> CareEngine::add_extracted(const std::vector<Item>& items, std::string_view source) {
    std::lock_guard lock(s_->mu);
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const Item& item : items) {
        auto id = s_->list.add(item.what, item.due, item.lead_s, source);
        if (!id) {
            // Every later number would overflow as well.
            kavo_core::log::warn(kTarget, "惦记编号溢出, 未能记下", {{"error", id.error().chain()}});
            break;
        }
        ids.push_back(std::move(*id));
    }
    s_->save_quietly();
    return ids;
}

std::optional<std::string> CareEngine::confirm_latest() {
    std::lock_guard lock(s_->mu);
    const Care* chosen = s_->awaiting();
    if (!chosen) return std::nullopt;
    std::string id = chosen->id;
    for (Care& c : s_->list.cares) {
        if (c.id == id) {
            c.confirmed = true;
            break;
        }
    }
    s_->save_quietly();
    return id;
}

std::optional<std::string> CareEngine::reject_latest() {
    std::lock_guard lock(s_->mu);
    const Care* chosen = s_->awaiting();
    if (!chosen) return std::nullopt;
    std::string id = chosen->id;
    s_->list.settle(id, "cancelled");
    s_->save_quietly();
    return id;
}

std::string CareEngine::list_text() {
    std::lock_guard lock(s_->mu);
    if (s_->list.cares.empty()) return std::string(kEmptyListText);
    std::string out;
    for (const Care& c : s_->list.cares) {
        if (!out.empty()) out += '\n';
        const std::string_view label = !c.confirmed ? "待确认" : c.status == "active" ? "在等" : std::string_view(c.status);
        out += c.id;
        out += " [";
        out += label;
        out += "] ";
        out += c.what;
    }
    return out;
}

std::size_t CareEngine::scan_tick() {
    std::int64_t now = clock_ ? clock_() : system_now_secs();
    if (now < 0) now = 0;
    if (queued_) {
        std::vector<CareList::Due> due;
        {
            std::lock_guard lock(s_->mu);
            for (auto& d : s_->list.due_at(now))
                if (s_->pending.emplace(d.index, d.kind).second) due.push_back(std::move(d));
        }
        // Outside the lock: the callback may call back into the engine. The reminder is marked
        // and saved, still before its send, only once that send is about to start.
        for (auto& d : due) {
            auto sending = [s = s_, index = d.index, kind = d.kind] {
                std::lock_guard lock(s->mu);
                s->pending.erase({index, kind});
                s->list.mark({index, kind, {}});
                s->save_quietly();
            };
            queued_(std::move(d.text), std::move(sending));
        }
        return due.size();
    }
    std::vector<Reminder> due;
    {
        std::lock_guard lock(s_->mu);
        due = s_->list.due_now(now);
        if (!due.empty()) s_->save_quietly();
    }
    // Outside the lock: the callback may call back into the engine.
    if (notify_)
        for (auto& [text, kind] : due) notify_(std::move(text));
    return due.size();
}

}  // namespace kavo_soul::care
