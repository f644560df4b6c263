// What an MCP server writes, handled as the daemon handles it: a real server child (the relay
// program beside this target) answers the handshake and each tool call with the fuzzer's
// input, so the line reader, the JSON reading, the id matching, the error and result
// handling and the tool table all see it. Every exchange must end: the relay always adds a
// proper answer, or exits.
#include <chrono>
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fuzz/support.hpp"
#include "kavo_exec/mcp.hpp"

namespace asio = boost::asio;

namespace {

asio::io_context* io;
kavo_exec::Server* server;

asio::awaitable<void> exchange(bool* done) {
    (void)co_await server->call("tool", kavo_exec::Json::object());
    (void)co_await server->tool_menu();
    *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo_fuzz::quiet();
    std::signal(SIGPIPE, SIG_IGN);  // as the daemon does: a server that exits is an error, not an end
    io = new asio::io_context(1);
    kavo_exec::ServerSpec spec;
    spec.name = "fuzz";
    spec.command = KAVO_MCP_RELAY;
    spec.args = {(kavo_fuzz::scratch() / "answer").string()};
    spec.level = "read";
    spec.timeout_ms = 10000;
    server = new kavo_exec::Server(std::move(spec));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavo_fuzz::put_file(kavo_fuzz::scratch() / "answer", kavo_fuzz::as_text(data, size));
    bool done = false;
    asio::co_spawn(*io, exchange(&done), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    // Only until the exchange is done: the pool may leave waits of its own behind.
    io->restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && io->run_one_until(deadline) > 0) {
    }
    if (!done) kavo_fuzz::fault("an MCP exchange never ended");
    return 0;
}
