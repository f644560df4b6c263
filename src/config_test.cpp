/*
 * Tests parse_config and load_config against texts built from one fragment per table; each case
 * changes one key or form and checks the first error's message. It also tests the feishu secret
 * reader against files written in a temporary folder. Every parse failure must start with "TOML
 * parse error", and a value of the wrong kind must end by naming its dotted key. The last test
 * loads the committed sample configuration from the source tree.
 */
#include "src/config.hpp"

#include <gtest/gtest.h>

#include "kavo_testing/temp_dir.hpp"

namespace {

const std::string kNet = "[net]\nbind = \"127.0.0.1:8088\"\nauth_key_env = \"KAVO_HTTP_KEY\"\n";
const std::string kSoul = "[soul]\npath = \"SOUL.md\"\n";
const std::string kFeishu =
    "[feishu]\napp_id = \"cli_1\"\napp_secret_file = \"feishu.secret\"\nmode = \"ws\"\nreceive = true\n"
    "allow_user_open_ids = [\"ou_a\", \"ou_b\"]\n";
const std::string kBrain =
    "[brain.cloud.manager]\nbase_url = \"https://m.example/v1\"\nmodel = \"m-1\"\napi_key_env = \"M_KEY\"\nctx_window = 128000\n"
    "[brain.cloud.fallback]\nbase_url = \"https://f.example/v1\"\nmodel = \"f-1\"\napi_key_env = \"F_KEY\"\n";
const std::string kExec = "[exec]\ncommands_file = \"commands.toml\"\nperm_file = \"perm.toml\"\n";

std::string full() { return kNet + kSoul + kFeishu + kBrain + kExec; }

// Replaces the first occurrence only. A pattern that is not found fails the test, so a case whose
// edit misses its target cannot pass by accident.
std::string replace(std::string s, const std::string& from, const std::string& to) {
    auto p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) s.replace(p, from.size(), to);
    return s;
}

}  // namespace

TEST(Config, ReadsEveryTableWithDefaultsAndIgnoresUnknownKeys) {
    // The tables [extra] and [net.more] are accepted and dropped. mcp_file is absent here, so it
    // takes its default.
    auto c = kavo::parse_config(full() + "[extra]\nx = 1\n[net.more]\ny = 2\n");
    ASSERT_TRUE(c) << c.error().top();
    EXPECT_EQ(c->net.bind, "127.0.0.1:8088");
    EXPECT_EQ(c->net.auth_key_env, "KAVO_HTTP_KEY");
    EXPECT_EQ(c->soul.path, "SOUL.md");
    EXPECT_EQ(c->feishu.app_id, "cli_1");
    EXPECT_EQ(c->feishu.app_secret_file, "feishu.secret");
    EXPECT_EQ(c->feishu.mode, "ws");
    EXPECT_TRUE(c->feishu.receive);
    EXPECT_EQ(c->feishu.allow_user_open_ids, (std::vector<std::string>{"ou_a", "ou_b"}));
    EXPECT_EQ(c->brain.cloud.manager.base_url, "https://m.example/v1");
    EXPECT_EQ(c->brain.cloud.manager.model, "m-1");
    EXPECT_EQ(c->brain.cloud.fallback.api_key_env, "F_KEY");
    EXPECT_FALSE(c->brain.cloud.worker.has_value());
    EXPECT_EQ(c->exec.commands_file, "commands.toml");
    EXPECT_EQ(c->exec.perm_file, "perm.toml");
    EXPECT_EQ(c->exec.mcp_file, "mcp.toml");
}

TEST(Config, AcceptsTheOtherTableForms) {
    struct Case { const char* name; std::string text; };
    const Case cases[] = {
        // Root-level keys must come before the first table header.
        {"exec as array of two strings", "exec = [\"c.toml\", \"p.toml\"]\n" + kNet + kSoul + kFeishu + kBrain},
        {"inline feishu table", "feishu = { app_id = \"cli_1\", app_secret_file = \"s\", mode = \"m\", receive = false, "
                                "allow_user_open_ids = [] }\n" + kNet + kSoul + kBrain + kExec},
        {"feishu as array of its five members plus extras",
         "feishu = [\"cli_1\", \"s\", \"m\", false, [], \"extra\"]\n" + kNet + kSoul + kBrain + kExec},
        {"dotted keys", "net.bind = \"h:1\"\nnet.auth_key_env = \"K\"\nsoul.path = \"S\"\n" + kFeishu + kBrain + kExec},
        {"worker present", full() + "[brain.cloud.worker]\nbase_url = \"u\"\nmodel = \"w\"\napi_key_env = \"W\"\n"},
    };
    for (const auto& c : cases) {
        auto r = kavo::parse_config(c.text);
        EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().top());
    }
    auto arr = kavo::parse_config(cases[0].text);
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->exec.commands_file, "c.toml");
    EXPECT_EQ(arr->exec.mcp_file, "mcp.toml");
    auto worker = kavo::parse_config(cases[4].text);
    ASSERT_TRUE(worker && worker->brain.cloud.worker);
    EXPECT_EQ(worker->brain.cloud.worker->model, "w");
    auto empty_allow = kavo::parse_config(cases[1].text);
    ASSERT_TRUE(empty_allow);
    EXPECT_TRUE(empty_allow->feishu.allow_user_open_ids.empty());
}

TEST(Config, ReportsTheFirstProblemNamingTheKeyOrItsPosition) {
    struct Case { const char* name; std::string text; std::string expect; };
    const Case cases[] = {
        {"Bind in capitals is unknown, so bind is missing", replace(full(), "bind =", "Bind ="), "missing field `bind`"},
        {"bind as integer", replace(full(), "bind = \"127.0.0.1:8088\"", "bind = 8088"),
         "at line 2, column 8: invalid type: integer `8088`, expected a string"},
        {"receive as string", replace(full(), "receive = true", "receive = \"true\""),
         "invalid type: string \"true\", expected a boolean"},
        {"allow list with a number", replace(full(), "[\"ou_a\", \"ou_b\"]", "[\"ou_a\", 7]"),
         "invalid type: integer `7`, expected a string"},
        {"exec as array of one string", "exec = [\"c.toml\"]\n" + kNet + kSoul + kFeishu + kBrain,
         "invalid length 1, expected struct ExecCfg with 3 elements"},
        {"feishu too short", "feishu = [\"a\", \"b\"]\n" + kNet + kSoul + kBrain + kExec,
         "invalid length 2, expected struct FeishuCfg with 5 elements"},
        {"feishu as a string", "feishu = \"x\"\n" + kNet + kSoul + kBrain + kExec,
         "invalid type: string \"x\", expected struct FeishuCfg"},
        {"App_Id misspelt", replace(full(), "app_id =", "App_Id ="), "missing field `app_id`"},
        {"worker without api_key_env", full() + "[brain.cloud.worker]\nbase_url = \"u\"\nmodel = \"w\"\n",
         "missing field `api_key_env`"},
        {"no fallback", replace(full(), "[brain.cloud.fallback]", "[brain.cloud.other]"), "missing field `fallback`"},
        {"no exec table", kNet + kSoul + kFeishu + kBrain, "missing field `exec`"},
        {"duplicate key", full() + "[soul]\npath = \"x\"\n", "line"},
        {"not TOML", "this is = = not toml", "at line 1"},
        {"manager missing model", replace(full(), "model = \"m-1\"\n", ""), "missing field `model`"},
    };
    for (const auto& c : cases) {
        auto r = kavo::parse_config(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().top().find(c.expect), std::string::npos) << c.name << ": got " << r.error().top();
        EXPECT_EQ(r.error().top().rfind("TOML parse error", 0), 0u) << c.name;
    }
}

TEST(Config, AValueOfTheWrongKindNamesItsKey) {
    struct Case { const char* name; std::string text; std::string key; };
    const Case cases[] = {
        {"receive as string", replace(full(), "receive = true", "receive = \"true\""), "feishu.receive"},
        {"bind as integer", replace(full(), "bind = \"127.0.0.1:8088\"", "bind = 8088"), "net.bind"},
        {"allow list element", replace(full(), "[\"ou_a\", \"ou_b\"]", "[\"ou_a\", 7]"), "feishu.allow_user_open_ids"},
        {"endpoint as a string", "brain.cloud.manager = \"x\"\n" + kNet + kSoul + kFeishu + kExec,
         "brain.cloud.manager"},
        {"endpoint model as integer", replace(full(), "model = \"f-1\"", "model = 1"), "brain.cloud.fallback.model"},
        {"exec array element", "exec = [\"c\", 5]\n" + kNet + kSoul + kFeishu + kBrain, "exec.perm_file"},
        {"missing key inside a table", replace(full(), "app_id =", "App_Id ="), "feishu"},
    };
    for (const auto& c : cases) {
        auto r = kavo::parse_config(c.text);
        ASSERT_FALSE(r) << c.name;
        const std::string& m = r.error().top();
        EXPECT_TRUE(m.ends_with(" for key `" + c.key + "`")) << c.name << ": got " << m;
    }
}

TEST(Config, TheFirstBadValueInFileOrderWins) {
    // net comes after exec in this file, so exec's bad value is the one reported.
    const std::string text = "[exec]\ncommands_file = 1\nperm_file = \"p\"\n" + kSoul + kFeishu + kBrain +
                             "[net]\nbind = 2\nauth_key_env = \"K\"\n";
    auto r = kavo::parse_config(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().top().find("line 2"), std::string::npos) << r.error().top();
    EXPECT_NE(r.error().top().find("integer `1`"), std::string::npos) << r.error().top();
}

// The reader's and the parser's errors go out as they are: no file name is added.
TEST(Config, LoadReportsTheSystemErrorAndRefusesNonUtf8) {
    kavo_testing::TempDir d;
    const std::string path = (d / "config.toml").string();
    auto missing = kavo::load_config(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "No such file or directory (os error 2)");
    // A byte that is not UTF-8 fails on reading, before any parse, with the reader's text alone.
    d.write("config.toml", "[net]\nbind = \"\xFF\"\n");
    auto bad = kavo::load_config(path);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "stream did not contain valid UTF-8");
    d.write("config.toml", "[net]\nbind = 5\n");
    auto wrong = kavo::load_config(path);
    ASSERT_FALSE(wrong);
    // A parse failure from a file is the same as parse_config's on the same text, so no file name
    // is added.
    EXPECT_EQ(wrong.error().chain(), kavo::parse_config("[net]\nbind = 5\n").error().chain());
    EXPECT_EQ(wrong.error().top().rfind("TOML parse error at line 2", 0), 0u) << wrong.error().chain();
    d.write("ok.toml", full());
    EXPECT_TRUE(kavo::load_config((d / "ok.toml").string()));
}

TEST(FeishuSecret, ReadsTrimmedFreshEveryTimeAndReportsFailures) {
    kavo_testing::TempDir d;
    kavo_channel::FeishuCfg cfg;
    cfg.app_secret_file = (d / "secret").string();

    auto missing = cfg.read_secret();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().top(), "读取飞书密钥文件失败 " + cfg.app_secret_file + ": No such file or directory (os error 2)");
    // A read failure is one message carrying the path, not a chain of causes.
    EXPECT_TRUE(missing.error().causes().empty());

    struct Case { std::string content; std::optional<std::string> secret; };
    const Case cases[] = {
        {"s3cret\n", "s3cret"},
        {" \t\u3000s e c\r\n", "s e c"},
        {"\xEF\xBB\xBFkey\n", "\xEF\xBB\xBFkey"},  // a byte-order mark is not white space
        {" \n\r\n\u3000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        d.write("secret", c.content);
        auto r = cfg.read_secret();
        if (c.secret) {
            ASSERT_TRUE(r) << c.content;
            EXPECT_EQ(*r, *c.secret);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().top(), "飞书密钥文件为空");
        }
    }
    d.write("secret", "\xFF\xFE");
    auto bad = cfg.read_secret();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().top(), "读取飞书密钥文件失败 " + cfg.app_secret_file + ": stream did not contain valid UTF-8");
    std::filesystem::remove(d / "secret");
    // A directory at the secret path also fails to read.
    std::filesystem::create_directories(d / "secret");
    EXPECT_FALSE(cfg.read_secret());
}

TEST(Config, TheCommittedSampleIsAValidConfiguration) {
    // KAVO_SOURCE_DIR comes from the build. The sample names permissions.toml as its perm_file.
    auto c = kavo::load_config(std::string(KAVO_SOURCE_DIR) + "/sample/config.toml");
    ASSERT_TRUE(c) << c.error().top();
    EXPECT_EQ(c->exec.perm_file, "permissions.toml");
}
