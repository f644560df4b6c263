#pragma once
// Starting a child program from this multi-threaded daemon.
#include <expected>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kavo_exec {

// A descriptor closed when it goes out of scope, unless released first.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Starts `program` directly (no shell, no search path) with `args` after it, through
// posix_spawn rather than a fork: nothing of the daemon (no allocator, no runtime hook) runs
// in the child between fork and exec, so a lock another thread held at that moment can never
// hang it, and a failed exec is reported here with its short-lived child already reaped.
// The child's standard input is `stdin_fd` (-1: inherited), its standard output `stdout_fd`
// and its standard error `stderr_fd` (-1: /dev/null); no other descriptor of the daemon's
// reaches it; every signal is back at its default (the daemon ignores SIGPIPE and SIGXFSZ) with an empty
// mask. `envp` is its environment. Gives the pid, or the system's error number.
std::expected<pid_t, int> spawn_program(const std::string& program, const std::vector<std::string>& args,
                                        char* const* envp, int stdin_fd, int stdout_fd, int stderr_fd);

}  // namespace kavo_exec
