#include "kavo_memory/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include <fmt/format.h>

#include "kavo_core/fs.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"

namespace kavo_memory::store {

namespace fs = std::filesystem;
namespace text = kavo_core::text;
using kavo_core::fail;
using kavo_core::Result;

namespace {

constexpr std::string_view kTarget = "kavo_memory::store";
constexpr std::uint64_t kLastNumber = std::numeric_limits<std::uint32_t>::max();

// Front matter and body of a card text: a leading "---\n" is passed over, and the front
// matter ends at the first "\n---\n" (none: no front matter, the whole rest is the body).
std::pair<std::string_view, std::string_view> split_front_matter(std::string_view t) {
    if (t.starts_with("---\n")) t.remove_prefix(4);
    const std::size_t pos = t.find("\n---\n");
    if (pos == std::string_view::npos) return {{}, t};
    return {t.substr(0, pos), t.substr(pos + 5)};
}

// A card id from the index log is used in a file name only when it cannot leave its tier
// folder or be cut short by the system.
bool safe_file_stem(std::string_view id) {
    return id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

}  // namespace

std::string one_line(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    return out;
}

Card parse_card(std::string_view t) {
    auto [front, body] = split_front_matter(t);
    std::map<std::string_view, std::string_view> kv;
    for (std::string_view line : split_lines(text::trim(front))) {
        const std::size_t sep = line.find(": ");
        if (sep == std::string_view::npos) continue;
        kv[text::trim(line.substr(0, sep))] = text::trim(line.substr(sep + 2));
    }
    const auto get = [&](std::string_view key) -> std::string {
        auto it = kv.find(key);
        return it == kv.end() ? std::string() : std::string(it->second);
    };
    Card c;
    c.meta.id = get("id");
    c.meta.domain = get("domain");
    c.meta.salience = get("salience");
    c.meta.tier = get("tier");
    c.meta.source = get("source");
    c.meta.status = get("status");
    c.meta.created = get("created");
    std::string_view trig;
    if (auto it = kv.find("triggers"); it != kv.end()) trig = it->second;
    while (!trig.empty() && (trig.front() == '[' || trig.front() == ']')) trig.remove_prefix(1);
    while (!trig.empty() && (trig.back() == '[' || trig.back() == ']')) trig.remove_suffix(1);
    if (!trig.empty()) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = trig.find(',', start);
            const std::string_view part =
                text::trim(trig.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (!part.empty()) c.meta.triggers.emplace_back(part);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    if (auto it = kv.find("recalled"); it != kv.end()) c.meta.recalled = text::parse_u32(it->second).value_or(0);
    c.body = std::string(text::trim(body));
    return c;
}

Store::Store(fs::path root) : root_(std::move(root)), clock_([] { return std::chrono::system_clock::now(); }) {}

Result<Store> Store::open(fs::path root) {
    for (const char* sub : {"episodes", "cards"})
        if (auto r = kavo_core::fs::create_dirs(root / sub); !r) return std::unexpected(r.error());
    Store s(std::move(root));
    if (auto r = s.load_index(); !r) return std::unexpected(r.error());
    s.scan_card_files();
    return s;
}

void Store::raise_counter(std::string_view number) {
    const auto v = text::parse_u32(number);
    // The largest number has no successor: it leaves the counter where it is, so one odd
    // line or file name cannot use up every number at the next start.
    if (!v || *v == kLastNumber) return;
    next_card_ = std::max(next_card_, std::uint64_t{*v} + 1);
}

std::uint32_t Store::slot_of(std::string_view id) {
    if (auto it = slot_by_id_.find(id); it != slot_by_id_.end()) return it->second;
    const auto slot = static_cast<std::uint32_t>(ids_.size());
    ids_.emplace_back(id);
    slot_by_id_.emplace(ids_.back(), slot);
    return slot;
}

void Store::index(std::string token, std::uint32_t slot) {
    token_index_.try_emplace(std::move(token)).first->second.push_back(slot);
}

Result<void> Store::load_index() {
    const fs::path path = root_ / "index.log";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    auto content = kavo_core::fs::read_regular(path);
    if (!content) return std::unexpected(content.error());

    // One card per line, as the store writes it: sizing the maps up front spares rehashing.
    const std::string_view all = *content;
    const auto lines = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
    ids_.reserve(lines);
    slot_by_id_.reserve(lines);
    token_index_.reserve(lines);
    // What a cut left (by a crash or a full disk) is passed over, and the owner is told where:
    // the last line never ended (then also cut off the file), a line cut inside a character, an
    // "ADD" record short of its pieces. Every other line that is not a record is none of the
    // store's: ignored. (A line holding NUL bytes may be a record: a trigger may hold one.)
    std::size_t line_no = 0;
    std::optional<std::size_t> unended_at;  // where a last line without its line feed begins
    for (std::size_t start = 0; start < all.size();) {
        ++line_no;
        const std::size_t lf = all.find('\n', start);
        const bool ended = lf != std::string_view::npos;
        if (!ended) unended_at = start;
        std::string_view line = all.substr(start, ended ? lf - start : std::string_view::npos);
        start = ended ? lf + 1 : all.size();
        if (ended && line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t t1 = line.find('\t');
        const std::size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        const bool add = line.substr(0, t1) == "ADD";
        if (!ended || !text::is_valid_utf8(line) || (add && t2 == std::string_view::npos)) {
            kavo_core::log::warn(kTarget, "索引日志有一行不是完整记录, 已跳过", {{"path", path.string()}, {"line", line_no}});
            continue;
        }
        if (!add) continue;
        const std::string_view triggers = line.substr(t1 + 1, t2 - t1 - 1);
        const std::size_t t3 = line.find('\t', t2 + 1);
        const std::string_view id =
            text::trim(line.substr(t2 + 1, t3 == std::string_view::npos ? std::string_view::npos : t3 - t2 - 1));

        std::optional<std::uint32_t> slot;
        std::size_t from = 0;
        for (;;) {
            const std::size_t comma = triggers.find(',', from);
            const std::string_view part = text::trim(
                triggers.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
            for (std::string& tok : tokenize(part)) {
                if (!slot) {
                    if (ids_.size() >= kLastNumber) break;  // more ids than any memory holds
                    slot = slot_of(id);
                }
                index(std::move(tok), *slot);
            }
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
        if (id.starts_with("CARD-")) raise_counter(id.substr(5));
    }
    // A last line without its line feed goes, and the cut is on the disk before the first append:
    // otherwise the next record's line feed would end it, and from the start after that it would
    // read as whole ("ADD\t…\tCARD-1000" cut from CARD-10000 naming another card).
    if (unended_at) {
        if (::truncate(path.c_str(), static_cast<off_t>(*unended_at)) != 0) return fail(kavo_core::os_error_text(errno));
        if (auto r = kavo_core::fs::sync_path(path); !r) return r;
    }
    return {};
}

void Store::scan_card_files() {
    // A card file whose index line never made it to the log (or was unreadable) still owns
    // its number: the counter goes above every card file and left-over ".tmp" present.
    for (std::string_view tier : kTiers) {
        const fs::path folder = root_ / "cards" / tier;
        DIR* d = ::opendir(folder.c_str());
        if (!d) continue;
        while (const dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (!n.starts_with("CARD-")) continue;
            n.remove_prefix(5);
            if (n.ends_with(".md")) n.remove_suffix(3);
            else if (n.ends_with(".tmp")) n.remove_suffix(4);
            else continue;
            raise_counter(n);
        }
        ::closedir(d);
    }
}

Result<std::string> Store::add_card(std::string_view domain, std::string_view salience,
                                    const std::vector<std::string>& triggers, std::string_view body,
                                    std::string_view source) {
    // The card file and the index log are read back as UTF-8 (a bad byte in the log would
    // stop the next start), so invalid bytes from the caller are replaced first.
    CardMeta meta;
    meta.domain = one_line(text::lossy_utf8(domain));
    meta.salience = one_line(text::lossy_utf8(salience));
    meta.tier = "warm";
    for (const auto& t : triggers) meta.triggers.push_back(one_line(text::lossy_utf8(t)));
    meta.source = one_line(text::lossy_utf8(source));
    meta.status = "active";
    meta.recalled = 0;

    const fs::path folder = root_ / "cards" / meta.tier;
    for (;;) {
        if (next_card_ > kLastNumber) return fail("卡片编号已用尽");
        // The number is used up now, whatever happens to the writing below.
        const std::uint64_t number = next_card_++;
        meta.id = fmt::format("CARD-{:04}", number);

        // Never hand out a number whose card (or half-written card) is already on disk.
        bool taken = false;
        for (std::string_view tier : kTiers) {
            for (const char* ext : {".md", ".tmp"}) {
                const fs::path p = root_ / "cards" / tier / (meta.id + ext);
                struct stat st {};
                if (::lstat(p.c_str(), &st) == 0) {
                    taken = true;
                } else if (errno != ENOENT && errno != ENOTDIR) {
                    return fail(kavo_core::os_error_text(errno));
                }
            }
        }
        if (taken) continue;

        meta.created = chrono_lite_date(clock_());
        std::string joined_fm, joined_idx;
        for (std::size_t i = 0; i < meta.triggers.size(); ++i) {
            if (i) {
                joined_fm += ", ";
                joined_idx += ",";
            }
            joined_fm += meta.triggers[i];
            joined_idx += meta.triggers[i];
        }
        const std::string front =
            fmt::format("id: {}\ndomain: {}\nsalience: {}\ntier: {}\ntriggers: [{}]\nsource: {}\nstatus: {}\ncreated: "
                        "{}\nrecalled: {}",
                        meta.id, meta.domain, meta.salience, meta.tier, joined_fm, meta.source, meta.status,
                        meta.created, meta.recalled);
        std::string card = "---\n" + front + "\n---\n";
        card += text::lossy_utf8(body);

        if (auto r = kavo_core::fs::create_dirs(folder); !r) return std::unexpected(r.error());
        const fs::path tmp = folder / (meta.id + ".tmp");
        const fs::path final_path = folder / (meta.id + ".md");
        // The card appears under its final name only whole, and never over another file.
        auto placed = kavo_core::fs::write_new(final_path, card, tmp);
        if (!placed) return std::unexpected(placed.error());
        if (!*placed) continue;

        const std::string line = "ADD\t" + joined_idx + "\t" + meta.id + "\n";
        if (auto r = index_log_.append(root_ / "index.log", line); !r) return std::unexpected(r.error());

        if (ids_.size() < kLastNumber) {
            const std::uint32_t slot = slot_of(meta.id);
            for (const auto& t : meta.triggers)
                for (std::string& tok : tokenize(t)) index(std::move(tok), slot);
        }
        return meta.id;
    }
}

Result<Card> Store::load_card(std::string_view id) const {
    const std::string missing = fmt::format("卡片不存在: {}", id);
    if (!safe_file_stem(id)) return fail(missing);
    for (std::string_view tier : kTiers) {
        const fs::path p = root_ / "cards" / tier / (std::string(id) + ".md");
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) continue;
        auto t = kavo_core::fs::read_regular_text(p);
        if (!t) return std::unexpected(t.error());
        return parse_card(*t);
    }
    return fail(missing);
}

std::vector<Card> Store::recall(std::string_view query, std::size_t limit) const {
    std::vector<std::string> tokens;
    {
        std::unordered_set<std::string> seen;
        for (auto& t : tokenize(query))
            if (seen.insert(t).second) tokens.push_back(std::move(t));
    }
    // Counting by direct look-up of each query token gives the same counts as walking the
    // whole index, without paying for every token the store knows.
    std::vector<std::uint32_t> count(ids_.size(), 0);
    std::vector<std::uint32_t> order;  // slots in the order of their first hit
    for (const auto& tok : tokens) {
        auto it = token_index_.find(tok);
        if (it == token_index_.end()) continue;
        for (std::uint32_t slot : it->second) {
            if (count[slot] == 0) order.push_back(slot);
            if (count[slot] != std::numeric_limits<std::uint32_t>::max()) ++count[slot];
        }
    }
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return count[a] > count[b]; });
    if (order.size() > limit) order.resize(limit);

    std::vector<Card> out;
    out.reserve(order.size());
    for (std::uint32_t slot : order)
        if (auto c = load_card(ids_[slot])) out.push_back(std::move(*c));
    return out;
}

std::vector<std::string> Store::ids_for(std::string_view token) const {
    std::vector<std::string> out;
    auto it = token_index_.find(token);
    if (it == token_index_.end()) return out;
    for (std::uint32_t slot : it->second) out.push_back(ids_[slot]);
    return out;
}

std::vector<CardEntry> Store::list_cards() const {
    std::vector<CardEntry> out;
    for (std::string_view tier : kTiers) {
        std::error_code ec;
        fs::directory_iterator it(root_ / "cards" / tier, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            auto t = kavo_core::fs::read_regular_text(it->path());
            if (!t) continue;
            auto [front, body] = split_front_matter(*t);
            std::map<std::string_view, std::string_view> kv;
            for (std::string_view line : split_lines(front)) {
                const std::size_t sep = line.find(": ");
                if (sep == std::string_view::npos) continue;
                kv[line.substr(0, sep)] = line.substr(sep + 2);
            }
            const auto get = [&](std::string_view key) -> std::string {
                auto f = kv.find(key);
                return f == kv.end() ? std::string() : std::string(f->second);
            };
            out.emplace_back(get("id"), fmt::format("{}/{}", tier, get("domain")), get("salience"));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> Store::read_recent(std::size_t n) const {
    const fs::path p = root_ / "episodes" / (chrono_lite_date(clock_()) + ".jsonl");
    return recent_lines(p, n).value_or(std::vector<std::string>{});
}

}  // namespace kavo_memory::store
