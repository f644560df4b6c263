/*
 * Splits the address at its last colon, resolves host and port with getaddrinfo, and tries each
 * result in turn with a close-on-exec socket until one connects. Fd closes each failed attempt's
 * socket when it leaves scope, and the address list is freed on the success and failure paths
 * alike.
 */
#include "tui/net.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tui/text.hpp"

namespace kavo_tui {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Checked so that moving an Fd into itself does not close the descriptor it would then keep.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Result<int> connect_tcp(const std::string& address) {
    // The last colon is used, so "[::1]:8300" keeps the IPv6 colons in its host part.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail("invalid socket address");
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    const auto p = text::parse_u64(port);
    if (!p || *p > 65535) return fail("invalid port value");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service-name lookup takes place.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(*p).c_str(), &hints, &list);
    if (rc != 0) {
        const std::string why = rc == EAI_SYSTEM ? text::os_error_text(errno) : gai_strerror(rc);
        return fail("failed to lookup address information: " + why);
    }
    std::string last = "could not resolve to any addresses";
    for (addrinfo* a = list; a; a = a->ai_next) {
        Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (s.get() < 0) {
            last = text::os_error_text(errno);
            continue;
        }
        int r = ::connect(s.get(), a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINTR) {
            // The connection goes on after a signal: wait for its outcome instead of
            // starting it again.
            pollfd pf{s.get(), POLLOUT, 0};
            while (::poll(&pf, 1, -1) < 0 && errno == EINTR) {
            }
            int err = 0;
            socklen_t len = sizeof err;
            // SO_ERROR holds the connection's outcome, 0 on success; it goes into errno so the
            // shared check below handles it like connect's own result.
            if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            r = err == 0 ? 0 : -1;
            errno = err;
        }
        if (r == 0) {
            freeaddrinfo(list);
            // release() stops Fd's destructor from closing the connected socket being returned.
            return s.release();
        }
        last = text::os_error_text(errno);
    }
    freeaddrinfo(list);
    return fail(last);
}

}  // namespace kavo_tui
