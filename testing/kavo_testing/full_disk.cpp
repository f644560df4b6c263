/*
 * For the object's lifetime, installs the append and truncate calls that kavo_core::fs uses. These
 * pass straight through to write and ftruncate for every file whose last path component differs
 * from the given name. For that file, writes are trimmed to the remaining room and counted, and
 * truncation either fails or is counted, all under mu_, which the setters and readers share.
 */
#include "kavo_testing/full_disk.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "kavo_core/fs.hpp"

namespace kavo_testing {

FullDisk::FullDisk(std::string name, std::size_t room, bool undo_fails)
    : name_(std::move(name)), room_(room), undo_fails_(undo_fails) {
    kavo_core::fs::set_append_calls({
        [this](const std::filesystem::path& p, int fd, std::string_view bytes) -> long {
            if (p.filename() != name_) return ::write(fd, bytes.data(), bytes.size());
            std::lock_guard lock(mu_);
            // Full: a non-empty append fails with ENOSPC, while an empty one still goes to write,
            // which writes nothing.
            if (room_ == 0 && !bytes.empty()) {
                errno = ENOSPC;
                return -1;
            }
            // At most room_ bytes go out: with 10 left, a 25-byte append writes 10 and returns 10,
            // leaving room_ at 0 so the next append fails. Only bytes that write reports are
            // counted; a -1 leaves both counts alone.
            const ssize_t n = ::write(fd, bytes.data(), std::min(room_, bytes.size()));
            if (n > 0) {
                room_ -= static_cast<std::size_t>(n);
                written_ += static_cast<std::size_t>(n);
            }
            return n;
        },
        [this](const std::filesystem::path& p, int fd, std::int64_t length) -> int {
            if (p.filename() == name_) {
                std::lock_guard lock(mu_);
                if (undo_fails_) {
                    errno = EIO;
                    return -1;
                }
                // Counted before ftruncate runs, so a failing ftruncate still counts.
                ++undone_;
            }
            return ::ftruncate(fd, static_cast<off_t>(length));
        },
    });
}

// The empty set restores the system's calls, so the hooks that capture this are no longer
// installed once the object is gone.
FullDisk::~FullDisk() { kavo_core::fs::set_append_calls({}); }

void FullDisk::set_room(std::size_t room) {
    std::lock_guard lock(mu_);
    room_ = room;
}

void FullDisk::set_undo_fails(bool fails) {
    std::lock_guard lock(mu_);
    undo_fails_ = fails;
}

std::size_t FullDisk::written() const {
    std::lock_guard lock(mu_);
    return written_;
}

std::size_t FullDisk::undone() const {
    std::lock_guard lock(mu_);
    return undone_;
}

}  // namespace kavo_testing
