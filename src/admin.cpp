#include "src/admin.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "kavo_core/bulk.hpp"
#include "kavo_core/fs.hpp"
#include "kavo_core/text.hpp"
#include "kavo_crypto/package.hpp"
#include "kavo_exec/audit.hpp"
#include "kavo_guardian/archive.hpp"

namespace kavo {

using kavo_core::fail;
using kavo_core::Result;

namespace {

// The commands talk to the owner with plain writes on standard output, not log lines.
void say(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

Result<std::uint64_t> unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return fail("系统时钟早于 1970-01-01, 无法取时间");
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The first run of characters between Unicode white space, or empty when there is none.
std::string_view first_token(std::string_view valid) {
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < valid.size()) {
        const std::size_t at = pos;
        const bool white = kavo_core::text::is_white_space(kavo_core::text::next_char(valid, pos));
        if (start == std::string_view::npos) {
            if (!white) start = at;
        } else if (white) {
            return valid.substr(start, at - start);
        }
    }
    return start == std::string_view::npos ? std::string_view() : valid.substr(start);
}

Result<void> backup(const std::vector<std::string>& args) {
    auto parsed = parse3(args, "data", "backups");
    if (!parsed) return std::unexpected(parsed.error());
    const auto& [pass, data_dir, backup_dir] = *parsed;

    // An empty backup folder means the working directory, which exists already.
    if (!backup_dir.empty())
        if (auto r = kavo_core::fs::create_dirs(backup_dir); !r) return r;
    auto archive = kavo_guardian::pack(data_dir);
    if (!archive) return std::unexpected(archive.error());
    auto package = kavo_crypto::seal(*archive, pass);
    if (!package) return std::unexpected(package.error());
    std::string().swap(*archive);  // only the package is needed from here on

    auto secs = unix_seconds();
    if (!secs) return std::unexpected(secs.error());
    const std::string path = (std::filesystem::path(backup_dir) / fmt::format("kavo-mem-{}.kavo", *secs)).string();
    // Both files are on the disk, whole, before the owner is told the backup is done.
    if (auto r = kavo_core::fs::write_replace(path, *package); !r) return r;
    const std::string digest = sha2_hex(*package);
    if (auto r = kavo_core::fs::write_replace(path + ".sha256", fmt::format("{}  {}\n", digest, path)); !r) return r;

    say(fmt::format("✅ 备份完成: {} ({} 字节, sha256={})\n", path, package->size(), digest));
    say("   请把包文件与 .sha256 一起推送到异地介质(方案 17.12 周推云端)\n");
    return {};
}

Result<void> restore(const std::vector<std::string>& args) {
    auto parsed = parse3(args, "", "data");
    if (!parsed) return std::unexpected(parsed.error());
    const auto& [pass, package_path, data_dir] = *parsed;

    auto package = kavo_core::bulk::read_file(package_path);
    if (!package) return std::unexpected(package.error());
    const std::string sidecar = kavo_core::fs::read_text(package_path + ".sha256").value_or("");
    if (const auto want = first_token(sidecar); !want.empty() && want != sha2_hex(*package))
        return fail("包哈希不符(疑篡改/损坏), 拒绝恢复");

    auto archive = kavo_crypto::open(*package, pass);
    if (!archive) return std::unexpected(archive.error());
    std::string().swap(*package);
    // A package that opens but holds a malformed archive must not cost the current data
    // folder its place either: check every record before anything on disk moves.
    if (auto records = kavo_guardian::read_records(*archive); !records) return std::unexpected(records.error());

    struct stat st {};
    if (::stat(data_dir.c_str(), &st) == 0) {
        auto secs = unix_seconds();
        if (!secs) return std::unexpected(secs.error());
        const std::string aside = fmt::format("{}.broken-{}", data_dir, *secs);
        if (::rename(data_dir.c_str(), aside.c_str()) != 0) return fail(kavo_core::os_error_text(errno));
        say(fmt::format("⚠ 现库已保护为 {}\n", aside));
    }

    auto count = kavo_guardian::unpack(*archive, data_dir);
    if (!count) return std::unexpected(count.error());
    say(fmt::format("✅ 恢复完成: {} 共 {} 个文件(恢复后请重启服务并做召回验证)\n", data_dir, *count));
    return {};
}

Result<void> verify_audit(const std::vector<std::string>& args) {
    const std::string path = args.size() > 3 ? args[3] : "data/audit.log";
    auto lines = kavo_exec::audit::Audit::verify(path);
    if (!lines) {
        say(fmt::format("⛔ {}\n", lines.error().top()));
        return fail("审计链校验失败");
    }
    say(fmt::format("✅ 审计链完好: {} 共 {} 条\n", path, *lines));
    return {};
}

}  // namespace

Result<std::tuple<std::string, std::string, std::string>> parse3(const std::vector<std::string>& args,
                                                                  std::string_view default4,
                                                                  std::string_view default5) {
    if (args.size() < 4 || args[3].empty()) return fail("缺口令文件参数");
    auto content = kavo_core::fs::read_text(args[3]);
    if (!content) return std::unexpected(content.error());
    const std::string pass(kavo_core::text::trim(*content));
    if (pass.empty()) return fail("口令文件为空");
    return std::tuple{pass, args.size() > 4 ? args[4] : std::string(default4),
                      args.size() > 5 ? args[5] : std::string(default5)};
}

std::string sha2_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0x0F]);
    }
    return out;
}

Result<void> admin(const std::vector<std::string>& args) {
    const std::string_view cmd = args.size() > 2 ? std::string_view(args[2]) : std::string_view();
    if (args.size() <= 2 || (cmd != "backup" && cmd != "restore" && cmd != "verify-audit")) return fail(kAdminUsage);
    if (cmd == "backup") return backup(args);
    if (cmd == "restore") return restore(args);
    return verify_audit(args);
}

}  // namespace kavo
