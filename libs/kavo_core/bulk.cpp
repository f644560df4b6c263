/*
 * Reads a whole file into a std::string in two phases, sized from fstat first and then read in 64
 * KiB pieces until end of file. read_up_to is the loop under both phases; it keeps reading after
 * short reads so that a count below the request only ever means end of file. advise_huge_pages
 * rounds the new buffer inward to 2 MiB boundaries before the first read touches it. The
 * descriptor is owned by an Fd, so every early return closes it.
 */
#include "kavo_core/bulk.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavo_core/fs.hpp"

namespace kavo_core::bulk {

namespace {

// 2 << 20 = 2097152 bytes, the 2 MiB unit that the advised range is rounded to.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Closes the descriptor when read_file returns, on its error paths too; -1 means nothing is open.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Bytes already read before a failing read are not reported: the result is then only -1. With n =
// 0 the loop does not run and 0 comes back.
ssize_t read_up_to(int fd, char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A zero read is end of file, so the count can be less than n only here.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

void advise_huge_pages(void* p, std::size_t n) {
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    // Rounds the start up to a 2 MiB boundary: begin 0x1000 gives 0x200000.
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    // Rounds the end down: begin 0x1000 with n 5 MiB ends at 0x501000 and gives 0x400000, so one 2
    // MiB page between 0x200000 and 0x400000 is advised. A range that holds no whole aligned page
    // leaves last <= first and nothing is advised.
    const std::uintptr_t last = (begin + n) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

Result<std::string> read_file(const std::filesystem::path& p) {
    if (auto r = fs::check_path(p); !r) return std::unexpected(r.error());
    // O_CLOEXEC keeps the descriptor from passing to programs started with exec.
    Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
    // Opening a directory read-only succeeds, so this check is what turns it into the EISDIR error
    // text.
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    std::string out;
    int err = 0;
    // A size of 0, which some files report, skips straight to the loop below.
    if (st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        out.reserve(size);
        // Advised after reserve but before the read writes into the buffer.
        advise_huge_pages(out.data(), out.capacity());
        // The size given to the callback is not used: libstdc++ 12 may pass a larger one.
        out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
            // The callback's return value becomes the string's length. A file shorter than fstat
            // reported shrinks it to the bytes actually read. On failure it returns 0 and keeps
            // errno in err, since later calls may overwrite errno.
            const ssize_t got = read_up_to(f.fd, buf, size);
            if (got < 0) {
                err = errno;
                return std::size_t{0};
            }
            return static_cast<std::size_t>(got);
        });
        if (err) return fail(os_error_text(err));
    }
    // The file may have grown since fstat, and some files report no length at all.
    char buf[65536];
    // Each pass appends what was read. The first read that returns 0 ends the loop, so a file that
    // was read whole above costs one extra empty read.
    for (;;) {
        const ssize_t got = read_up_to(f.fd, buf, sizeof buf);
        if (got < 0) return fail(os_error_text(errno));
        if (got == 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace kavo_core::bulk
