/*
 * Builds the welcome inventory as styled lines: tools grouped by level, skill groups read from the
 * skills folder under the data directory, and a footer with totals. render_welcome scans the skill
 * groups on each call and passes them to welcome_lines. It draws the result below three blank
 * rows, so the body reflects the file system at drawing time.
 */
#include "tui/welcome.hpp"

#include <algorithm>
#include <filesystem>

#include "tui/palette.hpp"
#include "tui/text.hpp"

namespace kavo_tui {

namespace fs = std::filesystem;

std::vector<std::string> inventory(const std::vector<Tool>& tools, std::string_view level) {
    std::vector<std::string> out;
    for (const auto& t : tools)
        if (t.level == level) out.push_back(t.name);
    return out;
}

// Each directory right under data/skills is a group, including dot folders and links to
// directories. Its count is the number of subdirectories with valid UTF-8 names, of which the
// first six are kept in listing order. A listing error ends the scan and keeps what was found; a
// missing skills folder gives no groups.
std::vector<SkillGroup> skill_groups(const std::string& data) {
    constexpr std::size_t kMembers = 6;
    std::vector<SkillGroup> groups;
    std::error_code ec;
    fs::directory_iterator it(data + "/skills", ec);
    if (ec) return groups;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        const fs::path dir = it->path();
        if (!fs::is_directory(dir, e2)) continue;
        SkillGroup g;
        // Group names are made valid UTF-8 by lossy conversion, while invalid member names are
        // skipped below.
        g.name = text::lossy_utf8(dir.filename().native());
        fs::directory_iterator m(dir, e2);
        if (!e2) {
            for (; m != fs::directory_iterator(); m.increment(e2)) {
                if (e2) break;
                std::error_code e3;
                const std::string name = m->path().filename().native();
                if (!fs::is_directory(m->path(), e3) || !text::is_valid_utf8(name)) continue;
                ++g.count;
                if (g.members.size() < kMembers) g.members.push_back(name);
            }
        }
        // Only a group without member folders falls back to SKILL.md: one skill when that path
        // exists, with links followed; otherwise 0.
        if (g.count == 0) {
            std::error_code e3;
            g.count = fs::exists(dir / "SKILL.md", e3) ? 1 : 0;
        }
        groups.push_back(std::move(g));
    }
    // Sorting by name, then members, then count, makes the order independent of the directory
    // listing.
    std::stable_sort(groups.begin(), groups.end(), [](const SkillGroup& a, const SkillGroup& b) {
        return std::tie(a.name, a.members, a.count) < std::tie(b.name, b.members, b.count);
    });
    return groups;
}

std::vector<Line> welcome_lines(const std::vector<Tool>& tools, std::uint64_t status_skills,
                                const std::vector<SkillGroup>& groups) {
    // At most 8 tool names per level and 14 group lines; extra names are summarised as "+N more",
    // and extra groups are dropped.
    constexpr std::size_t kNames = 8, kGroups = 14;
    std::vector<Line> lines;
    // The header counts all tools, including levels that get no line below.
    lines.push_back(Line{Span{" Available Tools (" + std::to_string(tools.size()) + ")", fg(GOLD, true)}});
    for (const char* level : {"read", "write", "action"}) {
        const auto names = inventory(tools, level);
        if (names.empty()) continue;
        std::string list;
        for (std::size_t i = 0; i < names.size() && i < kNames; ++i) {
            if (i) list += ", ";
            list += names[i];
        }
        if (names.size() > kNames) list += ", +" + std::to_string(names.size() - kNames) + " more";
        lines.push_back(Line{Span{std::string("  ") + level + ": ", fg(AMBER)}, Span{list, fg(GREY)}});
    }
    lines.emplace_back();
    // The header shows the status's count, but the footer shows the sum of the groups' counts, so
    // the two can differ.
    lines.push_back(Line{Span{" Available Skills (" + std::to_string(status_skills) + ")", fg(GOLD, true)}});
    std::uint64_t total = 0;
    // Summed over every group, including those past the 14 that are listed.
    for (const auto& g : groups) total += g.count;
    for (std::size_t i = 0; i < groups.size() && i < kGroups; ++i) {
        const auto& g = groups[i];
        std::string list;
        if (g.members.empty()) {
            // A group with no member names is shown as a single skill.
            list = "1 skill";
        } else {
            for (std::size_t k = 0; k < g.members.size(); ++k) {
                if (k) list += ", ";
                list += g.members[k];
            }
            if (g.count > g.members.size()) list += ", +" + std::to_string(g.count - g.members.size()) + " more";
        }
        lines.push_back(Line{Span{"  " + g.name + ": ", fg(AMBER)}, Span{list, fg(GREY)}});
    }
    lines.emplace_back();
    lines.push_back(Line{Span{"  " + std::to_string(tools.size()) + " tools | " + std::to_string(total) +
                                  " skills | /help for commands",
                              fg(BRONZE)}});
    return lines;
}

void render_welcome(Frame& f, Rect body, const std::vector<Tool>& tools, std::uint64_t status_skills,
                    const Places& places) {
    // Three empty lines push the inventory down to the body's fourth row.
    std::vector<Line> lines(3);
    auto content = welcome_lines(tools, status_skills, skill_groups(data_dir(places)));
    for (auto& l : content) lines.push_back(std::move(l));
    render_paragraph(f, body, lines);
}

}  // namespace kavo_tui
