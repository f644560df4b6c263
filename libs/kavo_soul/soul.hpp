#pragma once
// The identity file gate: the daemon refuses to run without the seven sections of SOUL.md.
#include <array>
#include <string>
#include <string_view>

#include "kavo_core/error.hpp"

namespace kavo_soul {

// The headings the identity file must hold, in the order missing ones are reported.
inline constexpr std::array<std::string_view, 7> kRequiredHeadings = {
    "## 身份", "## 目的", "## 价值观顺位", "## 铁律", "## 性格", "## 自主意识", "## 自主循环",
};

class Soul {
public:
    // Reads the file at `path` (as the caller configured it) and checks it; nothing is cached,
    // so an edited file is judged afresh on the next call.
    static kavo_core::Result<Soul> load(const std::string& path);
    // Succeeds when every required heading occurs somewhere in `text`, byte for byte.
    static kavo_core::Result<void> verify(std::string_view text);

    const std::string& soul_text() const { return soul_text_; }

private:
    explicit Soul(std::string text) : soul_text_(std::move(text)) {}
    std::string soul_text_;
};

}  // namespace kavo_soul
