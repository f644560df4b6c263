#include "kavo_memory/recent_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "kavo_core/fs.hpp"
#include "kavo_core/text.hpp"

namespace kavo_memory::store {

namespace {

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

// The whole, valid lines of `text` (none that a cut left), which begins at the start of a line, up to its last line
// feed; at most the last `n` of them, oldest first.
std::vector<std::string> last_whole_lines(std::string_view text, std::size_t n) {
    std::vector<std::string> out;
    std::size_t end = text.rfind('\n');
    while (out.size() < n && end != std::string_view::npos) {
        const std::size_t begin = end == 0 ? 0 : text.rfind('\n', end - 1);
        const std::size_t from = begin == std::string_view::npos || end == 0 ? 0 : begin + 1;
        std::string_view line = text.substr(from, end - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (kavo_core::text::is_valid_utf8(line) && !kavo_core::fs::cut_off_line(line, true)) out.emplace_back(line);
        if (from == 0) break;
        end = from - 1;
    }
    std::reverse(out.begin(), out.end());
    return out;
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

std::optional<std::vector<std::string>> recent_lines(const std::filesystem::path& p, std::size_t n,
                                                     std::size_t window) {
    // Only a regular file is read: a pipe or a device in the episode file's place would hold
    // the reader, or never end.
    struct stat st {};
    auto opened = kavo_core::fs::open_regular(p, O_RDONLY, &st);
    if (!opened) return std::nullopt;
    Fd f{*opened};
    std::string tail;
    if (n == 0) return std::vector<std::string>{};

    const auto end = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t size = std::max<std::size_t>(window, 1);
    for (;;) {
        const std::uint64_t start = end > size ? end - size : 0;
        if (!read_at(f.fd, start, end - start, tail)) return std::nullopt;
        // Read from the middle of the file: the first line may be a part of one.
        std::string_view text = tail;
        if (start > 0) {
            const std::size_t lf = text.find('\n');
            text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        }
        auto lines = last_whole_lines(text, n);
        if (lines.size() == n || start == 0 || tail.size() != end - start) return lines;
        size *= 4;
    }
}

}  // namespace kavo_memory::store
