/*
 * Tests the silent readers from status.hpp against files laid out in a temporary folder. It covers
 * configuration scanning and context-window parsing, bounded file reads, the data-directory and
 * commands-file search, lenient tool loading with its nesting bound, card and skill-group counts,
 * the update check through a curl script, the online probe, and the combined status. Every test
 * builds its Places with places_in, so no system path is touched. Environment variables are set
 * per scope through EnvVar. Table cases carry a name or input that is streamed into each failure
 * message.
 */
#include "tui/status.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "tui/net.hpp"
#include "tui/test_util.hpp"

namespace kavo_tui {
namespace {

namespace fs = std::filesystem;
using kavo_testing::TempDir;
using testing::EnvVar;
using testing::places_in;

// Three files are searched in order, and the first key line inside the section decides. When
// nothing is found, the model is "unknown" and the window is 262144. Example: in "first key line
// decides even when unparsable", etc's "1.5m" yields the default, and opt's 4096 is never used.
TEST(ConfigScan, TheFirstKeyLineInTheManagerSectionAcrossTheThreeFilesDecides) {
    struct Case {
        const char* name;
        const char* etc;  // nullptr: no file
        const char* opt;
        const char* root;
        std::string model;
        std::uint64_t window;
    };
    // "key line before any header is outside": etc's keys sit above the header, so its section is
    // empty and root decides with "2k", which is 2048.
    const Case cases[] = {
        {"no file", nullptr, nullptr, nullptr, "unknown", 262144},
        {"second file when the first lacks the section", "[net]\nbind = \"x\"\nmodel = \"not-here\"\n",
         "[brain.cloud.manager]\nmodel = \"glm-4\"\nctx_window = 131072\n", "[brain.cloud.manager]\nmodel = \"third\"\n",
         "glm-4", 131072},
        {"quoted name loses its quotes", "[brain.cloud.manager]\n  model   =   \"qwen\"  \n", nullptr, nullptr, "qwen",
         262144},
        {"a comment after an unquoted value stays", "[brain.cloud.manager]\nmodel = qwen # main\n", nullptr, nullptr,
         "qwen # main", 262144},
        {"longer header opens the section", "[brain.cloud.manager] # main tier\nmodel = \"sub\"\n", nullptr, nullptr, "sub",
         262144},
        {"a sub-table's header is another section", "[brain.cloud.manager.extra]\nmodel = \"sub\"\nctx_window = 1k\n",
         "[brain.cloud.manager]\n[brain.cloud.manager.extra]\nmodel = \"sub2\"\n", nullptr, "unknown", 262144},
        {"key line before any header is outside", "model = \"top\"\nctx_window = 1\n[brain.cloud.manager]\n", nullptr,
         "[brain.cloud.manager]\nmodel = \"root\"\nctx_window = 2k\n", "root", 2048},
        {"section ends at the next header", "[brain.cloud.manager]\nbase_url = \"u\"\n[brain.cloud.fallback]\nmodel = \"fb\"\n",
         nullptr, nullptr, "unknown", 262144},
        {"a longer key that comes first counts", "[brain.cloud.manager]\nmodels = \"m1\"\nmodel = \"m2\"\n", nullptr, nullptr,
         "m1", 262144},
        {"a key without = is passed over", "[brain.cloud.manager]\nmodel\nmodel = \"eq\"\nctx_window\nctx_window = 0\n",
         nullptr, nullptr, "eq", 0},
        {"first key line decides even when unparsable", "[brain.cloud.manager]\nctx_window = 1.5m\n",
         "[brain.cloud.manager]\nctx_window = 4096\n", nullptr, "unknown", 262144},
        {"a file that is not UTF-8 is passed over", "[brain.cloud.manager]\nmodel = \"\xff\"\n",
         "[brain.cloud.manager]\nmodel = \"ok\"\r\n", nullptr, "ok", 262144},
    };
    // A fresh TempDir per case keeps one case's files from reaching the next.
    for (const auto& c : cases) {
        TempDir d;
        const Places pl = places_in(d);
        if (c.etc) d.write("etc/config.toml", c.etc);
        if (c.opt) d.write("opt/config.toml", c.opt);
        if (c.root) d.write("root/config.toml", c.root);
        // The model and the window come from separate scans of the same files, so each case checks
        // both.
        EXPECT_EQ(manager_model(pl), c.model) << c.name;
        EXPECT_EQ(manager_ctx_bytes(pl), c.window) << c.name;
    }
}

// Every unparsable value falls back to 262144, while "0" stays 0. A value one past UINT64_MAX
// falls back, but a suffixed product that overflows saturates at UINT64_MAX instead.
TEST(ConfigScan, ContextWindowValues) {
    struct Case {
        const char* value;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"131072", 131072},
        {"+131072", 131072},
        {"128k", 131072},
        {"128K", 131072},
        {"1M", 1048576},
        {"1m", 1048576},
        {"64kk", 65536},
        {"128\u212A", 131072},  // the Kelvin sign is "k" in lower case
        {"2\u212Ak", 2048},
        {"1.5m", 262144},
        {"-5", 262144},
        {"", 262144},
        {"  ", 262144},
        {"0", 0},
        {"\"128k\"", 131072},
        {"131072 # tokens", 131072},
        {"\"131072\" # tokens", 262144},  // the closing quote stays before the "#"
        {"k", 262144},
        {"12 k", 262144},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 262144},
        {"99999999999999999m", UINT64_MAX},  // too large to multiply: the largest count
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ctx_window(c.value), c.bytes) << c.value;
}

// The limit is inclusive: an 8-byte file reads with limit 8 and is refused with limit 7.
TEST(Files, ReadWholeUpToTheBoundAndNoFurther) {
    TempDir d;
    // write returns the path of the new file, which the cases reuse.
    const std::string at_bound = d.write("eight", "12345678").string();
    struct Case {
        const char* name;
        std::string path;
        std::size_t limit;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        {"exactly the bound", at_bound, 8, "12345678"},
        {"one byte over the bound", at_bound, 7, std::nullopt},
        {"a device that never ends", "/dev/zero", kMaxTextFile, std::nullopt},
        {"missing", (d / "none").string(), kMaxTextFile, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_text_file(c.path, c.limit), c.content) << c.name;

    // Every reader passes over such a source to its next one or its fallback.
    Places pl = places_in(d);
    // /dev/zero heads the list and exceeds the size bound, so the scan moves on to the second
    // file. That file has no ctx_window, which leaves the default window.
    pl.config_files = {"/dev/zero", d.write("opt/config.toml", "[brain.cloud.manager]\nmodel = \"m\"\n").string()};
    EXPECT_EQ(manager_model(pl), "m");
    EXPECT_EQ(manager_ctx_bytes(pl), 262144u);
    EXPECT_TRUE(load_tools("/dev/zero").empty());
}

// The order is the environment variable, then each listed location, then the fallback; this test
// walks that order from the end back to the start.
TEST(Paths, DataDirectoryAndCommandsFileSearch) {
    TempDir d;
    const Places pl = places_in(d);
    {
        EnvVar data("KAVO_DATA", nullptr), cmds("KAVO_COMMANDS", nullptr);
        // With nothing present, both fallbacks come back, here placed inside the folder by
        // places_in.
        EXPECT_EQ(data_dir(pl), (d / "data").string());
        EXPECT_EQ(commands_path(pl), (d / "commands.toml").string());
        // A plain file named data is accepted, because existence is tested and not the kind of
        // entry.
        d.write("root/data", "a file counts: it exists");
        d.write("root/commands.toml", "");
        EXPECT_EQ(data_dir(pl), (d / "root/data").string());
        EXPECT_EQ(commands_path(pl), (d / "root/commands.toml").string());
        // var/data comes before root/data in data_dirs, so it takes over once it exists.
        fs::create_directories(d / "var/data");
        d.write("etc/commands.toml", "");
        EXPECT_EQ(data_dir(pl), (d / "var/data").string());
        EXPECT_EQ(commands_path(pl), (d / "etc/commands.toml").string());
        // A link whose target is gone does not exist.
        fs::remove_all(d / "var/data");
        // The dangling link fails the existence test, so the search falls through to root/data.
        fs::create_symlink(d / "nowhere", d / "var/data");
        EXPECT_EQ(data_dir(pl), (d / "root/data").string());
    }
    {
        // A set variable is returned verbatim: an empty data directory stays empty and the blanks
        // around the commands path are kept.
        EnvVar data("KAVO_DATA", ""), cmds("KAVO_COMMANDS", " /x/c.toml ");
        EXPECT_EQ(data_dir(pl), "");
        EXPECT_EQ(commands_path(pl), " /x/c.toml ");
    }
    {
        // Invalid UTF-8 counts as unset, so the file search resumes. var/data is still the
        // dangling link, which is why root/data wins.
        EnvVar data("KAVO_DATA", "\xff"), cmds("KAVO_COMMANDS", "\xfe");  // not UTF-8: as if unset
        EXPECT_EQ(data_dir(pl), (d / "root/data").string());
        EXPECT_EQ(commands_path(pl), (d / "etc/commands.toml").string());
    }
}

// Only name, level and description are read. Duplicates are kept in file order, and a non-string
// description becomes "".
TEST(Tools, LoadedLenientlyFromTheCommandsFile) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<Tool> tools;
    };
    const Case cases[] = {
        {"elements in file order", R"([[command]]
name = "Disk"
level = "read"
executable = "df"
argv = []
description = "磁盘"
[[command]]
name = "restart"
level = "custom"
[[command]]
name = "Disk"
level = "read"
description = 5
)",
         {{"Disk", "read", "磁盘"}, {"restart", "custom", ""}, {"Disk", "read", ""}}},
        {"elements without a string name or level are skipped", R"([[command]]
name = 5
level = "read"
[[command]]
name = "x"
[[command]]
name = "ok"
level = "write"
)",
         {{"ok", "write", ""}}},
        {"command as one table is no list", "[command]\nname = \"a\"\nlevel = \"read\"\n", {}},
        {"no command", "other = 1\n", {}},
        {"not TOML", "[[command]\nname = ", {}},
        {"not UTF-8", "[[command]]\nname = \"\xff\"\nlevel = \"read\"\n", {}},
        {"mixed array", "command = [1, {name = \"t\", level = \"read\"}]\n", {{"t", "read", ""}}},
    };
    // Each case writes its own commands.toml into a fresh folder.
    for (const auto& c : cases) {
        TempDir d;
        EXPECT_EQ(load_tools(d.write("commands.toml", c.file).string()), c.tools) << c.name;
    }
    TempDir d;
    EXPECT_TRUE(load_tools((d / "missing.toml").string()).empty());
    // A directory in place of the file yields no tools instead of an error.
    EXPECT_TRUE(load_tools(d.path().string()).empty());  // a folder where the file should be
}

// Worked example: "[a.b]\nc.d = [[1]]" has two header parts, two key parts and two array levels,
// giving 6. Quoted keys count as one part each regardless of their dots, and brackets inside
// strings or comments are ignored.
TEST(Tools, NestingDepthOfTheCommandsFile) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"", 0},
        {"a = 1\n", 1},
        {"a.b.c = 1\n", 3},
        {"[a.b]\nc.d = [[1]]\n", 6},
        {"[[a.b]]\nc = 1\n", 4},
        {"x = { a.b = { c = 1 }, d = [] }\n", 4},
        {"x = [ # [[[\n  [1, 2],\n  [3] ]\n", 3},
        {"\"a.b\" . 'c' = 1\n", 2},
        {"s = \"a.b.c.[[[{{{\\\" [[[\"\nt = 'x.[['\n", 1},
        {"s = '''\n[a.b.c.d]\n'''\nu = \"\"\"\n\\\"\"\" [[[ \"\"\"\n", 1},
        {"# [a.b.c.d.e]\nk = 1 # x.y.z\n", 1},
        {"d = 1979-05-27 07:32:00\ne.f = 2.5\n", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(toml_depth(c.text), c.depth) << c.text;

    // A valid command precedes each deep section, so an empty result can only come from the depth
    // bound.
    const std::string command = "[[command]]\nname = \"disk\"\nlevel = \"read\"\n";
    // parts(n) builds n dotted parts; parts(3) is "a.a.a".
    const auto parts = [](std::size_t n) {
        std::string k = "a";
        for (std::size_t i = 1; i < n; ++i) k += ".a";
        return k;
    };
    TempDir d;
    const std::vector<Tool> disk = {{"disk", "read", ""}};
    // At the limit the file still gives its tools; one level more gives none.
    EXPECT_EQ(load_tools(d.write("c1.toml", command + "[" + parts(127) + "]\nb = 1\n").string()), disk);
    EXPECT_TRUE(load_tools(d.write("c2.toml", command + "[" + parts(128) + "]\nb = 1\n").string()).empty());
    // So deep that the TOML reader would run out of stack on it: no tools, and no crash.
    for (const std::string& deep : {"[" + parts(300000) + "]\n", parts(300000) + " = 1\n",
                                     "x = {" + parts(300000) + " = 1}\n", "x = " + std::string(300000, '[')})
        EXPECT_TRUE(load_tools(d.write("deep.toml", command + deep).string()).empty()) << deep.substr(0, 8);
}

// Cards are counted as the items inside each tier folder under cards; skill groups are counted
// among the entries under skills.
TEST(Counts, CardsAndSkillGroupsInTheDataDirectory) {
    TempDir d;
    const std::string data = d.path().string();
    EXPECT_EQ(count_cards(data), 0u);
    EXPECT_EQ(count_skill_groups(data), 0u);
    d.write("cards/hot/CARD-0001.md", "x");
    d.write("cards/warm/CARD-0002.md", "x");
    d.write("cards/warm/CARD-0003.tmp", "x");  // every item counts
    fs::create_directories(d / "cards/warm/sub");  // a folder inside a tier is one item
    fs::create_directories(d / "cards/cold");
    d.write("cards/stray.md", "a file in cards adds nothing");
    fs::create_directory_symlink(d / "cards/hot", d / "cards/link");
    // hot has 1 item, warm has 3 (both files and sub), cold has 0, and link reaches hot's 1. The
    // stray file at the cards level adds nothing.
    EXPECT_EQ(count_cards(data), 1u + 3u + 0u + 1u);

    d.write("skills/ops/deploy/SKILL.md", "x");
    fs::create_directories(d / "skills/.hidden");
    d.write("skills/readme.md", "not a group");
    fs::create_directories(d / "elsewhere");
    fs::create_directory_symlink(d / "elsewhere", d / "skills/linked");
    fs::create_symlink(d / "gone", d / "skills/dangling");
    // readme.md is written as a plain file that is not a group; the expected total is three.
    EXPECT_EQ(count_skill_groups(data), 3u);
}

// A curl stand-in on PATH: records its arguments and standard input, answers with the
// output and exit status the test leaves in its folder.
class FakeCurl : public ::testing::Test {
protected:
    // The script writes each argument on its own line into args and copies its standard input into
    // stdin. It then writes noise to standard error, sleeps 5 s if a sleep file exists, prints out
    // if present, and exits with rc, or 0 without it.
    void SetUp() override {
        bin_ = dir_.path() / "bin";
        fs::create_directories(bin_);
        const std::string rec = dir_.path().string();
        dir_.write("bin/curl", "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + rec + "/args'\n"
                               "/bin/cat > '" + rec + "/stdin'\n"
                               "echo 'curl: (6) noise on stderr' >&2\n"
                               "[ -f '" + rec + "/sleep' ] && exec /bin/sleep 5\n"
                               "[ -f '" + rec + "/out' ] && /bin/cat '" + rec + "/out'\n"
                               "exit $(/bin/cat '" + rec + "/rc' 2>/dev/null || echo 0)\n");
        // owner_all includes execute permission, which the search path needs to run the script.
        fs::permissions(bin_ / "curl", fs::perms::owner_all);
        places_ = places_in(dir_);
    }
    // Each call rewrites both out and rc, so a case never inherits the previous case's answer.
    void answer(const std::string& out, int rc = 0) {
        dir_.write("out", out);
        dir_.write("rc", std::to_string(rc));
    }
    // A missing args file means the script never ran.
    std::string args() { return fs::exists(dir_ / "args") ? dir_.read("args") : "(not run)"; }

    TempDir dir_;
    fs::path bin_;
    Places places_;
    // UPDATE_URL is unset for the fixture's whole lifetime, so the caller's environment cannot
    // reach any test.
    EnvVar update_{"UPDATE_URL", nullptr};
};

TEST_F(FakeCurl, UpdateCheckTable) {
    // PATH holds only the script's folder, so "curl" resolves to the script.
    EnvVar path("PATH", bin_.c_str());
    struct Case {
        const char* name;
        const char* env;  // UPDATE_URL, nullptr: unset
        const char* token;
        const char* update_url;
        std::string out;
        int rc;
        std::string cloud;
        std::string url;  // what curl was asked for; "" when it must not run
    };
    const Case cases[] = {
        {"nothing configured", nullptr, nullptr, nullptr, "x|1|y", 0, "未配置", ""},
        {"environment first", "http://up.example/rel//", "RELEASE_URL=http://token", nullptr, "app|1.2.3|sha\nold|1.0\n", 0,
         "1.2.3", "http://up.example/rel/latest.txt"},
        {"empty variable counts as unset", "", "RELEASE_URL= http://token/ \n", nullptr, "a| 2.0 |b", 0, "2.0",
         "http://token/latest.txt"},
        {"trailing blank kept, only slashes go", "http://h/ ", nullptr, nullptr, "a|3|", 0, "3", "http://h/ /latest.txt"},
        {"a line starting with http is the address", nullptr, "# token\nhttps://r.example\n", nullptr, "a|4", 0, "4",
         "https://r.example/latest.txt"},
        {"update_url file when the token file has no line", nullptr, "nothing\n", "http://u.example\n", "a|5", 0, "5",
         "http://u.example/latest.txt"},
        {"an empty release line stops the search", nullptr, "RELEASE_URL=\n", "http://u.example\n", "a|6", 0, "未配置", ""},
        {"curl fails", "http://x", nullptr, nullptr, "", 22, "连不上", "http://x/latest.txt"},
        {"no bar on the first line", "http://x", nullptr, nullptr, "1.2.3\na|b\n", 0, "清单异常", "http://x/latest.txt"},
        {"no output line", "http://x", nullptr, nullptr, "", 0, "清单异常", "http://x/latest.txt"},
        {"exactly one bar", "http://x", nullptr, nullptr, "name| 9.9 beta \r\n", 0, "9.9 beta", "http://x/latest.txt"},
        {"empty second field", "http://x", nullptr, nullptr, "name|", 0, "", "http://x/latest.txt"},
    };
    for (const auto& c : cases) {
        // Results from the previous case are removed so that every expectation reflects only this
        // case.
        fs::remove(dir_ / "args");
        fs::remove(dir_ / "etc/release_token");
        fs::remove(dir_ / "etc/update_url");
        EnvVar env("UPDATE_URL", c.env);
        if (c.token) dir_.write("etc/release_token", c.token);
        if (c.update_url) dir_.write("etc/update_url", c.update_url);
        answer(c.out, c.rc);
        EXPECT_EQ(cloud_version(places_), c.cloud) << c.name;
        if (c.url.empty()) {
            EXPECT_EQ(args(), "(not run)") << c.name;
        } else {
            // curl is expected to receive exactly these four arguments and nothing on standard
            // input.
            EXPECT_EQ(args(), "-fsS\n--max-time\n6\n" + c.url + "\n") << c.name;
            EXPECT_EQ(dir_.read("stdin"), "") << c.name;
        }
    }
}

// Both a curl that cannot be found and one that outlives the guard report "连不上".
TEST_F(FakeCurl, MissingOrHangingCurlIsUnreachable) {
    EnvVar env("UPDATE_URL", "http://x");
    {
        // The folder named here is never created, so no curl is found.
        EnvVar path("PATH", (dir_ / "empty").c_str());
        EXPECT_EQ(cloud_version(places_), "连不上");
    }
    EnvVar path("PATH", bin_.c_str());
    dir_.write("sleep", "");
    // The 300 ms guard ends the script's 5 s sleep long before it would finish.
    places_.curl_guard = std::chrono::milliseconds(300);
    EXPECT_EQ(cloud_version(places_), "连不上");
}

TEST(Online, ProbeConnectsToTheApiAddress) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    Fd listener(s);
    // sin_port is zero from value initialization, so bind lets the kernel choose a free port, and
    // getsockname reads that port back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    EXPECT_TRUE(probe_online(addr));
    // A host name is accepted as well as a numeric address.
    EXPECT_TRUE(probe_online("localhost:" + std::to_string(ntohs(a.sin_port))));
    listener = Fd();
    // The failures cover a missing port, a non-numeric port, a port above 65535, an empty address
    // and an empty port.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:notaport", "127.0.0.1:70000", "", "127.0.0.1:"})
        EXPECT_FALSE(probe_online(bad)) << bad;
    // After the listener is replaced with an empty Fd, the same address must no longer be online.
    EXPECT_FALSE(probe_online(addr));  // nothing listens any more
}

// The update check reports "未配置" because UPDATE_URL is unset and no address files exist. One card
// sits in warm, ops is the one skill group, and port 1 on loopback is expected to be offline.
TEST(CollectStatus, FillsEveryFieldFromItsSource) {
    TempDir d;
    Places pl = places_in(d);
    d.write("etc/config.toml", "[brain.cloud.manager]\nmodel = \"glm\"\n");
    d.write("data/cards/warm/CARD-0001.md", "x");
    fs::create_directories(d / "data/skills/ops");
    EnvVar env("UPDATE_URL", nullptr);
    const Status s = collect_status("127.0.0.1:1", (d / "data").string(), pl);
    EXPECT_EQ(s, (Status{"0.1.7", "未配置", "glm", 1, 1, false}));
}

}  // namespace
}  // namespace kavo_tui
