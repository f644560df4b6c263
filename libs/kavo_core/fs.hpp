#pragma once
// File access shaped the way every layer needs it: whole reads, rewrite-by-rename, and
// appends that are one write(2) each so concurrent lines never interleave.
#include <filesystem>
#include <string>
#include <string_view>

#include "kavo_core/error.hpp"

namespace kavo_core::fs {

// Whole file as bytes. Error text is the system's ("No such file or directory (os error 2)").
Result<std::string> read_file(const std::filesystem::path& p);

// Whole file as UTF-8 text; invalid UTF-8 gives "stream did not contain valid UTF-8".
Result<std::string> read_text(const std::filesystem::path& p);

// Writes `bytes` to "<p>.tmp" beside `p` (mode 0666 before the umask), then renames it
// over `p` in one step.
Result<void> write_replace(const std::filesystem::path& p, std::string_view bytes);

// Appends `bytes` with one write on a file opened O_APPEND|O_CREAT (mode 0666).
Result<void> append(const std::filesystem::path& p, std::string_view bytes);

// Writes all of `bytes` to an open descriptor, resuming after short writes and EINTR.
Result<void> write_all(int fd, std::string_view bytes);

// Creates the folder and its parents (mode 0777 before the umask); an existing folder is fine.
Result<void> create_dirs(const std::filesystem::path& p);

}  // namespace kavo_core::fs
