/*
 * Drives the execution layer's MCP side on one io_context: installing a pool, the menu before and
 * after the warm-up, and the detached warm-up task. The order in which waiting coroutines are
 * served and a weak pointer check that the task holds the asynchronous lock for its whole run and
 * keeps its own share of the layer. Pools are loaded from TOML written into a temporary directory,
 * each server running the program named by FAKE_MCP, and captured log records show what the
 * warm-up reported.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kavo_core/log.hpp"
#include "kavo_exec/exec.hpp"
#include "kavo_exec/mcp.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace asio = boost::asio;
using kavo_core::json::Json;
using kavo_exec::Exec;
using kavo_exec::Hub;

namespace {

// Each test gets its own io_context, temporary directory, log capture and a layer with an empty
// registry, no rules and no approval callback, so only the MCP slot is exercised.
struct ExecMcp : ::testing::Test {
    asio::io_context io;
    kavo_testing::TempDir dir;
    kavo_core::log::Capture cap;
    std::shared_ptr<Exec> exec = std::make_shared<Exec>(kavo_exec::Registry{}, kavo_exec::PermRules{},
                                                        kavo_exec::Audit{}, kavo_exec::ApprovalCallback{});

    template <class T>
    T run(asio::awaitable<T> aw) {
        return kavo_testing::run_on(io, std::move(aw));
    }
    void run(asio::awaitable<void> aw) { kavo_testing::run_on(io, std::move(aw)); }

    Hub load(const std::string& toml) {
        auto hub = Hub::load(dir.write("mcp.toml", toml));
        EXPECT_TRUE(hub) << hub.error().top();
        return std::move(*hub);
    }
    std::string server(const std::string& name, const std::string& extra = "") {
        // Builds one [[server]] table running FAKE_MCP; `extra` appends further keys such as
        // tools, level, args or timeout_ms, each line ending in a newline.
        return "[[server]]\nname = \"" + name + "\"\ncommand = \"" + std::string(FAKE_MCP) + "\"\n" + extra;
    }
};

}  // namespace

TEST_F(ExecMcp, WithoutAPoolTheMenuIsEmptyAndTheWarmUpSilent) {
    EXPECT_TRUE(run(exec->mcp_menu()).empty());
    run(exec->warm_mcp());
    run(exec->with_mcp(Hub{}));  // an empty pool: installed, still nothing to warm or list
    ASSERT_TRUE(exec->mcp);
    run(exec->warm_mcp());
    EXPECT_TRUE(run(exec->mcp_menu()).empty());
    // Neither the warm-ups nor the menus, with no pool or with an empty one, write any log record.
    EXPECT_TRUE(cap.records().empty());
}

TEST_F(ExecMcp, TheInstalledPoolIsWarmedAndListedWhole) {
    run(exec->with_mcp(load(server("Demo", "tools = [\"echo\"]\nlevel = \"write\"\n"))));
    auto before = run(exec->mcp_menu());
    ASSERT_EQ(before.size(), 1u);
    // The server is listed lower-cased although the table says Demo, and its tool table is empty
    // because nothing has been started or handshaken yet.
    EXPECT_EQ(before[0].server, "demo");
    EXPECT_TRUE(before[0].tools.empty());

    run(exec->warm_mcp());
    auto warmed = cap.find("MCP 预热完成");
    ASSERT_EQ(warmed.size(), 1u);
    EXPECT_EQ(*warmed[0].field("n"), "1");  // after the whitelist
    auto after = run(exec->mcp_menu());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].level, "write");
    EXPECT_EQ(after[0].tools.size(), 7u);  // not filtered

    // A second installation replaces the pool.
    run(exec->with_mcp(load(server("other"))));
    auto replaced = run(exec->mcp_menu());
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].server, "other");
}

TEST_F(ExecMcp, TheWarmUpTaskKeepsItsShareAndHoldsTheLockForItsWholeRun) {
    run(exec->with_mcp(load(server("good") + server("hung", "args = [\"--hang-init\"]\ntimeout_ms = 150\n"))));
    std::vector<std::string> order;
    // The warm-up is spawned before the menu and the call, so once io runs it takes mcp_lock first
    // and the two others are served in the lock's FIFO order after it releases.
    kavo_exec::spawn_mcp_warmup(exec, io);
    std::weak_ptr<Exec> weak = exec;
    // Everything that needs the pool asks after the warm-up took the lock and is served in
    // turn. (Named lambdas: their captures must outlive the coroutines.)
    auto menu = [&order](std::shared_ptr<Exec> e) -> asio::awaitable<void> {
        auto m = co_await e->mcp_menu();
        order.push_back("menu " + std::to_string(m.size()));
        for (const auto& entry : m)
            if (entry.server == "good") order.push_back("good tools " + std::to_string(entry.tools.size()));
    };
    auto call = [&order](std::shared_ptr<Exec> e) -> asio::awaitable<void> {
        auto guard = co_await e->mcp_lock.lock();
        auto r = co_await Hub::call(e->mcp.get(), "good", "echo", Json::object());
        order.push_back(r ? "call ok" : "call failed");
    };
    asio::co_spawn(io, menu(exec), asio::detached);
    asio::co_spawn(io, call(exec), asio::detached);
    exec.reset();  // the task's own share keeps the layer alive
    // The earlier runs left the io_context with no work, so it is restarted before io.run serves
    // the three spawned coroutines.
    io.restart();
    io.run();
    EXPECT_TRUE(weak.expired());
    // Both servers are listed although hung failed its handshake, and good's cached table holds
    // all 7 tools because its handshake finished before the menu was read.
    EXPECT_EQ(order, (std::vector<std::string>{"menu 2", "good tools 7", "call ok"}));
    EXPECT_EQ(cap.find("MCP 预热完成").size(), 1u);
    auto failed = cap.find("MCP 预热失败(调用时会重试)");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("error"), "MCP hung 握手超时(150ms)");
}
