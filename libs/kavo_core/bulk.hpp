#pragma once
// Reading large files: in fixed pieces without short reads, or whole, straight into a buffer
// advised for transparent huge pages (fewer page faults).
#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "kavo_core/error.hpp"

namespace kavo_core::bulk {

// Hints the kernel to back the 2 MiB-aligned interior of [p, p + n) with huge pages. Only a
// hint: nothing happens for small ranges or when the kernel declines. Call it before the
// pages are first touched.
void advise_huge_pages(void* p, std::size_t n);

// Reads from `fd` until `n` bytes are in `out` or the file ends, resuming after short reads
// and EINTR; gives the count, or -1 with errno set.
ssize_t read_up_to(int fd, char* out, std::size_t n);

// Like fs::read_file (same results and error texts), but reads into a buffer sized from the
// file's length and advised for huge pages, without an intermediate copy.
Result<std::string> read_file(const std::filesystem::path& p);

}  // namespace kavo_core::bulk
