#pragma once
// What several fuzz targets share.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kavo_fuzz {

// Logging off: the code under test may log, and a line per input slows the fuzzer down.
void quiet();

// A folder of this process's own for code that needs files, on a memory file system when
// there is one (the file writers flush to the disk). Removed when the process ends.
const std::filesystem::path& scratch();

// Writes `bytes` as the whole file `p` (created or truncated).
void put_file(const std::filesystem::path& p, std::string_view bytes);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Ends the run as a finding: prints `what` and aborts, so the fuzzer keeps the input.
[[noreturn]] void fault(std::string_view what);

}  // namespace kavo_fuzz
