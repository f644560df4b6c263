#pragma once
// The last lines of an append-only UTF-8 text file (today's episode log), read from its end.
//
// Only whole lines count: a last line without its line feed (still being written, or cut off by
// a crash or a full disk), a line holding NUL bytes (written, but never reached the disk) and a
// line that is not valid UTF-8 (a cut character) are left out, so that one broken line never
// hides the day's others. A call reads back from the end of the
// file only as far as the lines it returns, not the whole day's log.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo_memory::store {

// Cuts a text into lines at line feeds: a carriage return before a line feed is dropped, a
// final line feed makes no empty last line, empty lines in the middle count.
std::vector<std::string_view> split_lines(std::string_view s);

// The last `n` whole, valid UTF-8 lines of the file at `p`, oldest first (a carriage return
// before a line feed dropped); nothing when the file cannot be read or is not a regular file
// (a pipe or a device, which is never read). `window` is the first size of the stretch read
// back from the end (it grows until it holds enough lines); tests make it small to cross its
// edge.
std::optional<std::vector<std::string>> recent_lines(const std::filesystem::path& p, std::size_t n,
                                                     std::size_t window = 16 * 1024);

}  // namespace kavo_memory::store
