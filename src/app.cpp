#include "src/app.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "kavo_core/log.hpp"
#include "kavo_core/runtime.hpp"
#include "src/admin.hpp"
#include "src/config.hpp"
#include "src/startup.hpp"

namespace kavo {

namespace asio = boost::asio;

std::string error_report(const kavo_core::Error& e) {
    std::string out = "Error: " + e.top() + "\n";
    const auto causes = e.causes();
    if (!causes.empty()) {
        out += "\nCaused by:\n";
        for (const auto& c : causes) out += "    " + c + "\n";
    }
    return out;
}

asio::awaitable<kavo_core::Result<void>> main_body(std::vector<std::string> args) {
    // 1. The admin road: no logging, no configuration.
    if (args.size() >= 2 && args[1] == "admin") co_return admin(args);

    // 2. Logging on standard output, filtered by KAVO_LOG (default "info").
    kavo_core::log::init_from_env();

    // 3. config.toml from the working directory; its errors go out unchanged.
    auto cfg = load_config("config.toml");
    if (!cfg) co_return std::unexpected(cfg.error());

    co_return co_await run_service(std::move(*cfg));
}

void ignore_write_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void raise_descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);  // a refusal leaves the limit as it was
}

namespace {

// The runtime's workers besides the entry's own thread: however the entry leaves, the
// runtime is stopped and they are joined before it goes.
struct Workers {
    asio::io_context& io;
    std::vector<std::thread> threads;

    ~Workers() {
        io.stop();
        for (auto& t : threads) t.join();
    }
};

int report(const kavo_core::Error& err) {
    const std::string text = error_report(err);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
}

int run_runtime(std::vector<std::string> args) {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(workers));

    // The workers are all started before the main body may run: a start that cannot get them
    // ends before it has done anything. Meanwhile they wait for work rather than run out of it.
    std::optional hold = asio::make_work_guard(io);
    Workers pool{io, {}};
    for (unsigned i = 1; i < workers; ++i) {
        // A fault in one completion handler ends that task only; every worker goes on.
        auto t = kavo_core::runtime::start_thread([&io] { kavo_core::runtime::run_worker(io); });
        if (!t) return report(std::move(t.error()).with_context("运行时无法启动"));
        pool.threads.push_back(std::move(*t));
    }
    if (auto r = kavo_core::runtime::start_resolver_thread(io); !r)
        return report(std::move(r.error()).with_context("运行时无法启动"));

    // Nothing here may allocate: it is also how a main body that ran out of memory ends.
    std::optional<kavo_core::Result<void>> result;
    std::exception_ptr fault;
    asio::co_spawn(io, main_body(std::move(args)), [&](std::exception_ptr ex, kavo_core::Result<void> r) {
        fault = ex;
        if (!ex) result.emplace(std::move(r));
        io.stop();
    });
    hold.reset();
    kavo_core::runtime::run_worker(io);
    for (auto& t : pool.threads) t.join();
    pool.threads.clear();

    if (result && *result) return 0;
    if (result) return report(result->error());
    if (fault) {
        try {
            std::rethrow_exception(fault);
        } catch (const std::exception& e) {
            return report(kavo_core::Error(std::string("内部错误: ") + e.what()));
        } catch (...) {
            return report(kavo_core::Error("内部错误"));
        }
    }
    return report(kavo_core::Error("运行时意外停止"));
}

}  // namespace

int run_process(int argc, char** argv) {
    // A write to a closed pipe (a dead MCP server's input, a closed connection), or past the
    // file-size limit a service manager or a shell set (`LimitFSIZE`, `ulimit -f`), must fail
    // with an error, not end the daemon or an admin command: the append that crossed the limit
    // is then taken back and the owner told, where the signal would leave the file cut.
    ignore_write_signals();
    raise_descriptor_limit();
    // Before any thread: what the allocator and the thread stacks reserve is set for all.
    kavo_core::runtime::reserve_little();

    try {
        std::vector<std::string> args(argv, argv + argc);
        // A long-running service must not keep what one large chat needed; an admin command ends
        // soon, and gives all back then.
        if (args.size() < 2 || args[1] != "admin") kavo_core::runtime::return_large_blocks();
        return run_runtime(std::move(args));
    } catch (const std::exception& e) {
        // The runtime itself could not be built (no memory, no descriptor for its queue): the
        // report is written without allocating.
        std::fputs("Error: 内部错误: ", stderr);
        std::fputs(e.what(), stderr);
        std::fputs("\n", stderr);
        return 1;
    }
}

}  // namespace kavo
