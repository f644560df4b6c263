#include "kavo_core/runtime.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "kavo_core/log.hpp"

namespace kavo_core::runtime {

namespace {

// How long a worker keeps looking for work after a handler before it goes to sleep. Waking a
// sleeping thread costs more here than a typical handler (tens of microseconds on a virtual
// machine), and under load the next piece of work comes sooner than this.
constexpr std::chrono::microseconds kLinger{20};

// Runs handlers until the context is stopped or out of work. After each one the worker polls
// for more until nothing has come for `kLinger`, and only then sleeps in the context; between
// polls it yields its core to any other thread that wants it, so a lingering worker does not
// hold up the rest of the machine. A stopped context polls nothing: a stop is noticed at most
// `kLinger` late.
void run_lingering(boost::asio::io_context& io) {
    using clock = std::chrono::steady_clock;
    while (io.run_one() > 0) {
        auto until = clock::now() + kLinger;
        do {
            if (io.poll() > 0) {
                until = clock::now() + kLinger;
            } else {
                sched_yield();
            }
        } while (clock::now() < until);
    }
}

constexpr const char* kWorkerFault = "工作线程捕获未处理的异常, 继续运行";
constexpr const char* kThreadFault = "线程因未处理的异常结束";

// Logs what escaped a handler or a thread's body. Called inside the catch block; it allocates
// nothing before the log call, and a line that cannot be written (memory ran out) is dropped.
void report_fault(const char* message, const char* what) noexcept {
    try {
        log::error("kavo", message, {{"error", what}});
    } catch (...) {
    }
}

}  // namespace

void reserve_little() {
    (void)::mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return;
    if (::pthread_attr_setstacksize(&attr, kThreadStack) == 0) (void)::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
}

void run_worker(boost::asio::io_context& io) {
    for (;;) {
        // A context left by an exception needs no restart: run() simply goes on.
        try {
            run_lingering(io);
            return;
        } catch (const std::exception& e) {
            report_fault(kWorkerFault, e.what());
        } catch (...) {
            report_fault(kWorkerFault, "未知异常");
        }
    }
}

Result<void> start_resolver_thread(boost::asio::io_context& io) {
    using boost::asio::ip::tcp;
    try {
        // A numeric address resolves at once; its answer is dropped.
        auto resolver = std::make_shared<tcp::resolver>(io);
        resolver->async_resolve("127.0.0.1", "0", tcp::resolver::numeric_host | tcp::resolver::numeric_service,
                                [resolver](const boost::system::error_code&, const tcp::resolver::results_type&) {});
        return {};
    } catch (const boost::system::system_error& e) {
        return fail("无法启动线程: " + os_error_text(e.code().value()));
    } catch (const std::system_error& e) {
        return fail("无法启动线程: " + os_error_text(e.code().value()));
    } catch (const std::exception& e) {
        return fail(std::string("无法启动线程: ") + e.what());
    }
}

Result<std::thread> start_thread(std::function<void()> body) {
    try {
        return std::thread([body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& e) {
                report_fault(kThreadFault, e.what());
            } catch (...) {
                report_fault(kThreadFault, "未知异常");
            }
        });
    } catch (const std::system_error& e) {
        return fail("无法启动线程: " + os_error_text(e.code().value()));
    } catch (const std::exception& e) {
        return fail(std::string("无法启动线程: ") + e.what());
    }
}

struct Threads::Impl {
    explicit Impl(unsigned n) : count(n) {}
    const unsigned count;
    boost::asio::io_context io{static_cast<int>(count)};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
        boost::asio::make_work_guard(io)};
    std::mutex mu;
    std::vector<std::thread> threads;  // under mu
};

Threads::Threads(unsigned count) : impl_(std::make_unique<Impl>(count)) {}

Threads::~Threads() {
    impl_->guard.reset();
    std::lock_guard lk(impl_->mu);
    for (auto& t : impl_->threads) t.join();
}

Result<boost::asio::io_context*> Threads::ready() {
    std::lock_guard lk(impl_->mu);
    while (impl_->threads.size() < impl_->count) {
        auto t = start_thread([io = &impl_->io] { run_worker(*io); });
        if (!t) {
            if (impl_->threads.empty()) return std::unexpected(std::move(t.error()));
            break;  // one is enough to go on with; the rest are asked for at the next piece
        }
        impl_->threads.push_back(std::move(*t));
    }
    return &impl_->io;
}

void return_large_blocks() {
    // Setting the threshold also fixes it (and the trim threshold) for good.
    constexpr int kLargeBlock = 128 * 1024;
    (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace kavo_core::runtime
