// The API as the daemon runs it: the owner's gates and pipeline behind the chat route, served
// until the interrupt.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_channel/gates.hpp"
#include "kavo_channel/http.hpp"
#include "kavo_channel/memory_flow.hpp"
#include "kavo_core/budget.hpp"
#include "kavo_core/log.hpp"

namespace kavo_channel::http {

namespace asio = boost::asio;

asio::awaitable<std::string> answer_owner(const AppState& st, std::string text) {
    if (auto reply = memory_flow::care_gate(*st.care_engine, text)) co_return std::move(*reply);
    if (auto reply = co_await memory_flow::exec_gate(st.executor, text)) co_return std::move(*reply);
    auto answer = co_await memory_flow::mem_answer("api", std::move(text), st.brain, st.memory, st.care_engine,
                                                   st.executor, st.skill_store);
    if (!answer) co_return "⚠ " + answer.error().top();
    co_return std::move(*answer);
}

asio::awaitable<Result<std::shared_ptr<Server>>> open_api(std::string bind, AppState state, Limits limits) {
    auto server = co_await Server::open(std::move(bind), std::move(state), answer_owner, limits);
    if (server)
        if (const auto budget = (*server)->budget()) {
            kavo_core::descriptor_budget().set_reserve(kStartReserve);
            kavo_core::descriptor_budget().set_capacity(*budget);
        }
    co_return server;
}

asio::awaitable<Result<void>> serve(std::shared_ptr<Server> server, std::string bind) {
    watch_interrupt();
    kavo_core::log::info("kavo_channel::http", "通道层 HTTP 已监听", {{"bind", bind}});
    auto served = co_await server->run(shutdown_signal());
    server.reset();
    co_return served;
}

// ---------------------------------------------------------------------------------------
// The interrupt signal

namespace {

// Read by the signal handler, which may reach shared data only through lock-free atomics.
std::atomic<int> g_sigint_pipe[2] = {-1, -1};
static_assert(std::atomic<int>::is_always_lock_free);
std::once_flag g_sigint_once;
bool g_sigint_watched = false;

extern "C" void on_sigint(int) {
    const int saved = errno;
    const char b = 1;
    [[maybe_unused]] auto n = ::write(g_sigint_pipe[1], &b, 1);
    errno = saved;
}

// The handler stays installed for the life of the process, so once the daemon listens for
// the interrupt, no later one can end it half-way through the stop.
void watch_sigint() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_sigint_pipe[0] = fds[0];
    g_sigint_pipe[1] = fds[1];
    struct sigaction sa{};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0) return;
    g_sigint_watched = true;
}

}  // namespace

void watch_interrupt() { std::call_once(g_sigint_once, watch_sigint); }

asio::awaitable<void> shutdown_signal() {
    watch_interrupt();
    if (g_sigint_watched) {
        const int fd = ::fcntl(g_sigint_pipe[0], F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
            asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd);
            char b = 0;
            boost::system::error_code ec;
            co_await d.async_read_some(asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    kavo_core::log::info("kavo_channel::http", "收到终止信号, 优雅退出");
}

}  // namespace kavo_channel::http
