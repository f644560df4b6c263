#pragma once
// The fixture of the MCP server tests: servers of the scripted fake MCP program run on the
// fixture's own runtime, with the log captured.
#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_exec/mcp.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace kavo_exec::fixtures {

namespace asio = boost::asio;
using kavo_core::Result;
using kavo_core::json::Json;
using kavo_exec::Hub;
using kavo_exec::Server;
using kavo_exec::ServerSpec;
using kavo_exec::ToolEntry;

// The daemon ignores SIGPIPE at its entry; a test binary has to do the same, or a write to
// an ended child would end the test run.
inline const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

inline std::string top_or_ok(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().top(); }

class McpServer : public ::testing::Test {
protected:
    asio::io_context io;
    kavo_testing::TempDir dir;
    kavo_core::log::Capture cap;

    // Runs a coroutine to its end on the fixture's context (which the servers' pipes use).
    template <class T>
    T run(asio::awaitable<T> aw) {
        return kavo_testing::run_on(io, std::move(aw));
    }
    void run(asio::awaitable<void> aw) { kavo_testing::run_on(io, std::move(aw)); }

    ServerSpec fake(std::string name, std::vector<std::string> args = {}, std::uint64_t timeout_ms = 5000) {
        ServerSpec s;
        s.name = std::move(name);
        s.command = FAKE_MCP;
        s.args = std::move(args);
        s.timeout_ms = timeout_ms;
        return s;
    }

    Result<void> ensure(Server& s) { return run(s.ensure()); }
    Result<std::string> call(Server& s, std::string tool, Json args = Json::object()) {
        return run(s.call(tool, std::move(args)));
    }
};

}  // namespace kavo_exec::fixtures
