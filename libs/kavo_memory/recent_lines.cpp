#include "kavo_memory/recent_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kavo_core/text.hpp"

namespace kavo_memory::store {

namespace {

// The bytes kept from just before the checked part of a file.
constexpr std::size_t kSeam = 64;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Bytes [off, off + len) of the file, fewer when it ends first; false on a read error.
bool read_at(int fd, std::uint64_t off, std::uint64_t len, std::string& out) {
    out.resize(len);
    std::size_t got = 0;
    while (got < len) {
        const ssize_t r = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return true;
}

// A non-plain file (a pipe, a device) has no end to read back from: it is read through.
bool read_through(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return true;
        out.append(buf, static_cast<std::size_t>(r));
    }
}

std::vector<std::string> last_lines(std::string_view text, std::size_t n) {
    const auto lines = split_lines(text);
    const std::size_t from = lines.size() > n ? lines.size() - n : 0;
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

// Where the last `n` lines of `buf` begin, when `buf` holds all of them behind a line feed;
// a line feed as the very last byte ends the last line and starts none.
std::optional<std::size_t> start_of_last(std::string_view buf, std::size_t n) {
    if (buf.empty()) return std::nullopt;
    std::size_t limit = buf.size() - 1;
    std::size_t found = 0;
    while (limit > 0) {
        const void* hit = ::memrchr(buf.data(), '\n', limit);
        if (!hit) return std::nullopt;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
        if (++found == n) return at + 1;
        limit = at;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t lf = s.find('\n', start);
        if (lf == std::string_view::npos) {
            out.push_back(s.substr(start));
            break;
        }
        std::string_view line = s.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = lf + 1;
    }
    return out;
}

void RecentLines::forget() {
    path_.clear();
    dev_ = 0;
    ino_ = 0;
    checked_ = 0;
    seam_.clear();
}

std::optional<std::vector<std::string>> RecentLines::read(const std::filesystem::path& p, std::size_t n) {
    Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        forget();
        std::string all;
        if (!read_through(f.fd, all) || !kavo_core::text::is_valid_utf8(all)) return std::nullopt;
        return last_lines(all, n);
    }

    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (p != path_ || st.st_dev != dev_ || st.st_ino != ino_ || size < checked_) {
        forget();
        path_ = p;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }

    // What was added since the last call, behind the bytes that ended the checked part then.
    std::uint64_t from = checked_ - seam_.size();
    std::string fresh;
    if (!read_at(f.fd, from, size - from, fresh)) return std::nullopt;
    if (std::string_view(fresh).substr(0, seam_.size()) != seam_) {
        // Rewritten rather than appended to: everything is checked again.
        checked_ = 0;
        seam_.clear();
        from = 0;
        if (!read_at(f.fd, 0, size, fresh)) return std::nullopt;
    }
    const std::string_view added = std::string_view(fresh).substr(seam_.size());
    if (!kavo_core::text::is_valid_utf8(added)) return std::nullopt;
    // The checked part ends after a line feed, so that a line still being written is checked
    // again once it is whole.
    if (const std::size_t lf = added.rfind('\n'); lf != std::string_view::npos) {
        const std::size_t end = seam_.size() + lf + 1;
        checked_ = from + end;
        const std::size_t begin = end > kSeam ? end - kSeam : 0;
        seam_ = fresh.substr(begin, end - begin);
    }

    const std::uint64_t end = from + fresh.size();
    if (n == 0) return std::vector<std::string>{};
    if (from == 0) return last_lines(fresh, n);
    std::uint64_t window = window_;
    std::string tail;
    for (;;) {
        const std::uint64_t start = end > window ? end - window : 0;
        if (!read_at(f.fd, start, end - start, tail) || tail.size() != end - start) return std::nullopt;
        if (start == 0) return last_lines(tail, n);
        if (const auto at = start_of_last(tail, n)) return last_lines(std::string_view(tail).substr(*at), n);
        window *= 4;
    }
}

}  // namespace kavo_memory::store
