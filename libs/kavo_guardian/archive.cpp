#include "kavo_guardian/archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "kavo_core/bulk.hpp"
#include "kavo_core/fs.hpp"
#include "kavo_core/text.hpp"

namespace kavo_guardian {

namespace fs = std::filesystem;
using kavo_core::fail;
using kavo_core::Result;

namespace {

constexpr std::uint64_t kMaxField = std::numeric_limits<std::uint32_t>::max();

// Components of a path text: split at "/", without empty and "." parts; a leading "/" is
// kept as a component of its own so that absolute and relative paths never match.
std::vector<std::string> components(const std::string& p) {
    std::vector<std::string> out;
    if (!p.empty() && p.front() == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (!part.empty() && part != ".") out.push_back(std::move(part));
        i = j + 1;
    }
    return out;
}

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

struct Dir {
    DIR* d = nullptr;
    ~Dir() {
        if (d) ::closedir(d);
    }
};

// Whether `path`, which the system has just not found, was renamed or removed since its folder
// was listed (a daemon writing beside the walk does that all the time). A link whose target is
// missing is still there: that is no such case.
bool gone_since_listed(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return !S_ISLNK(st.st_mode);
}

// `ancestors` holds the folders on the way from the walk's start down to `dir`: entering one
// of them again means a link loops back, which would never end. Below the start (`listed`), a
// folder gone since it was listed is passed over like any other entry gone by then.
Result<void> walk(const fs::path& dir, const std::string& rel_prefix, std::vector<DirId>& ancestors,
                  std::vector<Entry>& list, std::vector<std::string>& left_out, bool listed = false) {
    Dir d{::opendir(dir.c_str())};
    if (!d.d) {
        if (errno == ENOENT && listed && gone_since_listed(dir)) return {};
        return fail(kavo_core::os_error_text(errno));
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.d);
        if (!e) {
            if (errno != 0) return fail(kavo_core::os_error_text(errno));
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const fs::path path = dir / name;
        const std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;

        // Links are followed: a link to a folder is walked as a folder, a link to a file is
        // stored under its own name with the target's content. A path whose type cannot be
        // found (a broken link) ends the walk with the system's reason, as its read would; an
        // entry gone since the folder was listed is not in the backup.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return fail(kavo_core::os_error_text(errno));
        }
        const bool link = S_ISLNK(st.st_mode);
        if (link && ::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT && gone_since_listed(path)) continue;
            return fail(kavo_core::os_error_text(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            const DirId id{st.st_dev, st.st_ino};
            if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end())
                return fail("目录链接成环, 无法备份: " + kavo_core::text::lossy_utf8(path.native()));
            ancestors.push_back(id);
            auto r = walk(path, rel, ancestors, list, left_out, true);
            ancestors.pop_back();
            if (!r) return r;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            left_out.push_back(path.native());
            continue;
        }
        list.push_back(Entry{rel, static_cast<std::uint64_t>(st.st_size), link});
    }
    return {};
}

// Opens the entry at `path` for reading so that the open cannot wait: non-blocking (a pipe
// without a writer, a device), and through a link only when `follow` (the entry was listed as
// one). Gives the descriptor with what it opened in `st` (a regular file then reads blocking,
// as usual), or -1 with errno set: ENXIO or ENODEV for a socket or a device without a driver,
// ELOOP for a link not to be followed.
int open_entry(const fs::path& path, bool follow, struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return -1;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && S_ISREG(st.st_mode)) {
        const int flags = ::fcntl(fd, F_GETFL);
        ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }
    if (!ok) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Whether an open of an entry failed because it is no file to read (see open_entry).
bool no_file(int err, bool follow) { return err == ENXIO || err == ENODEV || (err == ELOOP && !follow); }

std::uint32_t get_u32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

// A stored path may only name something below the target folder: not empty, not absolute,
// no ".." segment, and no NUL byte (which the system would cut the path at).
bool path_allowed(std::string_view p) {
    if (p.empty() || p.front() == '/') return false;
    if (p.find('\0') != std::string_view::npos) return false;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (p.substr(i, j - i) == "..") return false;
        i = j + 1;
    }
    return true;
}

}  // namespace

bool path_less(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    for (;;) {
        if (i > a.size()) return j <= b.size();  // a ran out of components first
        if (j > b.size()) return false;
        std::size_t ie = a.find('/', i);
        if (ie == std::string_view::npos) ie = a.size();
        std::size_t je = b.find('/', j);
        if (je == std::string_view::npos) je = b.size();
        // std::string_view compares bytes as unsigned values.
        const int c = a.substr(i, ie - i).compare(b.substr(j, je - j));
        if (c != 0) return c < 0;
        i = ie + 1;
        j = je + 1;
    }
}

Result<void> collect(const fs::path& root, const fs::path& dir, std::vector<Entry>& list,
                     std::vector<std::string>& left_out) {
    const auto rc = components(root.native());
    const auto dc = components(dir.native());
    if (dc.size() < rc.size() || !std::equal(rc.begin(), rc.end(), dc.begin()))
        return fail("目录不在备份根目录之下: " + kavo_core::text::lossy_utf8(dir.native()));
    std::string prefix;
    for (std::size_t k = rc.size(); k < dc.size(); ++k) {
        if (!prefix.empty()) prefix += '/';
        prefix += dc[k];
    }
    std::vector<DirId> ancestors;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) ancestors.push_back({st.st_dev, st.st_ino});
    return walk(dir, prefix, ancestors, list, left_out);
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The archive's bytes gathered into pieces of `kChunk` on their way to the sink, so that a run
// of small records reaches it as one piece.
class Out {
public:
    explicit Out(const Sink& sink) : sink_(sink), buf_(new char[kChunk]) {}

    Result<void> put(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(space(), bytes.size());
            std::copy_n(bytes.data(), n, tail());
            if (auto r = advance(n); !r) return r;
            bytes.remove_prefix(n);
        }
        return {};
    }

    Result<void> put_u32(std::uint32_t v) {
        char b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return put(std::string_view(b, 4));
    }

    // Room at the end of the current piece, to be filled directly (then `advance`).
    char* tail() { return buf_.get() + fill_; }
    std::size_t space() const { return kChunk - fill_; }
    Result<void> advance(std::size_t n) {
        fill_ += n;
        total_ += n;
        return fill_ == kChunk ? flush() : Result<void>{};
    }

    Result<void> flush() {
        if (fill_ == 0) return {};
        const std::size_t n = fill_;
        fill_ = 0;
        return sink_(std::string_view(buf_.get(), n));
    }

    std::uint64_t total() const { return total_; }

private:
    const Sink& sink_;
    std::unique_ptr<char[]> buf_;
    std::size_t fill_ = 0;
    std::uint64_t total_ = 0;
};

// The length of the open file `fd` (stored as `name`) of `size` bytes up to its last line feed
// (0 without one).
// Read backwards from the end: a log ends in a line feed, or in what is left of a line cut off.
Result<std::uint64_t> through_last_line(int fd, std::uint64_t size, const std::string& name) {
    char buf[4096];
    for (std::uint64_t end = size; end > 0;) {
        const std::uint64_t from = end > sizeof buf ? end - sizeof buf : 0;
        const std::size_t want = static_cast<std::size_t>(end - from);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(kavo_core::os_error_text(errno));
            if (n == 0) return fail("文件在备份过程中变短, 无法备份: " + name);
            got += static_cast<std::size_t>(n);
        }
        for (std::size_t i = want; i > 0; --i)
            if (buf[i - 1] == '\n') return from + i;
        end = from;
    }
    return 0;
}

// Stores the log opened as `fd` up to `length` under `name`, whatever has been appended since.
Result<void> put_log(int fd, std::uint64_t length, const std::string& name, Out& out) {
    if (auto r = out.put_u32(static_cast<std::uint32_t>(name.size())); !r) return r;
    if (auto r = out.put(name); !r) return r;
    if (auto r = out.put_u32(static_cast<std::uint32_t>(length)); !r) return r;
    for (std::uint64_t at = 0; at < length;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.space(), length - at));
        const ssize_t n = ::pread(fd, out.tail(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(kavo_core::os_error_text(errno));
        if (n == 0) return fail("文件在备份过程中变短, 无法备份: " + name);
        at += static_cast<std::uint64_t>(n);
        if (auto r = out.advance(static_cast<std::size_t>(n)); !r) return r;
    }
    return {};
}

}  // namespace

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Packer> Packer::plan(const fs::path& dir, const std::vector<std::string>& logs, LeftOut left_out) {
    Packer p;
    p.root_ = dir;
    p.left_out_ = std::move(left_out);
    // The logs first: whatever their lines name was in place before the walk below begins.
    std::vector<std::string> absent;
    for (const std::string& rel : logs) {
        const fs::path path = dir / rel;
        struct stat st {};
        OpenFile f(open_entry(path, true, st));
        if (f.get() < 0) {
            if (no_file(errno, true)) continue;  // no log: the walk decides what it is
            if (errno != ENOENT) return fail(kavo_core::os_error_text(errno));
            absent.push_back(rel);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;  // no log: taken like any other entry
        auto length = through_last_line(f.get(), static_cast<std::uint64_t>(st.st_size), rel);
        if (!length) return std::unexpected(length.error());
        p.logs_.push_back(Log{rel, std::move(f), *length});
    }

    std::vector<Entry> found;
    std::vector<std::string> skipped;
    if (auto r = collect(dir, dir, found, skipped); !r) return std::unexpected(r.error());
    std::stable_sort(found.begin(), found.end(), [](const Entry& x, const Entry& y) { return path_less(x.path, y.path); });
    std::sort(skipped.begin(), skipped.end(), path_less);
    if (p.left_out_)
        for (const auto& s : skipped) p.left_out_(s);

    p.files_.reserve(found.size());
    std::uint64_t total = kMagic.size();
    for (auto& e : found) {
        // A log made since it was looked for may name files the walk did not find.
        if (std::find(absent.begin(), absent.end(), e.path) != absent.end()) continue;
        File f{std::move(e), {}, {}};
        for (std::size_t k = 0; k < p.logs_.size(); ++k) {
            if (p.logs_[k].path != f.entry.path) continue;
            f.log = k;
            f.entry.size = p.logs_[k].length;
        }
        // Names are stored as UTF-8 with invalid bytes replaced.
        if (!kavo_core::text::is_valid_utf8(f.entry.path)) f.converted = kavo_core::text::lossy_utf8(f.entry.path);
        if (f.name().size() > kMaxField) return fail("路径过长, 无法装入备份: " + std::string(f.name()));
        if (f.entry.size > kMaxField) return fail("文件达到 4 GiB, 无法装入备份: " + std::string(f.name()));
        total += 8 + f.name().size() + f.entry.size;
        p.files_.push_back(std::move(f));
    }
    std::vector<Entry>().swap(found);

    // Two names that become one text would restore as one file, the later silently replacing
    // the earlier.
    std::vector<std::string_view> names;
    names.reserve(p.files_.size());
    for (const auto& f : p.files_) names.push_back(f.name());
    std::vector<std::string_view> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    const auto seen = [&](std::string_view n) {
        const auto [lo, hi] = std::equal_range(sorted.begin(), sorted.end(), n);
        return hi - lo;
    };
    for (const auto name : names)
        if (seen(name) > 1)
            return fail("两个文件名转成 UTF-8 后重名, 无法备份: " + std::string(name));
    // Nor may a file's converted name be a folder in another's path: the restore could then
    // write only one of the two.
    for (const auto name : names)
        for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
            if (seen(name.substr(0, slash)) > 0)
                return fail("文件名转成 UTF-8 后与目录重名, 无法备份: " + std::string(name.substr(0, slash)));
    p.planned_size_ = total;
    return p;
}

Result<std::uint64_t> Packer::write(const Sink& sink) const {
    Out out(sink);
    if (auto r = out.put(kMagic); !r) return std::unexpected(r.error());
    // A file's first chunk is read before its record is begun: a file that fits in it (almost
    // every file of a data folder) is stored with exactly the bytes read, whatever its size
    // said, and only a larger one is stored at the size it has once that chunk is read.
    const std::unique_ptr<char[]> first(new char[kChunk]);
    for (const File& file : files_) {
        const std::string name(file.name());
        if (file.log) {
            const Log& log = logs_[*file.log];
            if (auto r = put_log(log.file.get(), log.length, name, out); !r) return std::unexpected(r.error());
            continue;
        }
        const fs::path path = root_ / file.entry.path;
        const auto leave_out = [&] {
            if (left_out_) left_out_(path.native());
        };
        struct stat st {};
        Fd f{open_entry(path, file.entry.link, st)};
        if (f.fd < 0) {
            // Renamed or removed since the plan listed it: the archive is of the folder as listed.
            if (errno == ENOENT && gone_since_listed(path)) continue;
            if (no_file(errno, file.entry.link)) {
                leave_out();
                continue;
            }
            return fail(kavo_core::os_error_text(errno));
        }
        if (S_ISDIR(st.st_mode)) return fail(kavo_core::os_error_text(EISDIR));
        // Put in place of the file since the plan listed it.
        if (!S_ISREG(st.st_mode)) {
            leave_out();
            continue;
        }
        const ssize_t got = kavo_core::bulk::read_up_to(f.fd, first.get(), kChunk);
        if (got < 0) return fail(kavo_core::os_error_text(errno));
        std::uint64_t size = static_cast<std::uint64_t>(got);
        if (size == kChunk) {
            if (::fstat(f.fd, &st) != 0) return fail(kavo_core::os_error_text(errno));
            if (static_cast<std::uint64_t>(st.st_size) < size) return fail("文件在备份过程中变短, 无法备份: " + name);
            size = static_cast<std::uint64_t>(st.st_size);
        }
        if (size > kMaxField) return fail("文件达到 4 GiB, 无法装入备份: " + name);
        auto r = out.put_u32(static_cast<std::uint32_t>(name.size()));
        if (r) r = out.put(name);
        if (r) r = out.put_u32(static_cast<std::uint32_t>(size));
        if (r) r = out.put(std::string_view(first.get(), static_cast<std::size_t>(got)));
        if (!r) return std::unexpected(r.error());
        for (std::uint64_t left = size - static_cast<std::uint64_t>(got); left > 0;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.space(), left));
            const ssize_t n = kavo_core::bulk::read_up_to(f.fd, out.tail(), want);
            if (n < 0) return fail(kavo_core::os_error_text(errno));
            if (n == 0) return fail("文件在备份过程中变短, 无法备份: " + name);
            left -= static_cast<std::uint64_t>(n);
            if (auto r = out.advance(static_cast<std::size_t>(n)); !r) return std::unexpected(r.error());
        }
    }
    if (auto r = out.flush(); !r) return std::unexpected(r.error());
    return out.total();
}

Result<std::string> pack(const fs::path& dir, const LeftOut& left_out) {
    auto plan = Packer::plan(dir, {}, left_out);
    if (!plan) return std::unexpected(plan.error());
    std::string out;
    out.reserve(static_cast<std::size_t>(plan->planned_size()));
    auto written = plan->write([&](std::string_view piece) -> Result<void> {
        out.append(piece);
        return {};
    });
    if (!written) return std::unexpected(written.error());
    return out;
}

Unpacker::Unpacker(std::uint64_t archive_size, fs::path target, fs::path shown)
    : size_(archive_size), target_(std::move(target)), shown_(std::move(shown)) {
    if (shown_.empty()) shown_ = target_;
    want_ = kMagic.size();
}

Unpacker::~Unpacker() { close_file(); }

void Unpacker::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<void> Unpacker::malformed(std::string message) {
    close_file();
    if (!malformed_) malformed_ = kavo_core::Error(std::move(message));
    state_ = State::End;
    return std::unexpected(*malformed_);
}

Result<void> Unpacker::truncated() {
    return malformed("包内记录越过结尾(已截断或损坏), 偏移 " + std::to_string(start_));
}

void Unpacker::write_failed(kavo_core::Error e) {
    close_file();
    if (write_error_) return;
    e.with_context("无法写入 " + (shown_ / fs::path(path_)).string());
    write_error_ = std::move(e);
}

Result<void> Unpacker::begin_record() {
    start_ = off_;
    field_.clear();
    if (off_ == size_) {
        state_ = State::End;
        return {};
    }
    if (size_ - off_ < 4) return truncated();
    state_ = State::PathLen;
    want_ = 4;
    return {};
}

Result<void> Unpacker::path_done() {
    if (!kavo_core::text::is_valid_utf8(field_))
        return malformed("包内路径不是有效的 UTF-8: " + kavo_core::text::lossy_utf8(field_));
    path_ = std::move(field_);
    field_.clear();
    if (size_ - off_ < 4) return truncated();
    state_ = State::ContentLen;
    want_ = 4;
    return {};
}

Result<void> Unpacker::content_len_done() {
    left_ = get_u32(field_, 0);
    field_.clear();
    if (size_ - off_ < left_) return truncated();
    // Checked on the stored bytes, before the path is joined to anything.
    if (!path_allowed(path_)) return malformed("包内路径越界: " + path_);
    state_ = State::Content;
    if (!write_error_) {
        const fs::path joined = target_ / fs::path(path_);
        fs::path parent = joined.parent_path();
        if (!parent.empty() && parent != made_) {
            if (auto r = kavo_core::fs::create_dirs(parent); !r) {
                write_failed(r.error());
            } else {
                made_ = std::move(parent);
            }
        }
        if (!write_error_) {
            fd_ = ::open(joined.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd_ < 0) write_failed(kavo_core::Error(kavo_core::os_error_text(errno)));
        }
    }
    if (left_ == 0) return content_done();
    return {};
}

Result<void> Unpacker::content_done() {
    if (fd_ >= 0) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) write_failed(kavo_core::Error(kavo_core::os_error_text(errno)));
    }
    if (!write_error_) ++count_;
    return begin_record();
}

Result<void> Unpacker::feed(std::string_view bytes) {
    if (malformed_) return std::unexpected(*malformed_);
    if (state_ == State::Magic && size_ < kMagic.size()) return malformed("包格式头不对");
    if (bytes.size() > size_ - off_) return malformed("包比声明的长度长");
    while (!bytes.empty()) {
        if (state_ == State::Content) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
            if (fd_ >= 0)
                if (auto w = kavo_core::fs::write_all(fd_, bytes.substr(0, n)); !w) write_failed(w.error());
            bytes.remove_prefix(n);
            off_ += n;
            left_ -= n;
            if (left_ == 0)
                if (auto r = content_done(); !r) return r;
            continue;
        }
        const std::size_t n = std::min(want_, bytes.size());
        field_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        off_ += n;
        want_ -= n;
        Result<void> r;
        switch (state_) {
            case State::Magic:
                // Compared as it comes, so a wrong key's noise is refused at its first byte.
                if (kMagic.substr(0, field_.size()) != field_) return malformed("包格式头不对");
                if (want_ == 0) r = begin_record();
                break;
            case State::PathLen:
                if (want_ > 0) break;
                want_ = get_u32(field_, 0);
                field_.clear();
                if (size_ - off_ < want_) {
                    r = truncated();
                } else if (want_ > kMaxStoredPath) {
                    r = malformed("包内路径过长, 偏移 " + std::to_string(start_));
                } else {
                    state_ = State::Path;
                    if (want_ == 0) r = path_done();
                }
                break;
            case State::Path:
                if (want_ == 0) r = path_done();
                break;
            case State::ContentLen:
                if (want_ == 0) r = content_len_done();
                break;
            case State::Content:
            case State::End:
                break;
        }
        if (!r) return r;
    }
    return {};
}

Result<std::size_t> Unpacker::finish() {
    if (state_ == State::Magic && size_ < kMagic.size()) (void)malformed("包格式头不对");
    // Fewer bytes than announced: the record under way is cut off.
    if (!malformed_ && state_ != State::End) (void)truncated();
    close_file();
    if (malformed_) return std::unexpected(*malformed_);
    if (write_error_) return std::unexpected(*write_error_);
    return count_;
}

Result<std::size_t> unpack(std::string_view archive, const fs::path& target) {
    Unpacker u(archive.size(), target);
    if (auto r = u.feed(archive); !r) return std::unexpected(r.error());
    return u.finish();
}

}  // namespace kavo_guardian
