#include "kavo_exec/reaper.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "kavo_core/log.hpp"

namespace kavo_exec {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// `from` plus `d`, saturated at the clock's end rather than wrapped past it.
Clock::time_point later(Clock::time_point from, milliseconds d) {
    if (d <= milliseconds::zero()) return from;
    const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - from);
    if (d >= room) return Clock::time_point::max();
    return from + d;
}

void reap_now(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

struct Released {
    pid_t pid = -1;
    int pidfd = -1;             // readable once the child has ended; -1: the system gave none
    int signals_sent = 0;       // 0: only its input closed; 1: SIGTERM sent; 2: SIGKILL sent
    Clock::time_point next{};   // when the next signal is due
    milliseconds after_term{};  // from SIGTERM to SIGKILL
};

// True once the child has ended and been reaped. The pidfd is closed before the wait, so a
// child that is gone from the process table holds no descriptor of ours either.
bool ended(Released& r) {
    if (r.pidfd >= 0) {
        pollfd p{r.pidfd, POLLIN, 0};
        int n;
        while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return false;
        ::close(r.pidfd);
        r.pidfd = -1;
        reap_now(r.pid);  // a zombie by now: this returns at once
        return true;
    }
    pid_t w;
    while ((w = ::waitpid(r.pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    // Another error means the pid is no child of ours any more: nothing is left to wait for.
    return w == r.pid || w < 0;
}

// One thread at a time waits for every released child: it sleeps in poll() on the children's
// pidfds until one ends or the next signal is due, and ends itself when no child is left.
class Reaper {
public:
    void add(const Released& r) {
        bool start = false;
        {
            std::lock_guard lk(mu_);
            incoming_.push_back(r);
            if (!running_) running_ = start = true;
        }
        if (start) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::exception&) {
                // No thread to spare now: the child stays queued for the next release's thread.
                std::lock_guard lk(mu_);
                running_ = false;
            }
        }
        wake();
    }

private:
    void wake() {
        if (wake_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }

    // Memory that runs short for a moment ends no child's watch: the children in hand stay in
    // `mine_` and are looked at again a little later.
    void run() {
        for (;;) {
            try {
                watch();
                return;
            } catch (const std::exception& e) {
                try {
                    kavo_core::log::error("kavo_exec::reaper", "子进程回收线程出错, 稍后重试", {{"error", e.what()}});
                } catch (...) {
                }
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
    }

    void watch() {
        auto& mine = mine_;
        auto& fds = fds_;
        for (;;) {
            {
                std::lock_guard lk(mu_);
                mine.insert(mine.end(), incoming_.begin(), incoming_.end());
                incoming_.clear();
                if (mine.empty()) {
                    running_ = false;
                    return;
                }
            }
            const auto now = Clock::now();
            std::erase_if(mine, [&](Released& r) {
                if (ended(r)) return true;
                if (r.signals_sent < 2 && now >= r.next) {
                    // Not reaped yet, so the pid still names this child and no other process.
                    ::kill(r.pid, r.signals_sent == 0 ? SIGTERM : SIGKILL);
                    ++r.signals_sent;
                    r.next = r.signals_sent == 1 ? later(now, r.after_term) : Clock::time_point::max();
                }
                return false;
            });
            if (mine.empty()) continue;

            fds.clear();
            fds.push_back({wake_, POLLIN, 0});
            bool blind = wake_ < 0;  // some end or arrival would go unnoticed: look again soon
            auto due = Clock::time_point::max();
            for (const auto& r : mine) {
                due = std::min(due, r.next);
                if (r.pidfd >= 0) fds.push_back({r.pidfd, POLLIN, 0});
                else blind = true;
            }
            int timeout = -1;
            if (due != Clock::time_point::max()) {
                const auto left = std::chrono::ceil<milliseconds>(due - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
            }
            if (blind) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
            ::poll(fds.data(), fds.size(), timeout);
            if (wake_ >= 0) {
                std::uint64_t drained;
                [[maybe_unused]] const ssize_t n = ::read(wake_, &drained, sizeof drained);
            }
        }
    }

    std::mutex mu_;
    std::vector<Released> mine_;      // the running thread's own: watched now
    std::vector<pollfd> fds_;         // the running thread's own
    std::vector<Released> incoming_;  // under mu_
    bool running_ = false;            // under mu_: a thread runs (or is about to)
    const int wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

// Never destroyed: a reaper thread may still run while the process exits.
Reaper& reaper() {
    static auto* r = new Reaper;
    return *r;
}

}  // namespace

void end_released_child(pid_t pid, EndGrace grace) {
    if (pid <= 0) return;
    Released r;
    r.pid = pid;
    r.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    r.next = later(Clock::now(), grace.after_close);
    r.after_term = grace.after_term;
    try {
        reaper().add(r);
    } catch (const std::exception&) {
        // Out of memory: end it at once rather than leave it running with nobody to reap it.
        if (r.pidfd >= 0) ::close(r.pidfd);
        ::kill(pid, SIGKILL);
        reap_now(pid);
    }
}

}  // namespace kavo_exec
