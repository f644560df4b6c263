#include "src/admin_leftovers.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "src/admin_folders.hpp"

namespace kavo::admin_folders {

namespace {

// The temporary names of the commands end in their process id, as "{pid}" or "{pid}-{k}" (see
// first_free). These read such names the way the commands write numbers: decimal digits, no
// leading zero.
bool take(std::string_view& s, std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
}

std::optional<std::uint64_t> take_number(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n > 18 || (n > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    s.remove_prefix(n);
    return v;
}

// Whether `rest`, the end of a name, is exactly "{pid}" or "{pid}-{k}". A process id alone does
// not tell whether its command still runs (a process of another PID namespace that shares the
// folder is not seen from here): the lock on the file or folder does (see make_held).
bool numbered_as_ours(std::string_view rest) {
    const auto pid = take_number(rest);
    if (!pid || *pid == 0) return false;
    if (rest.empty()) return true;
    if (!take(rest, "-")) return false;
    const auto k = take_number(rest);
    return k && *k != 0 && rest.empty();
}

// Removes the entries of `folder` that `is_leftover` picks by name and type and that no command
// holds (see make_held), then tells the owner in one line, after `what`, which it removed (and
// in a line of its own each one it could not).
void remove_leftovers(const std::filesystem::path& folder, std::string_view what,
                      const std::function<bool(std::string_view name, mode_t mode)>& is_leftover) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<Entry> entries;
    if (dir.fd < 0 || list_entries(dir.fd, entries) != 0) return;
    std::string removed;
    for (const auto& e : entries) {
        if (!is_leftover(e.name, e.mode)) continue;
        // Held while it is removed, so that no command can take it up meanwhile.
        const int kind = S_ISDIR(e.mode) ? O_DIRECTORY : O_NONBLOCK;
        Fd held(::openat(dir.fd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | kind));
        if (held.fd < 0 || ::flock(held.fd, LOCK_EX | LOCK_NB) != 0 || !still_named(held.fd, dir.fd, e.name)) continue;
        const std::string shown = folder == "." ? e.name : (folder / e.name).string();
        if (const int err = remove_at(dir.fd, e); err == 0) {
            removed += (removed.empty() ? "" : ", ") + shown;
        } else if (err != ENOENT) {  // else another command removed it first
            say(fmt::format("⚠ 无法删除 {}: {}\n", shown, kavo_core::os_error_text(err)));
        }
    }
    if (!removed.empty()) say(fmt::format("🧹 {}: {}\n", what, removed));
}

}  // namespace

void remove_dead_backup_temporaries(const std::filesystem::path& folder) {
    remove_leftovers(folder, "已删除中断的备份留下的临时文件", [](std::string_view name, mode_t mode) {
        if (!S_ISREG(mode) || !take(name, "kavo-mem-") || !take_number(name) || !take(name, ".kavo"))
            return false;
        take(name, ".sha256");
        return take(name, ".tmp-") && numbered_as_ours(name);
    });
}

void remove_dead_restorings(const std::string& data_dir) {
    const std::string stem = std::filesystem::path(data_dir).filename().string() + ".restoring-";
    remove_leftovers(folder_of(data_dir), "已删除中断的恢复留下的目录",
                     [&](std::string_view name, mode_t mode) {
                         return S_ISDIR(mode) && take(name, stem) && numbered_as_ours(name);
                     });
}

}  // namespace kavo::admin_folders
