/*
 * Shared helpers for the admin commands: flushed output, step reporting, renames and name
 * exchanges, path tidying, the clock, SHA-256 hex digests, creating a locked file under a free
 * name, and removing a folder through descriptors. The step observer and the exchange and rename
 * seams are process-wide functions set by the set_admin_* calls. Each user copies its function out
 * under one mutex and calls it after letting go, so a hook that blocks does not hold up the
 * others. make_held is built on first_free and still_named, and remove_at is built on
 * list_entries.
 */
#include "src/admin_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "kavo_core/fs.hpp"

namespace kavo {

namespace admin_folders {

using kavo_core::fail;
using kavo_core::Result;

namespace {

// Guards the three functions below. They are only read by copying under this lock, and each copy
// is called after the lock is released.
std::mutex seam_mu;
std::function<void(AdminStep)> step_observer;
std::function<int(const std::string&, const std::string&)> exchange_seam;
std::function<std::optional<int>(AdminRename)> rename_seam;

// What the test seam makes of the rename `which`, if anything.
std::optional<int> seam_rename(AdminRename which) {
    std::function<std::optional<int>(AdminRename)> f;
    {
        std::lock_guard lock(seam_mu);
        f = rename_seam;
    }
    return f ? f(which) : std::nullopt;
}

}  // namespace

// Flushes after each message so that it shows at once even when stdout is buffered, as it is when
// stdout is not a terminal.
void say(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Tells the observer, if one is set, that `at` was reached. The observer runs outside the lock, so
// it may wait on other threads.
void step(AdminStep at) {
    std::function<void(AdminStep)> f;
    {
        std::lock_guard lock(seam_mu);
        f = step_observer;
    }
    if (f) f(at);
}

// Trades the names `a` and `b` in one step: 0, or the errno value.
int exchange_names(const std::string& a, const std::string& b) {
    std::function<int(const std::string&, const std::string&)> f;
    {
        std::lock_guard lock(seam_mu);
        f = exchange_seam;
    }
    if (f) return f(a, b);
    // RENAME_EXCHANGE swaps the two names atomically, and both names must exist.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// When the seam gives a value for `which`, that value is returned and nothing is renamed.
// Otherwise the result is 0 or rename(2)'s errno, and an existing `to` is replaced.
int rename_names(AdminRename which, const std::string& from, const std::string& to) {
    if (const auto seam = seam_rename(which)) return *seam;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int rename_no_replace(AdminRename which, const std::string& from, const std::string& to) {
    if (const auto seam = seam_rename(which)) return *seam;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These errors mean the flag itself is unsupported, so the fallback below is tried. Any other
    // error is the answer.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // A file system without the flag: the name is looked up first, and a rename that would
    // have replaced a folder tells so too.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    // Renaming over a non-empty folder yields ENOTEMPTY, which is reported as EEXIST, the same as
    // a taken name.
    return errno == ENOTEMPTY ? EEXIST : errno;
}

std::unexpected<kavo_core::Error> os_fail(int err, std::string message) {
    return fail(kavo_core::Error(kavo_core::os_error_text(err)).with_context(std::move(message)));
}

// Drops empty and "." parts and keeps one leading slash. For example, "./a//b/." becomes "a/b",
// "//x" becomes "/x", and "" becomes ".". A ".." part is kept as it is.
std::string folder_path(std::string_view p) {
    std::string out = p.starts_with('/') ? "/" : "";
    while (!p.empty()) {
        const std::size_t slash = std::min(p.find('/'), p.size());
        const std::string_view part = p.substr(0, slash);
        p.remove_prefix(std::min(slash + 1, p.size()));
        if (part.empty() || part == ".") continue;
        if (!out.empty() && out.back() != '/') out += '/';
        out += part;
    }
    return out.empty() ? "." : out;
}

// "a.kavo" gives "." and "backups/x" gives "backups".
std::filesystem::path folder_of(const std::string& p) {
    std::filesystem::path above = std::filesystem::path(p).parent_path();
    return above.empty() ? "." : above;
}

Result<std::uint64_t> unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would wrap to a huge value in the unsigned cast below.
    if (since.count() < 0) return fail("系统时钟早于 1970-01-01, 无法取时间");
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

// Finalizes the context. Each digest byte becomes two lowercase hex digits, high nibble first, so
// SHA-256's 32 bytes give 64 characters.
std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0x0F]);
    }
    return out;
}

void Sha256::Free::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

// Tries `stem`, then `stem-1`, `stem-2` and so on while `make` answers EEXIST. It stops at the
// first other answer or after `stem-1000`, so at most 1001 names are tried. It returns the last
// name with `make`'s result.
std::pair<std::string, int> first_free(const std::string& stem, const std::function<int(const std::string&)>& make) {
    for (int k = 0;; ++k) {
        std::string name = k == 0 ? stem : fmt::format("{}-{}", stem, k);
        const int err = make(name);
        if (err != EEXIST || k == 1000) return {std::move(name), err};
    }
}

// True only when `name` (a symlink there is not followed) is the same device and inode as the open
// `fd`.
bool still_named(int fd, int dirfd, const std::string& name) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The exclusive lock marks the file as in use. A name that vanished at once, is locked by someone
// else, or no longer names the opened file counts as taken, and the next name is tried.
Result<std::pair<std::string, Fd>> make_held(const std::string& stem,
                                             const std::function<int(const std::string&)>& create) {
    Fd held;
    const auto [name, err] = first_free(stem, [&](const std::string& n) {
        Fd fd(create(n));
        if (fd.fd < 0) return errno == ENOENT ? EEXIST : errno;  // swept away at once: another name
        if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
            // A sweep that took it first removes it. A file system without locks keeps the
            // command's files unlocked, and no sweep can lock them either.
            if (errno == EWOULDBLOCK) return EEXIST;
        } else if (!still_named(fd.fd, AT_FDCWD, n)) {
            return EEXIST;
        }
        held = std::move(fd);
        return 0;
    });
    if (err != 0) return fail(kavo_core::os_error_text(err));
    return std::pair{name, std::move(held)};
}

// Works on a dup because closedir closes the descriptor it was given, and `fd` is still needed for
// fstatat. Entries that disappear before fstatat are skipped.
int list_entries(int fd, std::vector<Entry>& out) {
    DIR* d = ::fdopendir(::dup(fd));
    if (!d) return errno;
    for (;;) {
        // Cleared so that a null from readdir at the end of the folder can be told apart from a
        // failure.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;
        const std::string name = e->d_name;
        struct stat st {};
        if (name == "." || name == ".." || ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back({name, st.st_mode});
    }
    const int err = errno;
    ::closedir(d);
    return err;
}

// Removes folders depth-first through descriptors. Inside entries that are already gone (ENOENT)
// are passed over, and the first other error is returned.
int remove_at(int dirfd, const Entry& e) {
    if (!S_ISDIR(e.mode)) return ::unlinkat(dirfd, e.name.c_str(), 0) == 0 ? 0 : errno;
    // A link put in the folder's place meanwhile is refused.
    Fd fd(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return errno;
    std::vector<Entry> inside;
    if (const int err = list_entries(fd.fd, inside); err != 0) return err;
    for (const auto& i : inside)
        if (const int err = remove_at(fd.fd, i); err != 0 && err != ENOENT) return err;
    return ::unlinkat(dirfd, e.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace admin_folders

// An empty function clears the observer.
void set_admin_step_observer(std::function<void(AdminStep)> observer) {
    std::lock_guard lock(admin_folders::seam_mu);
    admin_folders::step_observer = std::move(observer);
}

void set_admin_exchange(std::function<int(const std::string&, const std::string&)> f) {
    std::lock_guard lock(admin_folders::seam_mu);
    admin_folders::exchange_seam = std::move(f);
}

void set_admin_rename(std::function<std::optional<int>(AdminRename)> rename) {
    std::lock_guard lock(admin_folders::seam_mu);
    admin_folders::rename_seam = std::move(rename);
}

}  // namespace kavo
