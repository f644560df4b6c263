#pragma once
// The welcome inventory shown before the first message: the registered tools by level and
// the installed skills by folder, read from disk at every frame.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/screen.hpp"
#include "tui/status.hpp"
#include "tui/types.hpp"

namespace kavo_tui {

struct SkillGroup {
    std::string name;                  // the folder's name
    std::vector<std::string> members;  // the first 6 member folders, in listing order
    std::uint64_t count = 0;           // skills the group holds
    friend bool operator==(const SkillGroup&, const SkillGroup&) = default;
};

// Names of the tools whose level is exactly `level`, in list order.
std::vector<std::string> inventory(const std::vector<Tool>& tools, std::string_view level);
std::vector<SkillGroup> skill_groups(const std::string& data);

std::vector<Line> welcome_lines(const std::vector<Tool>& tools, std::uint64_t status_skills,
                                const std::vector<SkillGroup>& groups);
void render_welcome(Frame& f, Rect body, const std::vector<Tool>& tools, std::uint64_t status_skills,
                    const Places& places);

}  // namespace kavo_tui
