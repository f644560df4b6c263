#include "kavo_core/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "kavo_core/text.hpp"

namespace kavo_core::fs {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and reports what close(2) says: on some file systems a failed write only
    // shows here.
    Result<void> close() {
        const int rc = ::close(fd);
        fd = -1;
        if (rc != 0 && errno != EINTR) return fail(os_error_text(errno));
        return {};
    }
};

std::mutex observer_mu;
std::function<void(const std::filesystem::path&)> observer;

void observe_sync(const std::filesystem::path& p) {
    std::function<void(const std::filesystem::path&)> f;
    {
        std::lock_guard lock(observer_mu);
        f = observer;
    }
    if (f) f(p);
}

Result<void> sync_fd(int fd, const std::filesystem::path& p) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
    }
    observe_sync(p);
    return {};
}

// Flushes the folder that holds `p`, so that a rename into it survives a power cut.
Result<void> sync_folder_of(const std::filesystem::path& p) {
    std::filesystem::path folder = p.parent_path();
    if (folder.empty()) folder = ".";
    return sync_path(folder);
}

// The open of open_regular: the descriptor, or -1 with `err` the system's error number, or 0
// for something that is not a regular file.
int open_checked(const std::filesystem::path& p, int flags, struct stat& st, int& err) {
    // Non-blocking, so that the open itself cannot wait: a pipe opened for writing alone with
    // no reader fails at once (ENXIO) instead of waiting for one, as does a socket or a device
    // without its driver.
    Fd f{::open(p.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666)};
    if (f.fd < 0) {
        err = errno == ENXIO || errno == ENODEV ? 0 : errno;
        return -1;
    }
    if (::fstat(f.fd, &st) != 0) {
        err = errno;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : 0;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) {
        const int fl = ::fcntl(f.fd, F_GETFL);
        if (fl < 0 || ::fcntl(f.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            err = errno;
            return -1;
        }
    }
    return std::exchange(f.fd, -1);
}

std::string not_regular(const std::filesystem::path& p) { return "不是普通文件: " + text::lossy_utf8(p.native()); }

// Creates `tmp` with the whole of `bytes` in it, flushed to the disk. `exclusive`: an existing
// file is never opened (gives false). On failure nothing is left behind unless `keep`.
Result<bool> write_temp(const std::filesystem::path& tmp, std::string_view bytes, bool exclusive, bool keep) {
    struct stat st {};
    int err = 0;
    Fd f{open_checked(tmp, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), st, err)};
    if (f.fd < 0) {
        if (exclusive && err == EEXIST) return false;
        return fail(err == 0 ? not_regular(tmp) : os_error_text(err));
    }
    auto r = write_all(f.fd, bytes);
    if (r) r = sync_fd(f.fd, tmp);
    if (r) r = f.close();
    if (!r) {
        if (!keep) ::unlink(tmp.c_str());
        return std::unexpected(r.error());
    }
    return true;
}

}  // namespace

Result<void> check_path(const std::filesystem::path& p) {
    if (p.native().find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
    return {};
}

bool cut_off_line(std::string_view line, bool ended) { return !ended || line.find('\0') != std::string_view::npos; }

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

namespace {

// The rest of an open file, `st` its status (its size a hint of the length).
Result<std::string> read_all(int fd, const struct stat& st) {
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::string> utf8_only(Result<std::string> bytes) {
    if (bytes && !text::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& p) {
    if (auto r = check_path(p); !r) return std::unexpected(r.error());
    Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    return read_all(f.fd, st);
}

Result<std::string> read_text(const std::filesystem::path& p) { return utf8_only(read_file(p)); }

Result<int> open_regular(const std::filesystem::path& p, int flags, struct stat* status) {
    if (auto r = check_path(p); !r) return std::unexpected(r.error());
    struct stat st {};
    int err = 0;
    const int fd = open_checked(p, flags, st, err);
    if (fd < 0) return fail(err == 0 ? not_regular(p) : os_error_text(err));
    if (status) *status = st;
    return fd;
}

Result<std::string> read_regular(const std::filesystem::path& p) {
    struct stat st {};
    auto fd = open_regular(p, O_RDONLY, &st);
    if (!fd) return std::unexpected(fd.error());
    Fd f{*fd};
    return read_all(f.fd, st);
}

Result<std::string> read_regular_text(const std::filesystem::path& p) { return utf8_only(read_regular(p)); }

Result<void> write_replace(const std::filesystem::path& p, std::string_view bytes, const ReplaceOptions& opts) {
    std::filesystem::path tmp = opts.temp;
    if (tmp.empty()) {
        tmp = p;
        tmp += ".tmp";
    }
    if (auto r = check_path(p); !r) return r;
    if (auto r = check_path(tmp); !r) return r;
    if (auto w = write_temp(tmp, bytes, false, opts.keep_temp_on_failure); !w) return std::unexpected(w.error());
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        const int err = errno;
        if (!opts.keep_temp_on_failure) ::unlink(tmp.c_str());
        return fail(os_error_text(err));
    }
    return sync_folder_of(p);
}

Result<void> finish_replace(int fd, const std::filesystem::path& temp, const std::filesystem::path& p) {
    Fd f{fd};
    if (auto r = check_path(p); !r) return r;
    if (auto r = sync_fd(f.fd, temp); !r) return r;
    if (auto r = f.close(); !r) return r;
    if (::rename(temp.c_str(), p.c_str()) != 0) return fail(os_error_text(errno));
    return sync_folder_of(p);
}

Result<bool> write_new(const std::filesystem::path& p, std::string_view bytes, const std::filesystem::path& temp) {
    if (auto r = check_path(p); !r) return std::unexpected(r.error());
    if (auto r = check_path(temp); !r) return std::unexpected(r.error());
    auto w = write_temp(temp, bytes, true, false);
    if (!w || !*w) return w;
    int err = 0;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE) != 0) {
        err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // File systems without the no-replace flag: a hard link fails on an existing name too.
            err = ::link(temp.c_str(), p.c_str()) == 0 ? 0 : errno;
        }
        ::unlink(temp.c_str());
    }
    if (err == EEXIST) return false;
    if (err != 0) return fail(os_error_text(err));
    if (auto r = sync_folder_of(p); !r) return std::unexpected(r.error());
    return true;
}

namespace {

std::mutex append_calls_mu;
AppendCalls append_calls;
std::atomic<bool> append_calls_set{false};

ssize_t append_write(const std::filesystem::path& p, int fd, std::string_view bytes) {
    if (append_calls_set.load(std::memory_order_acquire)) {
        std::function<long(const std::filesystem::path&, int, std::string_view)> f;
        {
            std::lock_guard lock(append_calls_mu);
            f = append_calls.write;
        }
        if (f) return static_cast<ssize_t>(f(p, fd, bytes));
    }
    return ::write(fd, bytes.data(), bytes.size());
}

int append_truncate(const std::filesystem::path& p, int fd, off_t length) {
    if (append_calls_set.load(std::memory_order_acquire)) {
        std::function<int(const std::filesystem::path&, int, std::int64_t)> f;
        {
            std::lock_guard lock(append_calls_mu);
            f = append_calls.truncate;
        }
        if (f) return f(p, fd, length);
    }
    int rc;
    do {
        rc = ::ftruncate(fd, length);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

void set_append_calls(AppendCalls calls) {
    std::lock_guard lock(append_calls_mu);
    const bool set = calls.write || calls.truncate;
    append_calls = std::move(calls);
    append_calls_set.store(set, std::memory_order_release);
}

Appender& Appender::operator=(Appender&& other) noexcept {
    if (this != &other) {
        if (held_ >= 0) ::close(held_);
        tail_ = other.tail_;
        cut_ = std::move(other.cut_);
        keep_ = other.keep_;
        held_ = std::exchange(other.held_, -1);
        held_path_ = std::move(other.held_path_);
    }
    return *this;
}

Appender::~Appender() {
    if (held_ >= 0) ::close(held_);
}

Result<void> Appender::append(const std::filesystem::path& p, std::string_view bytes) {
    if (auto r = check_path(p); !r) return r;
    // Held across the look at the file's end, the write, its roll-back and the note of it: no
    // other append through this writer comes between, so a roll-back cuts off nothing but
    // what this append wrote, and two appends after a cut line cannot both start with a line feed.
    std::lock_guard lock(mu_);
    struct stat st {};
    int fd = -1;
    if (held_ >= 0 && held_path_ == p) {
        struct stat named {};
        if (::stat(p.c_str(), &named) == 0 && ::fstat(held_, &st) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino)
            fd = held_;
    }
    Fd f;
    if (fd < 0) {
        // The one kept gives its number back before another is asked for.
        if (held_ >= 0) ::close(std::exchange(held_, -1));
        // Opened for reading too: the last byte of a file this writer has not left as it is.
        auto opened = open_regular(p, O_RDWR | O_APPEND | O_CREAT, &st);
        if (!opened) return std::unexpected(opened.error());
        f.fd = *opened;
        fd = f.fd;
        if (keep_) {
            held_ = std::exchange(f.fd, -1);
            held_path_ = p;
        }
    }
    const auto same_file = [&](const auto& known) { return known.dev == st.st_dev && known.ino == st.st_ino; };

    // Left cut by an append whose roll-back failed: back to its length before that append, or
    // nothing goes in.
    if (const auto c = std::find_if(cut_.begin(), cut_.end(), same_file); c != cut_.end()) {
        if (st.st_size > c->size) {
            if (append_truncate(p, fd, static_cast<off_t>(c->size)) != 0) return fail(os_error_text(errno));
            st.st_size = static_cast<off_t>(c->size);
        }
        cut_.erase(c);
    }

    const bool known = tail_ && same_file(*tail_) && tail_->size == st.st_size;
    bool cut = false;
    if (known) {
        cut = !tail_->ends_line;
    } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
        char last = '\n';
        while (::pread(fd, &last, 1, st.st_size - 1) < 0) {
            if (errno != EINTR) return fail(os_error_text(errno));
        }
        cut = last != '\n';
    }
    std::string joined;
    if (cut) {
        joined.reserve(bytes.size() + 1);
        joined += '\n';
        joined += bytes;
        bytes = joined;
    }
    // One write call keeps a line whole even when other writers append at the same time; the
    // rest of a short write follows.
    std::size_t done = 0;
    Result<void> written;
    while (done < bytes.size()) {
        const ssize_t n = append_write(p, fd, bytes.substr(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            written = fail(os_error_text(errno));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!written) {
        // The file's end is looked at afresh next time.
        tail_.reset();
        if (done > 0 && S_ISREG(st.st_mode) && append_truncate(p, fd, st.st_size) != 0)
            cut_.push_back(Cut{st.st_dev, st.st_ino, st.st_size});
        return written;
    }
    if (!bytes.empty())
        tail_ = Tail{st.st_dev, st.st_ino, st.st_size + static_cast<std::int64_t>(bytes.size()), bytes.back() == '\n'};
    return written;
}

Result<void> create_dirs(const std::filesystem::path& p) {
    if (auto r = check_path(p); !r) return r;
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

Result<void> sync_path(const std::filesystem::path& p) {
    if (auto r = check_path(p); !r) return r;
    // Non-blocking: opening only to flush must not wait for a pipe's writer.
    Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return fail(os_error_text(errno));
    while (::fsync(f.fd) != 0) {
        if (errno == EINTR) continue;
        // Some file systems cannot flush a folder at all; there is nothing more to do there.
        if (errno == EINVAL || errno == ENOTSUP) return {};
        return fail(os_error_text(errno));
    }
    observe_sync(p);
    return {};
}

Result<void> sync_file_system(const std::filesystem::path& p) {
    if (auto r = check_path(p); !r) return r;
    Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return fail(os_error_text(errno));
    if (::syncfs(f.fd) != 0) return fail(os_error_text(errno));
    observe_sync(p);
    return {};
}

void set_sync_observer(std::function<void(const std::filesystem::path&)> f) {
    std::lock_guard lock(observer_mu);
    observer = std::move(f);
}

}  // namespace kavo_core::fs
