#include "kavo_exec/mcp_test.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kavo_core/async_mutex.hpp"

using namespace kavo_exec::fixtures;

TEST_F(McpServer, TheFirstCallHandshakesWithExactBytesAndIdsKeepCounting) {
    const auto log = dir / "received.log";
    Server s(fake("demo", {"--log", log.string()}));
    auto first = call(s, "echo", Json{{"message", "你好"}});
    ASSERT_TRUE(first) << first.error().top();
    EXPECT_EQ(*first, R"({"message":"你好"})");
    auto second = call(s, "echo", Json{{"b", 1}, {"a", Json::array()}});
    ASSERT_TRUE(second) << second.error().top();
    EXPECT_EQ(*second, R"({"a":[],"b":1})");

    std::ifstream f(log);
    std::vector<std::string> raw;
    for (std::string line; std::getline(f, line);) raw.push_back(line);
    ASSERT_EQ(raw.size(), 5u);
    EXPECT_EQ(raw[0],
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"kavo","version":"0.1"},"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(raw[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    EXPECT_EQ(raw[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    EXPECT_EQ(raw[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"你好"},"name":"echo"}})");
    EXPECT_EQ(raw[4], R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":[],"b":1},"name":"echo"}})");
    EXPECT_EQ(s.next_id(), 4u);

    auto done = cap.find("MCP 服务器握手完成, 工具表已缓存");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*done[0].field("server"), "demo");
    EXPECT_EQ(*done[0].field("n"), "7");
    ASSERT_EQ(s.tool_cache().size(), 7u);
    EXPECT_EQ(s.tool_cache()[0], (ToolEntry{"echo", "Echo the arguments", "message*:string"}));
}

TEST_F(McpServer, JunkLinesAndStaleAnswersAreReadPast) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"banner and log lines", {"--banner"}},
        {"older ids, notifications, text and fraction ids, empty lines", {"--stale"}},
        {"CR LF line ends", {"--crlf", "--banner"}},
        {"everything at once", {"--banner", "--stale", "--crlf"}},
    };
    for (const auto& c : cases) {
        Server s(fake("junk", c.args));
        for (int i = 0; i < 2; ++i) {
            auto r = call(s, "multi");
            ASSERT_TRUE(r) << c.what << ": " << r.error().top();
            EXPECT_EQ(*r, "first\nsecond") << c.what;
        }
        EXPECT_EQ(s.next_id(), 4u) << c.what;
        EXPECT_EQ(s.tool_cache().size(), 7u) << c.what;
    }
}

TEST_F(McpServer, AnswersAreTurnedIntoTextsOrErrors) {
    Server s(fake("t", {"--error-null", "tools/list"}));
    EXPECT_EQ(top_or_ok(run(s.call("echo", Json::object()))), "MCP t 报错: 未知");  // error null, result beside it

    Server ok(fake("ok"));
    const std::pair<const char*, std::string> cases[] = {
        {"multi", "ok: first\nsecond"},                  // text, image, text
        {"fail", "MCP ok 工具 fail 执行失败"},           // the content is not returned
        {"fail_text", "ok: fine"},                       // isError as a text is no error
        {"nocontent", "ok: "},                           // no content array
        {"never-listed", "ok: {}"},                      // an empty whitelist allows any name
    };
    for (const auto& [tool, want] : cases) EXPECT_EQ(top_or_ok(call(ok, tool)), want) << tool;

    Server boom(fake("boom", {"--error", "tools/call"}));
    EXPECT_EQ(top_or_ok(call(boom, "echo")), "MCP boom 报错: boom");
    // The server stays up after a failed call.
    EXPECT_TRUE(boom.handshaken());

    Server nores(fake("nores", {"--no-result", "tools/call"}));
    EXPECT_EQ(top_or_ok(call(nores, "echo")), "ok: ");
    Server nores_rpc(fake("nores2", {"--no-result", "tools/call"}));
    ASSERT_TRUE(ensure(nores_rpc));
    auto raw = run(nores_rpc.rpc("tools/call", Json{{"name", "echo"}}));
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->is_null());

    // A line that is not UTF-8 fails the request that meets it; the answer behind it is then
    // an old id that the next request reads past.
    Server bad(fake("bad", {"--bad-utf8", "tools/call"}));
    EXPECT_EQ(top_or_ok(call(bad, "echo")), "MCP bad 读失败: stream did not contain valid UTF-8");
    auto next = run(bad.rpc("ping", Json::object()));
    ASSERT_TRUE(next) << next.error().top();
    EXPECT_EQ(*next, Json::object());
    EXPECT_EQ(bad.next_id(), 4u);
}

TEST_F(McpServer, ALineIsCappedAt16MiB) {
    constexpr long kCap = 16 * 1024 * 1024;
    const std::string too_long = "读失败: 行超过 16777216 字节";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string first;  // the first call's outcome; the second one always succeeds
    };
    const Case cases[] = {
        {"an answer of exactly 16 MiB", {"--pad", "tools/call", std::to_string(kCap)}, "ok: {}"},
        {"an answer one byte longer", {"--pad", "tools/call", std::to_string(kCap + 1)}, "MCP cap " + too_long},
        // The rest of the long line is dropped unread as it comes; the answer behind it is
        // then an old id that the next request reads past.
        {"20 MB of junk before the answer", {"--long-line", "tools/call", "20000000"}, "MCP cap " + too_long},
    };
    // Limits far beyond need: moving tens of megabytes is slow in sanitizer builds on a busy
    // machine, and no outcome here depends on a limit.
    constexpr std::uint64_t kRoomy = 120000;
    for (const auto& c : cases) {
        Server s(fake("cap", c.args, kRoomy));
        EXPECT_EQ(top_or_ok(call(s, "echo")), c.first) << c.what;
        const int pid = *s.child_pid();
        auto next = run(s.rpc("ping", Json::object()));
        ASSERT_TRUE(next) << c.what << ": " << next.error().top();
        EXPECT_EQ(*next, Json::object()) << c.what;
        EXPECT_EQ(*s.child_pid(), pid) << c.what;
    }

    // Met during the handshake, it fails the handshake as a read failure, not by its time limit.
    Server init(fake("init", {"--long-line", "initialize", "20000000"}, kRoomy));
    auto r = ensure(init);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "MCP init " + too_long);
    EXPECT_FALSE(init.handshaken());
}

TEST_F(McpServer, AnAnswerNestedTooDeeplyFailsItsRequest) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string want;
    };
    const std::string too_deep = "读失败: 应答嵌套超过 128 层";
    const Case cases[] = {
        // answer object, result object, then the arrays: 128 levels in all
        {"as deep as allowed", {"--deep", "tools/call", "126"}, "ok: {}"},
        {"one level deeper", {"--deep", "tools/call", "127"}, "MCP deep " + too_deep},
        {"far deeper", {"--deep", "tools/call", "200000"}, "MCP deep " + too_deep},
        {"deep lines for other ids and without id are read past", {"--deep-junk", "200000"}, "ok: {}"},
        {"during the handshake", {"--deep", "initialize", "500"}, "MCP deep " + too_deep},
    };
    for (const auto& c : cases) {
        Server s(fake("deep", c.args, 120000));
        EXPECT_EQ(top_or_ok(call(s, "echo")), c.want) << c.what;
    }
}

TEST_F(McpServer, AnAnswerOfTooManyValuesFailsItsRequest) {
    // The answer object, its id and jsonrpc, the result and the array are values too.
    constexpr std::size_t most = kavo_core::json::kMaxValues - 5;
    const std::string too_many = "读失败: 应答超过 1048576 个值";
    struct Case {
        const char* what;
        std::string method, key;
        std::size_t objects;
        std::string want;
    };
    const Case cases[] = {
        {"a call's content at the bound", "tools/call", "content", most, "ok: "},
        {"a call's content one past", "tools/call", "content", most + 1, "MCP many " + too_many},
        {"the tool list, during the handshake", "tools/list", "tools", most + 1, "MCP many " + too_many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Server s(fake("many", {"--many", c.method, c.key, std::to_string(c.objects)}, 120000));
        EXPECT_EQ(top_or_ok(call(s, "echo")), c.want);
    }
}

TEST_F(McpServer, AnErrorDuringTheHandshakeIsReturnedUnchanged) {
    Server s(fake("init", {"--error", "initialize"}));
    EXPECT_EQ(ensure(s).error().top(), "MCP init 报错: boom");
    EXPECT_FALSE(s.handshaken());
    EXPECT_TRUE(s.child_pid());

    // Output that ends after the initialize answer: the child is started afresh next time.
    Server closing(fake("closing", {"--close-after-init", "--no-final-lf"}));
    EXPECT_EQ(ensure(closing).error().top(), "MCP closing 进程已退出");
    const int old = *closing.child_pid();
    EXPECT_EQ(ensure(closing).error().top(), "MCP closing 进程已退出");
    EXPECT_NE(*closing.child_pid(), old);
    EXPECT_EQ(closing.next_id(), 4u);
}

TEST_F(McpServer, NothingIsWrittenWithoutAChild) {
    Server s(fake("idle"));
    EXPECT_EQ(run(s.write(Json::object())).error().top(), "MCP 未启动");
    EXPECT_EQ(run(s.notify("x", Json::object())).error().top(), "MCP 未启动");
    EXPECT_EQ(run(s.rpc("x", Json::object())).error().top(), "MCP 未启动");
    EXPECT_EQ(s.next_id(), 1u);  // the id was taken all the same
}

TEST_F(McpServer, TheToolsListAnswerIsTakenAsItComes) {
    const auto tools = dir.write("tools.json", R"({"nextCursor":"page-2","tools":[{"name":"only"}]})");
    Server paged(fake("paged", {"--tools-file", tools.string()}));
    ASSERT_TRUE(ensure(paged));
    EXPECT_EQ(paged.tool_cache(), (std::vector<ToolEntry>{{"only", "", ""}}));

    const auto none = dir.write("none.json", R"({"tools":{"name":"x"}})");
    Server empty(fake("empty", {"--tools-file", none.string()}));
    ASSERT_TRUE(ensure(empty));
    EXPECT_TRUE(empty.tool_cache().empty());
    auto done = cap.find("MCP 服务器握手完成, 工具表已缓存");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(*done[1].field("n"), "0");
}

TEST_F(McpServer, AServerListingMoreToolsThanTheBoundKeepsTheBoundAndWarns) {
    // Each listed tool oversized in every text the table keeps; the list 44 tools too long.
    const std::size_t listed = kavo_exec::kMaxTools + 44;
    Json list = Json::array();
    for (std::size_t i = 0; i < listed; ++i) {
        Json props = Json::object();
        for (int p = 0; p < 80; ++p) props["p" + std::to_string(1000 + p)] = Json{{"type", "string"}};
        list.push_back(Json{{"name", "t" + std::to_string(i) + std::string(300, 'n')},
                            {"description", std::string(500, 'd')},
                            {"inputSchema", Json{{"properties", props}}}});
    }
    const auto tools = dir.write("tools.json", Json{{"tools", list}}.dump());
    Server big(fake("big", {"--tools-file", tools.string()}));
    ASSERT_TRUE(ensure(big));

    const auto& table = big.tool_cache();
    ASSERT_EQ(table.size(), kavo_exec::kMaxTools);
    // The first tools of the list, in its order, each text within its bound.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, kavo_exec::kMaxTools - 1}) {
        SCOPED_TRACE(i);
        const std::string name = "t" + std::to_string(i) + std::string(300, 'n');
        EXPECT_EQ(table[i].name, name.substr(0, kavo_exec::kMaxToolName));
        EXPECT_EQ(table[i].description, std::string(kavo_exec::kMaxToolDescription, 'd'));
        EXPECT_EQ(table[i].params.size(), kavo_exec::kMaxToolParams);
        EXPECT_TRUE(table[i].params.starts_with("p1000:string,p1001:string,")) << table[i].params;
    }

    auto warned = cap.find("MCP 服务器工具过多, 超出部分已舍弃");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, kavo_core::log::Level::warn);
    EXPECT_EQ(*warned[0].field("server"), "big");
    EXPECT_EQ(*warned[0].field("n"), "44");
    EXPECT_EQ(*warned[0].field("kept"), std::to_string(kavo_exec::kMaxTools));
    auto done = cap.find("MCP 服务器握手完成, 工具表已缓存");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*done[0].field("n"), std::to_string(kavo_exec::kMaxTools));

    // A list at the bound is kept whole and warns of nothing.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kavo_exec::kMaxTools), list.end());
    Server full(fake("full", {"--tools-file", dir.write("full.json", Json{{"tools", list}}.dump()).string()}));
    ASSERT_TRUE(ensure(full));
    EXPECT_EQ(full.tool_cache().size(), kavo_exec::kMaxTools);
    EXPECT_EQ(cap.find("MCP 服务器工具过多, 超出部分已舍弃").size(), 1u);
}

TEST_F(McpServer, TheWhitelistFiltersTheMenuAndCallsButNotTheCachedMenu) {
    auto hub = Hub::load(dir.write("mcp.toml", "[[server]]\nname = \"Demo\"\ncommand = \"" + std::string(FAKE_MCP) +
                                                   "\"\ntools = [\"echo\", \"not-offered\"]\nlevel = \"write\"\n"));
    ASSERT_TRUE(hub);
    Server& s = *hub->find("demo");
    // A refused tool still starts and handshakes a stopped server.
    EXPECT_EQ(top_or_ok(call(s, "multi")), "MCP demo 工具 multi 不在白名单");
    EXPECT_TRUE(s.handshaken());
    EXPECT_EQ(s.next_id(), 2u);
    EXPECT_EQ(top_or_ok(call(s, "echo", Json{{"message", "x"}})), R"(ok: {"message":"x"})");

    auto menu = run(s.tool_menu());
    ASSERT_TRUE(menu);
    EXPECT_EQ(*menu, std::vector<ToolEntry>{s.tool_cache()[0]});
    auto cached = hub->menu_cached();
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].server, "demo");
    EXPECT_EQ(cached[0].level, "write");
    EXPECT_EQ(cached[0].tools.size(), 7u);
}

TEST_F(McpServer, TheWarmUpTriesEveryServerAndLogsEach) {
    auto hub = Hub::load(dir.write("mcp.toml", "[[server]]\nname = \"good\"\ncommand = \"" + std::string(FAKE_MCP) +
                                                   "\"\ntools = [\"echo\", \"nope\"]\n"
                                                   "[[server]]\nname = \"missing\"\ncommand = \"/no/such/mcp\"\n"
                                                   "[[server]]\nname = \"hung\"\ncommand = \"" + std::string(FAKE_MCP) +
                                                   "\"\nargs = [\"--hang-init\"]\ntimeout_ms = 100\n"
                                                   "[[server]]\nname = \"other\"\ncommand = \"" + std::string(FAKE_MCP) +
                                                   "\"\n"));
    ASSERT_TRUE(hub);
    run(hub->warm());
    std::map<std::string, std::string> done, failed;
    for (const auto& r : cap.find("MCP 预热完成")) {
        EXPECT_EQ(r.level, kavo_core::log::Level::info);
        done[*r.field("server")] = *r.field("n");
    }
    for (const auto& r : cap.find("MCP 预热失败(调用时会重试)")) {
        EXPECT_EQ(r.level, kavo_core::log::Level::warn);
        failed[*r.field("server")] = *r.field("error");
    }
    EXPECT_EQ(done, (std::map<std::string, std::string>{{"good", "1"}, {"other", "7"}}));
    EXPECT_EQ(failed, (std::map<std::string, std::string>{{"hung", "MCP hung 握手超时(100ms)"},
                                                          {"missing", "MCP missing 可执行文件不存在: /no/such/mcp"}}));
    EXPECT_EQ(hub->find("good")->tool_cache().size(), 7u);
    EXPECT_FALSE(hub->find("missing")->child_pid());

    // An empty pool is warmed without a word.
    cap.clear();
    Hub empty;
    run(empty.warm());
    EXPECT_TRUE(cap.records().empty());
}

// "file:" reads that never end: FIFOs that nobody writes.
class StuckSecrets {
public:
    explicit StuckSecrets(const kavo_testing::TempDir& dir, int n) {
        for (int i = 0; i < n; ++i) {
            paths_.push_back(dir / ("stuck" + std::to_string(i) + ".fifo"));
            if (::mkfifo(paths_.back().c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        }
    }
    // The reads left behind are let go: a writer that comes and goes ends each with no text.
    ~StuckSecrets() {
        for (const auto& p : paths_) {
            const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    const std::filesystem::path& operator[](int i) const { return paths_.at(static_cast<std::size_t>(i)); }

private:
    std::vector<std::filesystem::path> paths_;
};

TEST_F(McpServer, SecretReadsThatNeverEndHoldUpNoOtherServer) {
    const StuckSecrets stuck(dir, 3);
    std::string toml;
    for (int i = 0; i < 3; ++i)
        toml += "[[server]]\nname = \"stuck" + std::to_string(i) + "\"\ncommand = \"" + std::string(FAKE_MCP) +
                "\"\ntimeout_ms = 200\nenv = { K = \"file:" + stuck[i].string() + "\" }\n";
    auto hub = Hub::load(dir.write("mcp.toml", toml));
    ASSERT_TRUE(hub);
    // The warm-up gives up on each after the server's time limit and goes on.
    run(hub->warm());
    std::map<std::string, std::string> failed;
    for (const auto& r : cap.find("MCP 预热失败(调用时会重试)")) failed[*r.field("server")] = *r.field("error");
    ASSERT_EQ(failed.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const std::string name = "stuck" + std::to_string(i);
        EXPECT_EQ(failed[name], "MCP " + name + " 读密钥失败 " + stuck[i].string() + ": 读取超时(200ms)");
    }

    // Three reads still hang; the next server's secret is read all the same.
    dir.write("token.txt", "t0k3n\n");
    ServerSpec spec = fake("fresh");
    spec.env = {{"TOKEN", "file:" + (dir / "token.txt").string()}};
    Server fresh(std::move(spec));
    EXPECT_EQ(top_or_ok(call(fresh, "env", Json{{"name", "TOKEN"}})), "ok: t0k3n");
}

TEST_F(McpServer, ThePoolStepFindsTheServerByItsExactName) {
    EXPECT_EQ(top_or_ok(run(Hub::call(nullptr, "demo", "echo", Json::object()))), "MCP 池已卸载");
    auto hub = Hub::load(dir.write("mcp.toml", "[[server]]\nname = \"Demo\"\ncommand = \"" + std::string(FAKE_MCP) + "\"\n"));
    ASSERT_TRUE(hub);
    EXPECT_EQ(top_or_ok(run(Hub::call(&*hub, "Demo", "echo", Json::object()))), "未注册 MCP 服务: Demo");
    EXPECT_EQ(top_or_ok(run(Hub::call(&*hub, "demo", "echo", Json{{"k", "v"}}))), R"(ok: {"k":"v"})");
}

// The pool lock as the execution layer holds it: the warm-up for its whole run, each call
// for its whole duration, waiters served in the order they asked.
TEST_F(McpServer, ThePoolLockServesWarmUpCallsAndMenusInArrivalOrder) {
    auto loaded = Hub::load(dir.write("mcp.toml", "[[server]]\nname = \"slow\"\ncommand = \"" + std::string(FAKE_MCP) +
                                                      "\"\nargs = [\"--slow-ms\", \"100\"]\n"));
    ASSERT_TRUE(loaded);
    auto hub = std::make_shared<Hub>(std::move(*loaded));
    kavo_core::AsyncMutex pool;
    std::vector<std::string> order;
    auto warm = [&]() -> asio::awaitable<void> {
        auto g = co_await pool.lock();
        order.push_back("warm start");
        co_await hub->warm();
        order.push_back("warm end");
    };
    auto caller = [&](std::string tag) -> asio::awaitable<void> {
        auto g = co_await pool.lock();
        order.push_back(tag + " start");
        Json args = Json::object();
        args["tag"] = tag;
        auto r = co_await Hub::call(hub.get(), "slow", "echo", std::move(args));
        order.push_back(tag + (r ? " end" : " failed"));
    };
    auto menu = [&]() -> asio::awaitable<void> {
        auto g = co_await pool.lock();
        order.push_back("menu " + std::to_string(hub->menu_cached().at(0).tools.size()));
    };
    // One thread: each task runs up to its wait for the lock in the order it was started,
    // so they ask for the lock in this order while the warm-up holds it.
    asio::co_spawn(io, warm(), asio::detached);
    asio::co_spawn(io, caller("a"), asio::detached);
    asio::co_spawn(io, menu(), asio::detached);
    asio::co_spawn(io, caller("b"), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"warm start", "warm end", "a start", "a end", "menu 7", "b start", "b end"}));
}
