#include "src/admin.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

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

std::mutex seam_mu;
std::function<void(std::string_view)> step_observer;
std::function<int(const std::string&, const std::string&)> exchange_seam;

void step(std::string_view name) {
    std::function<void(std::string_view)> f;
    {
        std::lock_guard lock(seam_mu);
        f = step_observer;
    }
    if (f) f(name);
}

// Trades the names `a` and `b` in one step: 0, or the errno value.
int exchange_names(const std::string& a, const std::string& b) {
    std::function<int(const std::string&, const std::string&)> f;
    {
        std::lock_guard lock(seam_mu);
        f = exchange_seam;
    }
    if (f) return f(a, b);
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// The system's error `err` under `message`.
std::unexpected<kavo_core::Error> os_fail(int err, std::string message) {
    return fail(kavo_core::Error(kavo_core::os_error_text(err)).with_context(std::move(message)));
}

// A folder's path in one form: without empty and "." components ("data/", "data/." and
// "./data//" all become "data"), so that a name derived from it (the aside name, the folder
// unpacked into) lies beside the folder, never inside it. ".." stays: a link on the way
// decides where it leads.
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

// The folder that holds the folder `p` (in the form above), as a path that can be opened.
std::filesystem::path folder_of(const std::string& p) {
    std::filesystem::path above = std::filesystem::path(p).parent_path();
    return above.empty() ? "." : above;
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

// SHA-256 over bytes given in pieces.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    // 64 lower-case hexadecimal digits, most significant nibble first.
    std::string hex() {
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

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Makes something under the first free name of `stem`, `stem-1`, `stem-2`, ..., where `make`
// gives 0 or the errno value and EEXIST means the name is taken. Gives the name, or the name
// tried last with the error.
std::pair<std::string, int> first_free(const std::string& stem, const std::function<int(const std::string&)>& make) {
    for (int k = 0;; ++k) {
        std::string name = k == 0 ? stem : fmt::format("{}-{}", stem, k);
        const int err = make(name);
        if (err != EEXIST || k == 1000) return {std::move(name), err};
    }
}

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

// Whether the open `fd` is still the entry `name` of the folder `dirfd` (not removed, nor
// replaced by something else, since it was opened).
bool still_named(int fd, int dirfd, const std::string& name) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A command's temporary file or folder, made under the first free name of `stem` by `create`
// (which gives the open descriptor, or -1 with errno set) and held under an exclusive lock for
// as long as the descriptor lives: the sweep of leftovers removes only what it can lock, so it
// never takes what a running command holds, whatever process that command runs in. Gives the
// name, or the system's error.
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

// An entry of a folder with its own type (a link is a link).
struct Entry {
    std::string name;
    mode_t mode;
};

// The entries of the open folder `fd` but "." and "..": 0, or the errno value.
int list_entries(int fd, std::vector<Entry>& out) {
    DIR* d = ::fdopendir(::dup(fd));
    if (!d) return errno;
    for (;;) {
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

// Removes the entry `e` of the open folder `dirfd`, a folder with everything in it, following
// no link: a link is removed as a link, whatever it points to. Gives 0 or the errno value of
// the first failure.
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

// The temporary files of backups that were killed: "kavo-mem-{s}.kavo.tmp-{pid}" and
// "kavo-mem-{s}.kavo.sha256.tmp-{pid}", each perhaps with "-{k}", regular files only.
void remove_dead_backup_temporaries(const std::filesystem::path& folder) {
    remove_leftovers(folder, "已删除中断的备份留下的临时文件", [](std::string_view name, mode_t mode) {
        if (!S_ISREG(mode) || !take(name, "kavo-mem-") || !take_number(name) || !take(name, ".kavo"))
            return false;
        take(name, ".sha256");
        return take(name, ".tmp-") && numbered_as_ours(name);
    });
}

// The folders that killed restores into `data_dir` (in the form of folder_path) were unpacking
// into: "{data_dir}.restoring-{pid}", perhaps with "-{k}", folders only.
void remove_dead_restorings(const std::string& data_dir) {
    const std::string stem = std::filesystem::path(data_dir).filename().string() + ".restoring-";
    remove_leftovers(folder_of(data_dir), "已删除中断的恢复留下的目录",
                     [&](std::string_view name, mode_t mode) {
                         return S_ISDIR(mode) && take(name, stem) && numbered_as_ours(name);
                     });
}

// A file being written under a temporary name beside its own, held (see make_held) until it is
// gone; removed unless it has been renamed into place.
class PendingFile {
public:
    ~PendingFile() {
        if (!path_.empty() && !placed_) ::unlink(path_.c_str());
    }

    // Creates the file under the first free name of `stem`.
    Result<void> create(const std::string& stem) {
        auto made = make_held(stem, [](const std::string& n) {
            return ::open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        });
        if (!made) return std::unexpected(made.error());
        path_ = std::move(made->first);
        fd_ = std::move(made->second);
        return {};
    }

    Result<void> write(std::string_view bytes) { return kavo_core::fs::write_all(fd_.fd, bytes); }

    // Flushes the file and renames it to `target`; the lock is held across the rename.
    Result<void> place(const std::string& target) {
        const int copy = ::dup(fd_.fd);
        if (copy < 0) return fail(kavo_core::os_error_text(errno));
        if (auto r = kavo_core::fs::finish_replace(copy, path_, target); !r) return r;
        placed_ = true;
        return {};
    }

private:
    std::string path_;
    Fd fd_;
    bool placed_ = false;
};

// An exclusive lock on a folder, held until it goes out of scope. Another backup may hold it
// for long (one stopped with Ctrl-Z, say): the owner is told that this one waits.
Result<Fd> lock_folder(const std::filesystem::path& folder) {
    const auto refused = [&] { return os_fail(errno, "无法锁定备份目录 " + folder.string()); };
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) return refused();
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK) return refused();
    say(fmt::format("⏳ 备份目录 {} 正被另一个备份占用, 等它完成后继续\n", folder.string()));
    step("backup-lock-busy");
    while (::flock(fd.fd, LOCK_EX) != 0)
        if (errno != EINTR) return refused();
    return fd;
}

Result<void> backup(const std::vector<std::string>& args) {
    auto parsed = parse3(args, "data", "backups");
    if (!parsed) return std::unexpected(parsed.error());
    const auto& [pass, data_dir, backup_dir] = *parsed;

    // An empty backup folder means the working directory, which exists already.
    if (!backup_dir.empty())
        if (auto r = kavo_core::fs::create_dirs(backup_dir); !r) return r;
    const std::filesystem::path folder = backup_dir.empty() ? "." : backup_dir;
    remove_dead_backup_temporaries(folder);
    // Every refusal of the archive comes from the plan, before a byte is written. The backup is
    // of the folder as listed here: a file the daemon renames or removes before its turn is
    // passed over.
    auto plan = kavo_guardian::Packer::plan(data_dir);
    if (!plan) return std::unexpected(plan.error());
    step("backup-listed");
    if (plan->planned_size() > kavo_crypto::kMaxPlaintext) return fail("加密失败");
    auto sealer = kavo_crypto::Sealer::start(pass);
    if (!sealer) return std::unexpected(sealer.error());

    auto secs = unix_seconds();
    if (!secs) return std::unexpected(secs.error());
    const std::string path = (std::filesystem::path(backup_dir) / fmt::format("kavo-mem-{}.kavo", *secs)).string();

    // The archive goes through the cipher piece by piece into a file beside the package, under
    // a name no other backup uses (it carries the process id); the sidecar's digest is taken
    // over the package bytes as they are written.
    PendingFile out;
    if (auto r = out.create(fmt::format("{}.tmp-{}", path, ::getpid())); !r) return r;
    Sha256 sha;
    std::uint64_t size = 0;
    const auto emit = [&](std::string_view bytes) {
        sha.update(bytes);
        size += bytes.size();
        return out.write(bytes);
    };
    if (auto r = emit(std::string_view(sealer->header().data(), kavo_crypto::kHeaderLen)); !r) return r;
    const std::unique_ptr<char[]> sealed(new char[kavo_guardian::kChunk]);
    auto packed = plan->write([&](std::string_view piece) -> Result<void> {
        if (auto r = sealer->update(piece, sealed.get()); !r) return r;
        return emit(std::string_view(sealed.get(), piece.size()));
    });
    if (!packed) return std::unexpected(packed.error());
    auto tag = sealer->finish();
    if (!tag) return std::unexpected(tag.error());
    if (auto r = emit(std::string_view(tag->data(), tag->size())); !r) return r;
    step("backup-written");

    // Another backup into this folder in the same second forms the same names: the package,
    // its sidecar and the line that reports them belong together, so they are placed and
    // printed under the folder's lock, and the last backup's three stand.
    auto lock = lock_folder(folder);
    if (!lock) return std::unexpected(lock.error());
    // Both files are on the disk, whole, before the owner is told the backup is done.
    if (auto r = out.place(path); !r) return r;
    step("backup-placed");

    const std::string digest = sha.hex();
    const std::string sidecar = path + ".sha256";
    PendingFile side;
    if (auto r = side.create(fmt::format("{}.tmp-{}", sidecar, ::getpid())); !r) return r;
    if (auto r = side.write(fmt::format("{}  {}\n", digest, path)); !r) return r;
    if (auto r = side.place(sidecar); !r) return r;

    say(fmt::format("✅ 备份完成: {} ({} 字节, sha256={})\n", path, size, digest));
    say("   请把包文件与 .sha256 一起推送到异地介质(方案 17.12 周推云端)\n");
    step("backup-reported");
    return {};
}

// The package's bytes in order: read from the file in pieces when it is a regular file, or
// held whole when it is a pipe or the like, whose length is known only at its end.
class PackageReader {
public:
    static Result<PackageReader> open(const std::string& path) {
        PackageReader p;
        p.fd_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (p.fd_.fd < 0) return fail(kavo_core::os_error_text(errno));
        struct stat st {};
        if (::fstat(p.fd_.fd, &st) != 0) return fail(kavo_core::os_error_text(errno));
        if (S_ISDIR(st.st_mode)) return fail(kavo_core::os_error_text(EISDIR));
        if (S_ISREG(st.st_mode)) {
            p.size_ = static_cast<std::uint64_t>(st.st_size);
            return p;
        }
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(p.fd_.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(kavo_core::os_error_text(errno));
            if (n == 0) break;
            p.held_.append(buf, static_cast<std::size_t>(n));
        }
        p.whole_ = true;
        p.size_ = p.held_.size();
        return p;
    }

    std::uint64_t size() const { return size_; }

    // The next `n` bytes into `out`.
    Result<void> read(char* out, std::size_t n) {
        if (whole_) {
            std::copy_n(held_.data() + at_, n, out);
            at_ += n;
            return {};
        }
        while (n > 0) {
            const ssize_t r = ::read(fd_.fd, out, n);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(kavo_core::os_error_text(errno));
            if (r == 0) return fail("包文件在读取中变短, 无法恢复");
            out += r;
            n -= static_cast<std::size_t>(r);
        }
        return {};
    }

    // Hashes what is left of the package.
    Result<void> hash_rest(Sha256& sha, std::uint64_t from) {
        const std::unique_ptr<char[]> buf(new char[kavo_guardian::kChunk]);
        for (std::uint64_t left = size_ - from; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kavo_guardian::kChunk));
            if (auto r = read(buf.get(), n); !r) return r;
            sha.update(std::string_view(buf.get(), n));
            left -= n;
        }
        return {};
    }

private:
    Fd fd_;
    std::uint64_t size_ = 0;
    bool whole_ = false;
    std::string held_;
    std::size_t at_ = 0;
};

// The folder a restore unpacks into, beside the data folder, with the folders made above it;
// all removed again unless the restore put it in place. It is held (see make_held) for the
// restore's whole life, so that no other restore takes it for a leftover.
class FreshFolder {
public:
    ~FreshFolder() {
        if (placed_) return;
        if (!path_.empty()) remove_at(AT_FDCWD, {path_, S_IFDIR});
        for (auto it = made_above_.rbegin(); it != made_above_.rend(); ++it) ::rmdir(it->c_str());
    }

    // `data_dir` in the form of folder_path.
    Result<void> make(const std::string& data_dir) {
        const std::filesystem::path above = std::filesystem::path(data_dir).parent_path();
        // Each missing folder above is made and noted, so that a refused restore takes it away.
        std::filesystem::path at;
        for (const auto& part : above) {
            at /= part;
            if (::mkdir(at.c_str(), 0777) == 0) made_above_.push_back(at);
            else if (errno != EEXIST) return fail(kavo_core::os_error_text(errno));
        }
        auto made = make_held(fmt::format("{}.restoring-{}", data_dir, ::getpid()), [](const std::string& n) {
            return ::mkdir(n.c_str(), 0777) == 0 ? ::open(n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                                 : -1;
        });
        if (!made) return std::unexpected(made.error());
        path_ = std::move(made->first);
        held_ = std::move(made->second);
        return {};
    }

    // Whether two folders on its file system trade names in one step (renameat2 with
    // RENAME_EXCHANGE; exFAT, NFS, CIFS and many FUSE file systems refuse it): two empty folders
    // made inside this one, still empty, try it and go again.
    Result<bool> can_exchange() const {
        const std::string a = path_ + "/a", b = path_ + "/b";
        for (const auto& n : {a, b})
            if (::mkdir(n.c_str(), 0777) != 0) return fail(kavo_core::os_error_text(errno));
        const int err = exchange_names(a, b);
        for (const auto& n : {a, b})
            if (::rmdir(n.c_str()) != 0) return fail(kavo_core::os_error_text(errno));
        return err == 0;
    }

    // Gives the folder another name beside it.
    Result<void> rename_to(const std::string& name) {
        if (::rename(path_.c_str(), name.c_str()) != 0) return fail(kavo_core::os_error_text(errno));
        path_ = name;
        return {};
    }

    const std::string& path() const { return path_; }
    void placed() { placed_ = true; }

private:
    std::string path_;
    Fd held_;
    std::vector<std::filesystem::path> made_above_;
    bool placed_ = false;
};

// Puts the restored folder `fresh` (holding `count` files) in the place of the data folder
// `data_dir` (in the form of folder_path), and gives the aside name the old data folder now
// has, or "" when there was none.
//
// Where two folders trade names in one step (`one_step`), there is always a data folder: the
// restored one first takes the aside name and then trades places with the old one, so a kill
// in between leaves the old one in place with the restored one beside it, and a kill after
// leaves both where they belong. Elsewhere the old one is renamed aside and then the restored
// one into its place: a kill between the two renames leaves no data folder, the old one under
// its aside name.
Result<std::string> put_in_place(FreshFolder& fresh, const std::string& data_dir, std::size_t count, bool one_step) {
    struct stat st {};
    if (::stat(data_dir.c_str(), &st) != 0) {
        if (count > 0) {
            if (::rename(fresh.path().c_str(), data_dir.c_str()) != 0) return fail(kavo_core::os_error_text(errno));
            fresh.placed();
        }
        return std::string();
    }
    auto secs = unix_seconds();
    if (!secs) return std::unexpected(secs.error());
    std::string aside = fmt::format("{}.broken-{}", data_dir, *secs);
    if (count == 0) {
        // An archive without files leaves no data folder, as unpacking it in place always did.
        if (::rename(data_dir.c_str(), aside.c_str()) != 0) return fail(kavo_core::os_error_text(errno));
        return aside;
    }
    if (one_step) {
        if (auto r = fresh.rename_to(aside); !r) return std::unexpected(r.error());
        step("restore-swap");
        if (const int err = exchange_names(aside, data_dir); err != 0)
            return os_fail(err, "无法把恢复的库换到 " + data_dir);
    } else {
        if (::rename(data_dir.c_str(), aside.c_str()) != 0) return fail(kavo_core::os_error_text(errno));
        step("restore-set-aside");
        if (::rename(fresh.path().c_str(), data_dir.c_str()) != 0) {
            const int err = errno;
            // The old one goes back to its place: a refused restore changes nothing.
            ::rename(aside.c_str(), data_dir.c_str());
            return fail(kavo_core::os_error_text(err));
        }
    }
    fresh.placed();
    return aside;
}

Result<void> restore(const std::vector<std::string>& args) {
    auto parsed = parse3(args, "", "data");
    if (!parsed) return std::unexpected(parsed.error());
    const auto& [pass, package_path, data_arg] = *parsed;
    if (data_arg.empty()) return fail("库目录参数为空");
    // Every name below is derived from this one form of the data folder's path.
    const std::string data_dir = folder_path(data_arg);
    remove_dead_restorings(data_dir);

    auto package = PackageReader::open(package_path);
    if (!package) return std::unexpected(package.error());
    const std::string sidecar = kavo_core::fs::read_text(package_path + ".sha256").value_or("");
    const std::string_view want = first_token(sidecar);
    // Without a digest to compare with, the package is not hashed at all.
    Sha256 sha;
    const auto hash = [&](std::string_view bytes) {
        if (!want.empty()) sha.update(bytes);
    };
    const auto digest_differs = [&] { return !want.empty() && want != sha.hex(); };
    const std::string kDigestDiffers = "包哈希不符(疑篡改/损坏), 拒绝恢复";

    // The sidecar's verdict comes before the package's own: a package that cannot even be
    // opened is still reported as not matching its digest when it does not.
    const std::uint64_t size = package->size();
    kavo_crypto::Header header{};
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(size, kavo_crypto::kHeaderLen));
    if (auto r = package->read(header.data(), head); !r) return r;
    hash(std::string_view(header.data(), head));
    auto opener = kavo_crypto::Opener::start(std::string_view(header.data(), head), size, pass);
    if (!opener) {
        if (!want.empty()) {
            if (auto r = package->hash_rest(sha, head); !r) return r;
            if (digest_differs()) return fail(kDigestDiffers);
        }
        return std::unexpected(opener.error());
    }

    // One pass: every piece is hashed, decrypted and unpacked into a fresh folder beside the
    // data folder. What is unpacked is not authentic until the tag has been checked at the
    // end, so the data folder is not touched before then, and the fresh folder goes away on
    // any failure. The verdicts are given in the order of a check made before decrypting:
    // digest, then tag, then archive. How the fresh folder will take the data folder's place
    // is settled first.
    FreshFolder fresh;
    if (auto r = fresh.make(data_dir); !r) return r;
    const auto one_step = fresh.can_exchange();
    if (!one_step) return std::unexpected(one_step.error());
    kavo_guardian::Unpacker unpacker(kavo_crypto::Opener::ciphertext_size(size), fresh.path());
    const std::unique_ptr<char[]> in(new char[kavo_guardian::kChunk]);
    const std::unique_ptr<char[]> plain(new char[kavo_guardian::kChunk]);
    bool malformed = false;
    for (std::uint64_t left = kavo_crypto::Opener::ciphertext_size(size); left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kavo_guardian::kChunk));
        if (auto r = package->read(in.get(), n); !r) return r;
        const std::string_view piece(in.get(), n);
        hash(piece);
        if (auto r = opener->update(piece, plain.get()); !r) return r;
        // After a malformed record the rest is still decrypted: the tag decides which error
        // the owner sees.
        if (!malformed) malformed = !unpacker.feed(std::string_view(plain.get(), n));
        left -= n;
    }
    kavo_crypto::Tag tag{};
    if (auto r = package->read(tag.data(), tag.size()); !r) return r;
    hash(std::string_view(tag.data(), tag.size()));
    if (digest_differs()) return fail(kDigestDiffers);
    if (auto r = opener->finish(tag); !r) return r;
    auto count = unpacker.finish();
    if (!count) return std::unexpected(count.error());
    step("restore-unpacked");
    // On the disk before it takes the data folder's place: after a power cut the restored
    // folder must not hold files that are empty or missing. One flush of the file system
    // takes every new file and folder there at once.
    if (*count > 0)
        if (auto r = kavo_core::fs::sync_file_system(fresh.path()); !r)
            return fail(std::move(r.error()).with_context("无法把恢复的文件写入磁盘"));

    // Authentic and whole: only now does the data folder move.
    auto aside = put_in_place(fresh, data_dir, *count, *one_step);
    if (!aside) return std::unexpected(aside.error());
    step("restore-swapped");
    if (!aside->empty()) say(fmt::format("⚠ 现库已保护为 {}\n", *aside));
    // The renames themselves, in the folder that holds the data folder.
    if (*count > 0 || !aside->empty())
        if (auto r = kavo_core::fs::sync_path(folder_of(data_dir)); !r) return r;
    say(fmt::format("✅ 恢复完成: {} 共 {} 个文件(恢复后请重启服务并做召回验证)\n", data_arg, *count));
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
    Sha256 sha;
    sha.update(bytes);
    return sha.hex();
}

void set_admin_step_observer(std::function<void(std::string_view)> observer) {
    std::lock_guard lock(seam_mu);
    step_observer = std::move(observer);
}

void set_admin_exchange(std::function<int(const std::string&, const std::string&)> f) {
    std::lock_guard lock(seam_mu);
    exchange_seam = std::move(f);
}

Result<void> admin(const std::vector<std::string>& args) {
    const std::string_view cmd = args.size() > 2 ? std::string_view(args[2]) : std::string_view();
    if (args.size() <= 2 || (cmd != "backup" && cmd != "restore" && cmd != "verify-audit")) return fail(kAdminUsage);
    if (cmd == "backup") return backup(args);
    if (cmd == "restore") return restore(args);
    return verify_audit(args);
}

}  // namespace kavo
