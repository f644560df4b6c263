/*
 * Gates startup on the identity file's required headings. load reads the file, passes the text to
 * verify, and builds a Soul only when every heading is present; a read failure keeps its cause
 * under a context that names the path.
 */
#include "kavo_soul/soul.hpp"

#include "kavo_core/fs.hpp"
#include "kavo_core/text.hpp"

namespace kavo_soul {

kavo_core::Result<void> Soul::verify(std::string_view text) {
    std::string missing;
    for (std::string_view heading : kRequiredHeadings) {
        if (text.find(heading) != std::string_view::npos) continue;
        if (!missing.empty()) missing += ", ";
        missing += kavo_core::text::debug_quote(heading);
    }
    if (missing.empty()) return {};
    return kavo_core::fail("SOUL.md 七件套不完整, 缺节: [" + missing + "] —— 按铁律拒绝启动(17.14-①)");
}

kavo_core::Result<Soul> Soul::load(const std::string& path) {
    auto text = kavo_core::fs::read_text(path);
    if (!text) return kavo_core::fail(std::move(text.error()).with_context("SOUL.md 读取失败: " + path));
    // A failed check passes verify's error through unchanged, so no path context or cause is
    // added.
    if (auto ok = verify(*text); !ok) return std::unexpected(std::move(ok.error()));
    return Soul(std::move(*text));
}

}  // namespace kavo_soul
