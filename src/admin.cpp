/*
 * Dispatches the offline admin subcommands and provides two helpers shared with them. admin checks
 * the third argument against the three known commands and returns the usage text for anything
 * else. backup and restore go to admin_folders with the whole argument list, while verify-audit is
 * handled here. parse3 reads the pass-phrase file and fills in the two optional arguments, and
 * sha2_hex wraps the Sha256 from admin_folders.
 */
#include "src/admin.hpp"

#include <fmt/format.h>

#include "kavo_core/fs.hpp"
#include "kavo_core/text.hpp"
#include "kavo_exec/audit.hpp"
#include "src/admin_backup.hpp"
#include "src/admin_folders.hpp"
#include "src/admin_restore.hpp"

namespace kavo {

using kavo_core::fail;
using kavo_core::Result;

namespace {

Result<void> verify_audit(const std::vector<std::string>& args) {
    // Argument 3 names the audit log; without it, the default relative path is checked.
    const std::string path = args.size() > 3 ? args[3] : "data/audit.log";
    auto lines = kavo_exec::audit::Audit::verify(path);
    // Only the top message of the verify failure is printed; a fixed error is then returned so the
    // caller still sees a failure.
    if (!lines) {
        admin_folders::say(fmt::format("⛔ {}\n", lines.error().top()));
        return fail("审计链校验失败");
    }
    admin_folders::say(fmt::format("✅ 审计链完好: {} 共 {} 条\n", path, *lines));
    return {};
}

}  // namespace

Result<std::tuple<std::string, std::string, std::string>> parse3(const std::vector<std::string>& args,
                                                                  std::string_view default4,
                                                                  std::string_view default5) {
    if (args.size() < 4 || args[3].empty()) return fail("缺口令文件参数");
    auto content = kavo_core::fs::read_text(args[3]);
    if (!content) return std::unexpected(content.error());
    // Trimming removes surrounding whitespace such as a final newline, so a file holding only
    // whitespace is rejected as empty.
    const std::string pass(kavo_core::text::trim(*content));
    if (pass.empty()) return fail("口令文件为空");
    return std::tuple{pass, args.size() > 4 ? args[4] : std::string(default4),
                      args.size() > 5 ? args[5] : std::string(default5)};
}

std::string sha2_hex(std::string_view bytes) {
    admin_folders::Sha256 sha;
    sha.update(bytes);
    return sha.hex();
}

Result<void> admin(const std::vector<std::string>& args) {
    const std::string_view cmd = args.size() > 2 ? std::string_view(args[2]) : std::string_view();
    if (args.size() <= 2 || (cmd != "backup" && cmd != "restore" && cmd != "verify-audit")) return fail(kAdminUsage);
    if (cmd == "backup") return admin_folders::backup(args);
    if (cmd == "restore") return admin_folders::restore(args);
    return verify_audit(args);
}

}  // namespace kavo
