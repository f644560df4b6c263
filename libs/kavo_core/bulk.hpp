#pragma once
// Whole-buffer work on large data (backups hold a whole data folder in memory): fewer page
// faults by asking for transparent huge pages, and whole-file reads straight into place.
#include <cstddef>
#include <filesystem>
#include <string>

#include "kavo_core/error.hpp"

namespace kavo_core::bulk {

// Hints the kernel to back the 2 MiB-aligned interior of [p, p + n) with huge pages. Only a
// hint: nothing happens for small ranges or when the kernel declines. Call it before the
// pages are first touched.
void advise_huge_pages(void* p, std::size_t n);

// Like fs::read_file (same results and error texts), but reads into a buffer sized from the
// file's length and advised for huge pages, without an intermediate copy.
Result<std::string> read_file(const std::filesystem::path& p);

}  // namespace kavo_core::bulk
