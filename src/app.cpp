#include "src/app.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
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

int run_process(int argc, char** argv) {
    // A write to a closed pipe (a dead MCP server's input, a closed connection), or past the
    // file-size limit a service manager or a shell set (`LimitFSIZE`, `ulimit -f`), must fail
    // with an error, not end the daemon or an admin command: the append that crossed the limit
    // is then taken back and the owner told, where the signal would leave the file cut.
    ignore_write_signals();
    raise_descriptor_limit();

    std::vector<std::string> args(argv, argv + argc);
    // A long-running service must not keep what one large chat needed; an admin command ends
    // soon, and gives all back then.
    if (args.size() < 2 || args[1] != "admin") kavo_core::runtime::return_large_blocks();
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(workers));

    std::optional<kavo_core::Result<void>> result;
    asio::co_spawn(io, main_body(std::move(args)), [&](std::exception_ptr ex, kavo_core::Result<void> r) {
        if (ex) {
            try {
                std::rethrow_exception(ex);
            } catch (const std::exception& e) {
                result = kavo_core::fail(std::string("内部错误: ") + e.what());
            } catch (...) {
                result = kavo_core::fail("内部错误");
            }
        } else {
            result = std::move(r);
        }
        io.stop();
    });

    // A fault in one completion handler ends that task only; every worker goes on.
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back([&io] { kavo_core::runtime::run_worker(io); });
    kavo_core::runtime::run_worker(io);
    for (auto& t : pool) t.join();

    if (result && *result) return 0;
    const kavo_core::Error err = result ? result->error() : kavo_core::Error("运行时意外停止");
    const std::string report = error_report(err);
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
}

}  // namespace kavo
