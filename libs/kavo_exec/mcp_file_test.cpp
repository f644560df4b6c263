/*
 * Exercises parse_mcp_file, which turns TOML text into a list of ServerSpec, and Hub::load, which
 * reads a file, parses it and keys each server by its lower-cased name. Parse failures carry "TOML
 * parse error" and the offending key, and Hub::load returns them unchanged. An unreadable path
 * loads as an empty pool and writes no load log line. A readable file logs one line whose n field
 * counts the servers. Two names that clash after lower-casing fail the load with the later name as
 * it was written.
 */
#include "kavo_exec/mcp_file.hpp"

#include <gtest/gtest.h>

#include "kavo_exec/mcp.hpp"
#include "kavo_core/log.hpp"
#include "kavo_testing/temp_dir.hpp"

using kavo_exec::Hub;
using kavo_exec::parse_mcp_file;
using kavo_exec::ServerSpec;

TEST(McpFile, NoServersIsAnEmptyListWhateverElseTheRootHolds) {
    // Each text either lacks a server key or sets it to an empty array; other keys and tables at
    // the root do not make the parse fail.
    for (const char* text : {"", "# nothing\n", "title = \"x\"\n[other]\na = 1\n", "server = []\n"}) {
        auto r = parse_mcp_file(text);
        // The streamed message is built only when the assertion fails, so error() is read only on
        // a failed result.
        ASSERT_TRUE(r) << text << ": " << r.error().top();
        EXPECT_TRUE(r->empty()) << text;
    }
}

TEST(McpFile, AnEntryWithOnlyNameAndCommandTakesEveryDefault) {
    // The cwd key is not among the checked members, yet the parse still succeeds.
    auto r = parse_mcp_file("[[server]]\nname = \"Notes\"\ncommand = \"/usr/bin/node\"\ncwd = \"/tmp\"\n");
    ASSERT_TRUE(r) << r.error().top();
    ASSERT_EQ(r->size(), 1u);
    const ServerSpec& s = r->front();
    EXPECT_EQ(s.name, "Notes");  // lower-casing is the pool's business
    EXPECT_EQ(s.command, "/usr/bin/node");
    EXPECT_TRUE(s.args.empty());
    EXPECT_TRUE(s.env.empty());
    EXPECT_EQ(s.level, "read");
    EXPECT_EQ(s.level, kavo_exec::default_level());
    EXPECT_TRUE(s.tools.empty());
    // With no timeout_ms given, the limit is 30000 ms.
    EXPECT_EQ(s.timeout_ms, 30000u);
}

TEST(McpFile, EveryKeyIsReadAsWrittenInEveryForm) {
    auto r = parse_mcp_file(R"(
[[server]]
name = "fs"
command = "bin/fs"
args = ["--root", "/srv"]
env = { TOKEN = "file:secret.txt", MODE = "fast" }
level = "whatever"
tools = ["read", "Read"]
timeout_ms = 0

[[server]]
name = "b"
command = "/b"
)");
    ASSERT_TRUE(r) << r.error().top();
    ASSERT_EQ(r->size(), 2u);
    const ServerSpec& s = (*r)[0];
    EXPECT_EQ(s.args, (std::vector<std::string>{"--root", "/srv"}));
    // env is a std::map, so it holds MODE before TOKEN whatever order the file used.
    EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"MODE", "fast"}, {"TOKEN", "file:secret.txt"}}));
    EXPECT_EQ(s.level, "whatever");  // not tested at load
    // Names differing only in case are both kept, in file order.
    EXPECT_EQ(s.tools, (std::vector<std::string>{"read", "Read"}));
    // Zero is accepted as a timeout.
    EXPECT_EQ(s.timeout_ms, 0u);
    EXPECT_EQ((*r)[1].name, "b");

    // Inline tables inside an array, and an entry written as an array in member order
    // whose trailing members take their defaults.
    auto inl = parse_mcp_file("server = [ { name = \"a\", command = \"/a\" }, [\"b\", \"/b\", [\"x\"]] ]\n");
    ASSERT_TRUE(inl) << inl.error().top();
    ASSERT_EQ(inl->size(), 2u);
    EXPECT_EQ((*inl)[0].name, "a");
    EXPECT_EQ((*inl)[1].command, "/b");
    EXPECT_EQ((*inl)[1].args, std::vector<std::string>{"x"});
    EXPECT_EQ((*inl)[1].timeout_ms, 30000u);
}

TEST(McpFile, WrongKindsAndMissingKeysAreParseErrorsThatNameTheKey) {
    struct Case {
        const char* what;
        const char* text;
        const char* needle;
    };
    const Case cases[] = {
        {"negative timeout", "[[server]]\nname = \"a\"\ncommand = \"/a\"\ntimeout_ms = -5\n", "timeout_ms"},
        {"fractional timeout", "[[server]]\nname = \"a\"\ncommand = \"/a\"\ntimeout_ms = 1.5\n", "timeout_ms"},
        {"text timeout", "[[server]]\nname = \"a\"\ncommand = \"/a\"\ntimeout_ms = \"5\"\n", "timeout_ms"},
        {"text as args", "[[server]]\nname = \"a\"\ncommand = \"/a\"\nargs = \"--x\"\n", "args"},
        {"number in args", "[[server]]\nname = \"a\"\ncommand = \"/a\"\nargs = [1]\n", "args"},
        {"number as env value", "[[server]]\nname = \"a\"\ncommand = \"/a\"\nenv = { A = 1 }\n", "env"},
        {"env not a table", "[[server]]\nname = \"a\"\ncommand = \"/a\"\nenv = [\"A=1\"]\n", "env"},
        {"missing name", "[[server]]\ncommand = \"/a\"\n", "missing field `name`"},
        {"missing command", "[[server]]\nname = \"a\"\n", "missing field `command`"},
        {"both missing", "[[server]]\nlevel = \"read\"\n", "missing field `name`"},
        {"array form without command", "server = [[\"a\"]]\n", "ServerSpec"},
        {"element not a table", "server = [1]\n", "struct ServerSpec"},
        {"server as one table", "[server]\nname = \"a\"\ncommand = \"/a\"\n", "sequence"},
        {"key twice", "[[server]]\nname = \"a\"\nname = \"b\"\ncommand = \"/a\"\n", "line 3"},
    };
    for (const auto& c : cases) {
        auto r = parse_mcp_file(c.text);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().top().find(c.needle), std::string::npos) << c.what << ": " << r.error().top();
        EXPECT_NE(r.error().top().find("TOML parse error"), std::string::npos) << c.what << ": " << r.error().top();
    }
}

TEST(McpFile, TheFirstBadEnvValueInFileOrderIsReported) {
    // Sorted, A would come first, but the error names Z's integer 1, so values are checked in file
    // order.
    auto r = parse_mcp_file("[[server]]\nname = \"a\"\ncommand = \"/a\"\nenv = { Z = 1, A = true }\n");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().top().find("integer `1`"), std::string::npos) << r.error().top();
}

// Each test gets its own temp dir and log capture.
class HubLoad : public ::testing::Test {
protected:
    kavo_testing::TempDir dir;
    kavo_core::log::Capture cap;
};

TEST_F(HubLoad, AnUnreadableFileGivesAnEmptyPoolWithoutALogLine) {
    // The byte 0xff is not valid UTF-8, so this file cannot be parsed.
    dir.write("bad.toml", "[[server]]\nname = \"\xff\"\ncommand = \"/a\"\n");
    std::filesystem::create_directories(dir / "folder.toml");
    // Cut at the NUL, this path would name a readable file with one server.
    const std::filesystem::path nul = dir.write("good.toml", "[[server]]\nname = \"g\"\ncommand = \"/a\"\n").string() +
                                      std::string("\0.d", 3);
    // The four paths are a missing file, a directory, invalid UTF-8 text, and a path with an
    // embedded NUL. Each loads as Ok with an empty pool.
    for (auto p : {dir / "missing.toml", dir / "folder.toml", dir / "bad.toml", nul}) {
        auto hub = Hub::load(p);
        ASSERT_TRUE(hub) << p;
        EXPECT_TRUE(hub->servers.empty());
    }
    EXPECT_FALSE(cap.contains("MCP 池装载(懒启动)"));
}

TEST_F(HubLoad, AFileWithoutServersLogsZero) {
    auto hub = Hub::load(dir.write("mcp.toml", "# none yet\n"));
    ASSERT_TRUE(hub);
    EXPECT_TRUE(hub->servers.empty());
    auto lines = cap.find("MCP 池装载(懒启动)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("n"), "0");
}

TEST_F(HubLoad, NamesAreLowerCasedInAToZOnlyAndStartNothing) {
    // Neither command exists and the env file is missing, yet loading succeeds because nothing is
    // started or read.
    auto hub = Hub::load(dir.write("mcp.toml", R"(
[[server]]
name = "Notes"
command = "sh-missing"
level = "write"

[[server]]
name = "ÄRGER-X"
command = "/no/such/program"
env = { K = "file:/no/such/file" }
)"));
    ASSERT_TRUE(hub) << hub.error().top();
    ASSERT_EQ(hub->servers.size(), 2u);
    ASSERT_NE(hub->find("notes"), nullptr);
    EXPECT_EQ(hub->find("notes")->spec().name, "notes");
    EXPECT_EQ(hub->find("Notes"), nullptr);  // lookups are exact
    // Only A to Z are lowered, so "ÄRGER-X" becomes "Ärger-x".
    ASSERT_NE(hub->find("Ärger-x"), nullptr);
    for (const auto& [key, s] : hub->servers) {
        // Loading leaves every server with no child and next_id at 0.
        EXPECT_FALSE(s.child_pid());
        EXPECT_EQ(s.next_id(), 0u);
    }
    EXPECT_EQ(*cap.find("MCP 池装载(懒启动)").at(0).field("n"), "2");

    // Before any start every server is listed, each with no tools.
    auto menu = hub->menu_cached();
    ASSERT_EQ(menu.size(), 2u);
    for (const auto& m : menu) {
        EXPECT_TRUE(m.tools.empty());
        // The level comes from each spec: "write" for notes and the default "read" for the other.
        EXPECT_EQ(m.level, m.server == "notes" ? "write" : "read");
    }
}

TEST_F(HubLoad, TwoNamesEqualAfterLowerCasingFailWithTheLaterName) {
    const char* a = "[[server]]\nname = \"Notes\"\ncommand = \"/a\"\n";
    const char* b = "[[server]]\nname = \"notes\"\ncommand = \"/b\"\n";
    auto ab = Hub::load(dir.write("ab.toml", std::string(a) + b));
    ASSERT_FALSE(ab);
    // With Notes first, the clash is reported as "notes", the later name; the reversed order below
    // reports "Notes".
    EXPECT_EQ(ab.error().top(), "MCP 服务名重复: notes");
    auto ba = Hub::load(dir.write("ba.toml", std::string(b) + a));
    ASSERT_FALSE(ba);
    EXPECT_EQ(ba.error().top(), "MCP 服务名重复: Notes");
    EXPECT_FALSE(cap.contains("MCP 池装载(懒启动)"));
}

TEST_F(HubLoad, AParseErrorIsReturnedUnchanged) {
    const std::string text = "[[server]]\nname = \"a\"\ncommand = \"/a\"\ntimeout_ms = -1\n";
    auto hub = Hub::load(dir.write("mcp.toml", text));
    ASSERT_FALSE(hub);
    // The whole error value is compared, not just its top.
    EXPECT_EQ(hub.error(), parse_mcp_file(text).error());
}
