/*
 * Makes a FIFO and lets the test hold its reading end without blocking, drain what writers put in,
 * and release a call stuck at either end.
 */
#include "kavo_testing/pipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kavo_testing {

NamedPipe::NamedPipe(std::filesystem::path path) : path_(std::move(path)) {
    // mkfifo fails, and the constructor throws, when anything already exists at the path.
    if (::mkfifo(path_.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed: " + path_.string());
}

NamedPipe::~NamedPipe() {
    if (reader_ >= 0) ::close(reader_);
}

void NamedPipe::hold_reader() {
    // O_NONBLOCK lets the open return at once even with no writer.
    if (reader_ < 0) reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Reads until the pipe is empty (EAGAIN) or has no writer left (0), keeping every byte taken
// across calls.
std::string NamedPipe::taken() {
    if (reader_ >= 0) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(reader_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            taken_.append(buf, static_cast<std::size_t>(n));
        }
    }
    return taken_;
}

void NamedPipe::unstick() {
    hold_reader();
    (void)taken();
    // With a reader held, a nonblocking writer open succeeds. Opening and closing it releases a
    // reader blocked in open, whose read then sees end of file.
    const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
}

}  // namespace kavo_testing
