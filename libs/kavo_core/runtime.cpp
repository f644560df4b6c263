#include "kavo_core/runtime.hpp"

#include <malloc.h>
#include <sched.h>

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/io_context.hpp>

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

}  // namespace

void run_worker(boost::asio::io_context& io) {
    for (;;) {
        std::string what;
        try {
            run_lingering(io);
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "未知异常";
        }
        // A context left by an exception needs no restart: run() simply goes on.
        try {
            log::error("kavo", "工作线程捕获未处理的异常, 继续运行", {{"error", what}});
        } catch (...) {
            // Not even a log line could be written (memory ran out): keep running anyway.
        }
    }
}

void return_large_blocks() {
    // Setting the threshold also fixes it (and the trim threshold) for good.
    constexpr int kLargeBlock = 128 * 1024;
    (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace kavo_core::runtime
