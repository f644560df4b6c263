/*
 * Loads every skill file below a folder once and recalls skills by the tokens a message shares
 * with them. `walk` gathers the file paths depth first, `SkillStore::open` sorts them and hands
 * each to `parse_skill`, which takes the skill's name from its folder and reads a description,
 * tags and body. The tokens of each skill's trigger text are indexed to its position in
 * `skill_list_`, so the index and the list must be filled together. `recall` and `catalog` only
 * read what `open` built.
 */
#include "kavo_memory/skills.hpp"

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <unordered_set>
#include <utility>

#include "kavo_core/fs.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"
#include "kavo_memory/tokenize.hpp"

namespace kavo_memory::skills {

namespace fs = std::filesystem;
namespace text = kavo_core::text;

namespace {

using FolderId = std::pair<dev_t, ino_t>;

// `on_path` holds the folders of the current descent, from the skills folder down: a link
// back to one of them is a loop and is not followed again. Any other folder is searched
// however it is reached, so a second link to a skill folder is a skill of its own.
void walk_from(const fs::path& dir, std::vector<fs::path>& out, std::set<FolderId>& on_path) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be opened adds nothing and reports no error.
    if (ec) return;
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failure part way through the listing ends it, but the entries already gathered are
        // still searched.
        if (ec) break;
        entries.push_back(it->path());
    }
    // Sorting makes the order of descent independent of the order the file system lists entries
    // in.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& p : entries) {
        struct stat st {};
        // stat follows links, so a link to a folder is a folder here.
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // Only folders are checked for a leading dot; a file is kept only when its name is
            // exactly "SKILL.md".
            if (p.filename().string().starts_with(".")) continue;
            const FolderId id{st.st_dev, st.st_ino};
            // A failed insert means this folder is already on the current descent, so the link is
            // a loop.
            if (!on_path.insert(id).second) continue;
            walk_from(p, out, on_path);
            // Taking the folder off the path after its descent lets a sibling link to the same
            // folder be searched again.
            on_path.erase(id);
        } else if (p.filename() == "SKILL.md") {
            out.push_back(p);
        }
    }
}

// The text between the first "[" of the line and the next "]" (or the line's end).
std::string tags_of(std::string_view line) {
    // For "tags: [pdf, 表格]" this gives "pdf, 表格"; a line with no "[" gives an empty text.
    const std::size_t open = line.find('[');
    if (open == std::string_view::npos) return {};
    std::string_view rest = line.substr(open + 1);
    const std::size_t close = rest.find(']');
    return std::string(close == std::string_view::npos ? rest : rest.substr(0, close));
}

}  // namespace

void walk(const fs::path& dir, std::vector<fs::path>& out) {
    std::set<FolderId> on_path;
    struct stat st {};
    // The root goes on the path first, so a link below it that leads back to the skills folder
    // counts as a loop; if the root cannot be stat'ed, it is not recorded, but the walk still
    // tries it.
    if (::stat(dir.c_str(), &st) == 0) on_path.insert({st.st_dev, st.st_ino});
    walk_from(dir, out, on_path);
}

std::optional<ParsedSkill> parse_skill(const fs::path& path) {
    auto content = kavo_core::fs::read_regular_text(path);
    if (!content) return std::nullopt;
    const fs::path parent = path.parent_path();
    const fs::path parent_name = parent.filename();
    // A bare "SKILL.md" has an empty parent and "./SKILL.md" has the parent ".", so neither yields
    // a skill name.
    if (parent.empty() || parent_name.empty() || parent_name == "." || parent_name == "..") return std::nullopt;

    ParsedSkill ps;
    // A folder name that is not UTF-8 keeps its place, with replacement characters for the bad
    // bytes.
    ps.skill.name = text::lossy_utf8(parent_name.string());

    const std::string_view all = *content;
    std::string_view rest = all;
    if (rest.starts_with("---")) rest.remove_prefix(3);
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);

    std::string_view front, body;
    // The front matter ends at the first "\n---"; the body starts four bytes later, so a closing
    // "-----" leaves "--" at the start of the body. With no such line the body is the whole file,
    // leading dashes included, and no keys are read.
    if (const std::size_t pos = rest.find("\n---"); pos != std::string_view::npos) {
        front = rest.substr(0, pos);
        body = rest.substr(pos + 4);
    } else {
        body = all;
    }

    std::optional<std::string> description, tags;
    for (std::size_t start = 0; !front.empty();) {
        const std::size_t lf = front.find('\n', start);
        const std::string_view line =
            text::trim(front.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
        // The first line for each key wins; 12 is the length of "description:", and a key counts
        // only at the start of the trimmed line.
        if (!description && line.starts_with("description:")) {
            description = std::string(text::trim(line.substr(12)));
        } else if (!tags && line.starts_with("tags:")) {
            tags = tags_of(line);
        }
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    // A missing description gives the default text, while an empty value stays empty.
    ps.skill.description = description.value_or("无说明");
    ps.skill.body = std::string(text::trim(body));

    std::string spaced = ps.skill.name;
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    // For the folder "pdf-tools" with tags "pdf, 表格" this builds "pdf tools pdf-tools pdf, 表格".
    ps.trigger_text = spaced + " " + ps.skill.name + " " + tags.value_or("");
    return ps;
}

SkillStore SkillStore::open(const fs::path& dir) {
    SkillStore s;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
        std::vector<fs::path> files;
        walk(dir, files);
        // Component by component, each by its bytes: "a" and all below it come before "a-b".
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            auto ps = parse_skill(f);
            // A file that cannot be parsed takes no position, so positions stay indexes into
            // `skill_list_`.
            if (!ps) continue;
            const std::size_t position = s.skill_list_.size();
            // Each token occurrence adds the position once more, so a token that stands twice in
            // the trigger text gives two hits for one matching query token.
            for (auto& tok : store::tokenize(ps->trigger_text)) s.trigger_index_[std::move(tok)].push_back(position);
            s.skill_list_.push_back(std::move(ps->skill));
        }
    }
    kavo_core::log::info("kavo_memory::skills", "技能库装载完成(目录常驻+触发词召回)", {{"n", s.skill_list_.size()}});
    return s;
}

std::vector<std::string> SkillStore::recall(std::string_view query) const {
    std::unordered_set<std::string> tokens;
    // The set makes a repeated query token count only once.
    for (auto& t : store::tokenize(query)) tokens.insert(std::move(t));
    std::vector<std::size_t> count(skill_list_.size(), 0);
    for (const auto& tok : tokens) {
        auto it = trigger_index_.find(tok);
        if (it == trigger_index_.end()) continue;
        for (std::size_t pos : it->second) ++count[pos];
    }
    std::vector<std::size_t> hits;
    for (std::size_t pos = 0; pos < count.size(); ++pos)
        if (count[pos] >= kMinHits) hits.push_back(pos);
    // Positions are already ascending, so a stable sort keeps equal counts lowest first.
    std::stable_sort(hits.begin(), hits.end(), [&](std::size_t a, std::size_t b) { return count[a] > count[b]; });
    // Past the limit, the lower counts go first, then among equal counts the later positions.
    if (hits.size() > kRecallLimit) hits.resize(kRecallLimit);

    std::vector<std::string> out;
    for (std::size_t pos : hits) {
        const Skill& sk = skill_list_[pos];
        // The body is cut to `kBodyChars` characters, not bytes.
        out.push_back("## 技能 " + sk.name + "(全文)\n" + std::string(text::cut_chars(sk.body, kBodyChars)));
    }
    return out;
}

std::string SkillStore::catalog() const {
    std::string out;
    for (std::size_t i = 0; i < skill_list_.size(); ++i) {
        // Line feeds go only between skills, so an empty library gives an empty text.
        if (i) out += "\n";
        out += skill_list_[i].name + ": " + skill_list_[i].description;
    }
    return out;
}

}  // namespace kavo_memory::skills
