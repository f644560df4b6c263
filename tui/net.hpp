#pragma once
// Blocking TCP connections to an address written as host and port joined by a colon.
#include <string>

#include "tui/result.hpp"

namespace kavo_tui {

// Resolves `address` ("127.0.0.1:8300", "localhost:8300", "[::1]:8300"; a host name is
// looked up) and tries each resolved address in turn; the first that accepts gives a
// connected descriptor (close-on-exec). Otherwise the last error's text.
Result<int> connect_tcp(const std::string& address);

// Closes a descriptor when it leaves scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

}  // namespace kavo_tui
