// Real MCP servers from the npm registry, installed by scripts/prepare-tests.sh into
// testing/npm and started through node by its absolute path.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"
#include "kavo_exec/mcp.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace asio = boost::asio;
using kavo_core::Result;
using kavo_core::json::Json;
using kavo_exec::Hub;
using kavo_exec::Server;
using kavo_exec::ServerSpec;
using kavo_exec::ToolEntry;

namespace {

// Ignoring SIGPIPE at static initialisation makes a write to a dead child's pipe return an error
// instead of ending the test process.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// KAVO_NPM_MODULES is fixed when the build is configured.
const std::filesystem::path kModules = KAVO_NPM_MODULES;

// This is the entry script of a package under the @modelcontextprotocol scope in that tree.
std::filesystem::path entry(const char* package) { return kModules / "@modelcontextprotocol" / package / "dist" / "index.js"; }

// The pointer returned is into tools, so it is valid only while that vector stays unchanged; it is
// nullptr when nothing matches.
const ToolEntry* find_tool(const std::vector<ToolEntry>& tools, const std::function<bool(const ToolEntry&)>& pred) {
    auto it = std::find_if(tools.begin(), tools.end(), pred);
    return it == tools.end() ? nullptr : &*it;
}

}  // namespace

class McpPeer : public ::testing::Test {
protected:
    asio::io_context io;
    kavo_testing::TempDir dir;
    kavo_core::log::Capture cap;

    void SetUp() override {
        // The tests start node by an absolute path, so a relative or empty KAVO_NODE fails every
        // test here.
        ASSERT_TRUE(std::filesystem::path(KAVO_NODE).is_absolute()) << "node was not found when the build was configured";
        for (const char* p : {"server-everything", "server-filesystem"})
            ASSERT_TRUE(std::filesystem::exists(entry(p))) << entry(p) << " is missing: run scripts/prepare-tests.sh";
    }

    template <class T>
    T run(asio::awaitable<T> aw) {
        return kavo_testing::run_on(io, std::move(aw));
    }
    // The spec runs node with the given script arguments and a 30000 ms limit.
    ServerSpec node(std::string name, std::vector<std::string> args) {
        ServerSpec s;
        s.name = std::move(name);
        s.command = KAVO_NODE;
        s.args = std::move(args);
        s.timeout_ms = 30000;
        return s;
    }
};

TEST_F(McpPeer, TheEverythingServerHandshakesListsAndEchoes) {
    Server s(node("everything", {entry("server-everything").string(), "stdio"}));
    auto ok = run(s.ensure());
    ASSERT_TRUE(ok) << ok.error().top();
    ASSERT_FALSE(s.tool_cache().empty());
    // The tool that takes one required text and echoes it.
    const ToolEntry* echo = find_tool(s.tool_cache(), [](const ToolEntry& t) {
        // In params, "*:string" marks a required string parameter.
        return t.name.find("echo") != std::string::npos && t.params.find("*:string") != std::string::npos;
    });
    ASSERT_NE(echo, nullptr);
    // The parameter key is the text before '*', so "message*:string" gives "message".
    const std::string key = echo->params.substr(0, echo->params.find('*'));
    // char_count counts characters, not bytes, so multibyte descriptions are bounded the same way.
    for (const auto& t : s.tool_cache()) EXPECT_LE(kavo_core::text::char_count(t.description), 80u) << t.name;

    Json args = Json::object();
    args[key] = "你好, kavo";
    auto r = run(s.call(echo->name, args));
    ASSERT_TRUE(r) << r.error().top();
    EXPECT_NE(r->find("你好, kavo"), std::string::npos) << *r;
    // The server talks before it answers (notifications); ids still line up call after call.
    auto again = run(s.call(echo->name, args));
    ASSERT_TRUE(again) << again.error().top();
    // initialize takes id 1, tools/list id 2, and the two calls ids 3 and 4.
    EXPECT_EQ(s.next_id(), 4u);
    EXPECT_EQ(*cap.find("MCP 服务器握手完成, 工具表已缓存").at(0).field("n"), std::to_string(s.tool_cache().size()));
}

TEST_F(McpPeer, TheFilesystemServerReadsAFileWithinItsRoot) {
    dir.write("root/note.txt", "第一行\nsecond line\n");
    // The resolved root is used both as the server's argument and in the requested paths, so the
    // two forms agree.
    const auto root = std::filesystem::canonical(dir / "root");
    auto hub = Hub::load(dir.write("mcp.toml", "[[server]]\nname = \"Files\"\ncommand = \"" + std::string(KAVO_NODE) +
                                                   "\"\nargs = [\"" + entry("server-filesystem").string() + "\", \"" +
                                                   root.string() + "\"]\n"));
    ASSERT_TRUE(hub) << hub.error().top();
    // The coroutine takes the hub by reference; its result is discarded and only the log shows the
    // outcome.
    run([](Hub& h) -> asio::awaitable<bool> {
        co_await h.warm();
        co_return true;
    }(*hub));
    auto done = cap.find("MCP 预热完成");
    // If the warm-up failed, its logged error is shown instead.
    ASSERT_EQ(done.size(), 1u) << (cap.contains("MCP 预热失败(调用时会重试)")
                                       ? *cap.find("MCP 预热失败(调用时会重试)")[0].field("error")
                                       : std::string());
    // The name "Files" was lowered to "files" at load.
    EXPECT_EQ(*done[0].field("server"), "files");

    auto menu = hub->menu_cached();
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0].server, "files");
    EXPECT_EQ(menu[0].level, "read");
    // A tool that reads one file by its path.
    const ToolEntry* read = find_tool(menu[0].tools, [](const ToolEntry& t) {
        return t.name.find("read") != std::string::npos && t.name.find("multiple") == std::string::npos &&
               t.name.find("media") == std::string::npos && t.params.find("path*:string") != std::string::npos;
    });
    ASSERT_NE(read, nullptr);
    auto text = run(Hub::call(&*hub, "files", read->name, Json{{"path", (root / "note.txt").string()}}));
    ASSERT_TRUE(text) << text.error().top();
    EXPECT_NE(text->find("第一行\nsecond line"), std::string::npos) << *text;

    // A path outside the root is the server's error, reported as a failed tool or an error answer.
    auto outside = run(Hub::call(&*hub, "files", read->name, Json{{"path", "/etc/hostname"}}));
    ASSERT_FALSE(outside);
    // Either failure form is accepted.
    EXPECT_TRUE(outside.error().top() == "MCP files 工具 " + read->name + " 执行失败" ||
                outside.error().top().starts_with("MCP files 报错: "))
        << outside.error().top();
}
