#pragma once
// The skill library: every "SKILL.md" below the skills folder, loaded once at start and
// recalled by the tokens its folder name and tags share with a message.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavo_memory::skills {

struct Skill {
    std::string name;
    std::string description;
    std::string body;

    friend bool operator==(const Skill&, const Skill&) = default;
};

// A parsed skill with the text its index is built from: "{name, dashes as blanks} {name} {tags}".
struct ParsedSkill {
    Skill skill;
    std::string trigger_text;
};

// Appends the path of every file named "SKILL.md" below `dir`, following links to folders
// but never entering a folder twice, and skipping folders whose names begin with ".".
void walk(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// Reads one "SKILL.md"; nothing when it cannot be read as UTF-8 or has no parent folder name.
std::optional<ParsedSkill> parse_skill(const std::filesystem::path& path);

class SkillStore {
public:
    // How many skills a recall brings at most, the hits a skill needs and how many
    // characters of its body go into the prompt.
    static constexpr std::size_t kRecallLimit = 2;
    static constexpr std::size_t kMinHits = 2;
    static constexpr std::size_t kBodyChars = 4000;

    // Never fails: a missing folder gives an empty library.
    static SkillStore open(const std::filesystem::path& dir);

    // At most two "## 技能 {name}(全文)\n{body}" texts, best first.
    std::vector<std::string> recall(std::string_view query) const;
    // One "{name}: {description}" line per skill, joined by line feeds.
    std::string catalog() const;

    const std::vector<Skill>& skill_list() const { return skill_list_; }

private:
    std::vector<Skill> skill_list_;
    std::unordered_map<std::string, std::vector<std::size_t>> trigger_index_;
};

}  // namespace kavo_memory::skills
