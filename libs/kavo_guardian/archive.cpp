#include "kavo_guardian/archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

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

// `ancestors` holds the folders on the way from the walk's start down to `dir`: entering one
// of them again means a link loops back, which would never end.
Result<void> walk(const fs::path& dir, const std::string& rel_prefix, std::vector<DirId>& ancestors,
                  std::vector<Entry>& list) {
    Dir d{::opendir(dir.c_str())};
    if (!d.d) return fail(kavo_core::os_error_text(errno));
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

        struct stat st {};
        // stat follows links; a path whose type cannot be found is read as a file below and
        // fails there with the system's reason.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const DirId id{st.st_dev, st.st_ino};
            if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end())
                return fail("目录链接成环, 无法备份: " + kavo_core::text::lossy_utf8(path.native()));
            ancestors.push_back(id);
            auto r = walk(path, rel, ancestors, list);
            ancestors.pop_back();
            if (!r) return r;
            continue;
        }
        auto content = kavo_core::bulk::read_file(path);
        if (!content) return std::unexpected(content.error());
        list.emplace_back(rel, std::move(*content));
    }
    return {};
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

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

Result<void> collect(const fs::path& root, const fs::path& dir, std::vector<Entry>& list) {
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
    return walk(dir, prefix, ancestors, list);
}

Result<std::string> pack(const fs::path& dir) {
    std::vector<Entry> list;
    if (auto r = collect(dir, dir, list); !r) return std::unexpected(r.error());
    std::stable_sort(list.begin(), list.end(),
                     [](const Entry& x, const Entry& y) { return path_less(x.first, y.first); });

    // Names are stored as UTF-8 with invalid bytes replaced; two names that become one text
    // would restore as one file, the later silently replacing the earlier.
    std::vector<std::string> names;
    names.reserve(list.size());
    std::set<std::string_view> seen;
    std::uint64_t total = kMagic.size();
    for (const auto& [path, content] : list) {
        names.push_back(kavo_core::text::lossy_utf8(path));
        const std::string& name = names.back();
        if (name.size() > kMaxField) return fail("路径过长, 无法装入备份: " + name);
        if (content.size() > kMaxField) return fail("文件达到 4 GiB, 无法装入备份: " + name);
        total += 8 + name.size() + content.size();
    }
    for (const auto& name : names)
        if (!seen.insert(name).second) return fail("两个文件名转成 UTF-8 后重名, 无法备份: " + name);
    // Nor may a file's converted name be a folder in another's path: the restore could then
    // write only one of the two.
    for (const auto& name : names)
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            if (seen.contains(std::string_view(name).substr(0, slash)))
                return fail("文件名转成 UTF-8 后与目录重名, 无法备份: " + name.substr(0, slash));

    std::string out;
    out.reserve(static_cast<std::size_t>(total));
    kavo_core::bulk::advise_huge_pages(out.data(), out.capacity());
    out.append(kMagic);
    for (std::size_t k = 0; k < list.size(); ++k) {
        put_u32(out, static_cast<std::uint32_t>(names[k].size()));
        out.append(names[k]);
        put_u32(out, static_cast<std::uint32_t>(list[k].second.size()));
        out.append(list[k].second);
        // Each content is released once copied, so the tree is held about once, not twice.
        std::string().swap(list[k].second);
    }
    return out;
}

namespace {

// Reads the records of an archive one at a time, each checked before it is handed out, and
// never reads past the end of the buffer.
class RecordReader {
public:
    explicit RecordReader(std::string_view a) : a_(a) {}

    Result<void> check_magic() const {
        if (a_.size() < kMagic.size() || a_.substr(0, kMagic.size()) != kMagic) return fail("包格式头不对");
        return {};
    }

    // The next record, or nothing at the end of the archive.
    Result<std::optional<Record>> next() {
        if (off_ >= a_.size()) return std::optional<Record>();
        const std::size_t start = off_;
        const auto truncated = [&] {
            return fail("包内记录越过结尾(已截断或损坏), 偏移 " + std::to_string(start));
        };
        if (a_.size() - off_ < 4) return truncated();
        const std::size_t plen = get_u32(a_, off_);
        off_ += 4;
        if (a_.size() - off_ < plen) return truncated();
        const std::string_view path = a_.substr(off_, plen);
        off_ += plen;
        if (!kavo_core::text::is_valid_utf8(path))
            return fail("包内路径不是有效的 UTF-8: " + kavo_core::text::lossy_utf8(path));
        if (a_.size() - off_ < 4) return truncated();
        const std::size_t clen = get_u32(a_, off_);
        off_ += 4;
        if (a_.size() - off_ < clen) return truncated();
        const std::string_view content = a_.substr(off_, clen);
        off_ += clen;
        // Checked on the stored bytes, before the path is joined to anything.
        if (!path_allowed(path)) return fail("包内路径越界: " + std::string(path));
        return std::optional<Record>(Record{path, content});
    }

private:
    std::string_view a_;
    std::size_t off_ = kMagic.size();
};

}  // namespace

Result<std::vector<Record>> read_records(std::string_view a) {
    RecordReader reader(a);
    if (auto m = reader.check_magic(); !m) return std::unexpected(m.error());
    std::vector<Record> out;
    for (;;) {
        auto rec = reader.next();
        if (!rec) return std::unexpected(rec.error());
        if (!*rec) return out;
        out.push_back(**rec);
    }
}

Result<std::size_t> unpack(std::string_view archive, const fs::path& target) {
    RecordReader reader(archive);
    if (auto m = reader.check_magic(); !m) return std::unexpected(m.error());
    std::size_t count = 0;
    // Records are written as they are read: a bad record ends the run, and the files of the
    // records before it stay written.
    for (;;) {
        auto next = reader.next();
        if (!next) return std::unexpected(next.error());
        if (!*next) return count;
        const Record& rec = **next;
        const fs::path joined = target / fs::path(std::string(rec.path));
        const fs::path parent = joined.parent_path();
        if (!parent.empty())
            if (auto r = kavo_core::fs::create_dirs(parent); !r) return std::unexpected(r.error());
        const int fd = ::open(joined.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return fail(kavo_core::os_error_text(errno));
        auto w = kavo_core::fs::write_all(fd, rec.content);
        const int closed = ::close(fd);
        if (!w) return std::unexpected(w.error());
        if (closed != 0) return fail(kavo_core::os_error_text(errno));
        ++count;
    }
}

}  // namespace kavo_guardian
