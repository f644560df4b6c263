#include "kavo_core/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavo_core/text.hpp"

namespace kavo_core::fs {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& p) {
    Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::string> read_text(const std::filesystem::path& p) {
    auto bytes = read_file(p);
    if (!bytes) return bytes;
    if (!text::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

Result<void> write_replace(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::path tmp = p;
    tmp += ".tmp";
    {
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
        if (f.fd < 0) return fail(os_error_text(errno));
        if (auto r = write_all(f.fd, bytes); !r) return r;
    }
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error_text(err));
    }
    return {};
}

Result<void> append(const std::filesystem::path& p, std::string_view bytes) {
    Fd f{::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
    if (f.fd < 0) return fail(os_error_text(errno));
    // One write call keeps a line whole even when other writers append at the same time.
    const ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
    if (n < 0) return fail(os_error_text(errno));
    if (static_cast<std::size_t>(n) != bytes.size()) return write_all(f.fd, bytes.substr(static_cast<std::size_t>(n)));
    return {};
}

Result<void> create_dirs(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

}  // namespace kavo_core::fs
