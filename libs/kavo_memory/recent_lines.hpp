#pragma once
// The last lines of an append-only UTF-8 text file (today's episode log), read from its end.
//
// The answer is the one a whole read would give: the file's last `n` lines, or nothing when
// the file cannot be read or is not valid UTF-8 anywhere in it. Only the checking of the
// whole file is carried over between calls: bytes already found valid are not checked again
// while the same file has only grown, so a call costs the lines it returns plus what was
// appended since the last call, not the size of the day's log.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo_memory::store {

// Cuts a text into lines at line feeds: a carriage return before a line feed is dropped, a
// final line feed makes no empty last line, empty lines in the middle count.
std::vector<std::string_view> split_lines(std::string_view s);

class RecentLines {
public:
    // The last `n` lines of the file at `p`, oldest first; nothing when it cannot be read or
    // holds bytes that are not UTF-8.
    std::optional<std::vector<std::string>> read(const std::filesystem::path& p, std::size_t n);

    // First size of the window read back from the end of the file (it grows until it holds
    // enough lines); tests make it small to cross its edge.
    void set_window(std::size_t bytes) { window_ = bytes ? bytes : 1; }

private:
    void forget();

    std::size_t window_ = 16 * 1024;
    // The file whose first `checked_` bytes are known to be UTF-8 (`checked_` lies just after
    // a line feed), and the bytes just before that point as they were, so that a file that was
    // rewritten in place rather than appended to is checked whole again.
    std::filesystem::path path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::uint64_t checked_ = 0;
    std::string seam_;
};

}  // namespace kavo_memory::store
