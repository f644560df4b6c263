// The whole daemon: the real `kavo` binary in a working directory made from sample/, its model
// endpoints and the Feishu open platform played by fakes on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kavo_channel/frame.hpp"
#include "kavo_channel/http.hpp"
#include "kavo_testing/daemon.hpp"
#include "kavo_testing/fake_http_server.hpp"
#include "kavo_testing/fake_open_platform.hpp"
#include "kavo_testing/fake_ws_server.hpp"
#include "kavo_testing/raw_http.hpp"

namespace {

using kavo_testing::Daemon;
using kavo_testing::FakeHttpServer;
using kavo_testing::FakeOpenPlatform;
using kavo_testing::FakeReply;
using namespace std::chrono_literals;

const std::string kSample = std::string(KAVO_SOURCE_DIR) + "/sample";

FakeReply model_answer(const std::string& text) {
    return FakeReply(200, R"({"choices":[{"message":{"role":"assistant","content":")" + text + R"("}}]})");
}

// A daemon on the sample with fakes for the model (the same answer however often asked) and
// for Feishu.
struct Fixture {
    explicit Fixture(std::chrono::milliseconds model_delay = 0ms) : d(KAVO_BIN, kSample) {
        for (int i = 0; i < 32; ++i) model.push(model_answer("好的, 记下了").after(model_delay));
        d.use_model(model.base_url() + "/v1");
        d.use_feishu(feishu.base_url());
    }
    FakeHttpServer model;
    FakeOpenPlatform feishu;
    Daemon d;
};

std::string bind_text(const Daemon& d) { return "127.0.0.1:" + std::to_string(d.port()); }

// The lines of `want` appear in `lines` in this order (other lines may stand between them).
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    auto at = lines.begin();
    for (const auto& w : want) {
        at = std::find(at, lines.end(), w);
        if (at == lines.end()) {
            std::string all;
            for (const auto& l : lines) all += l + "\n";
            return ::testing::AssertionFailure() << "missing or out of order: " << w << "\nlog:\n" << all;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> start_lines(const Daemon& d, const std::string& secret_len) {
    return {
        "kavo: SOUL.md 校验通过, 七件套完整",
        "kavo: 飞书凭据就绪(值不落日志) app_id=cli_replace_me len=" + secret_len,
        "kavo: 大脑层就绪: 主力→兜底降级链已装载",
        "kavo: 记忆层就绪: L1/L2/倒排索引已装载",
        "kavo: 执行层就绪: 注册表+三级权限+审计链+MCP池已装载 cmds=4",
        "kavo: 自主循环就绪: 惦记+汇报+闲聊预算已启动",
        "kavo: KAVO 启动完成: 灵魂✓ 凭据✓ 总线✓ 通道→" + bind_text(d),
        "kavo_channel::http: 通道层 HTTP 已监听 bind=" + bind_text(d),
    };
}

TEST(Daemon, StartsWithItsLogLinesServesAndStopsOnTheInterrupt) {
    Fixture f;
    f.d.use_owners({"ou_owner"});
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    const std::string secret = "replace-with-your-feishu-app-secret";
    auto lines = f.d.log_lines();
    EXPECT_TRUE(in_order(lines, start_lines(f.d, std::to_string(secret.size()))));
    EXPECT_EQ(f.d.out().find(secret), std::string::npos) << "the secret is never logged";
    EXPECT_EQ(f.d.out().find("未设置 KAVO_HTTP_KEY"), std::string::npos);

    auto health = kavo_testing::http_exchange(f.d.port(), "GET", "/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, R"({"soul":"loaded","status":"ok"})");
    auto r = kavo_testing::chat_exchange(f.d.port(), "test-key", "明早九点提醒我开会");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(kavo_testing::chat_reply(r).rfind("好的, 记下了\n\n[本次由 manager 档 primary-model 作答]", 0), 0u)
        << r.body;
    // The first pass of the loop reports to the owner at once: conduct report, then daily
    // report (each sent by a task of its own, so they may arrive in either order).
    ASSERT_TRUE(f.feishu.wait_for_messages(2, 10s));
    std::vector<std::string> heads;
    for (const auto& m : f.feishu.messages()) {
        EXPECT_EQ(m.receive_id, "ou_owner");
        heads.push_back(m.text.substr(0, m.text.find('\n')).substr(0, 17));
    }
    std::sort(heads.begin(), heads.end());
    EXPECT_EQ(heads, (std::vector<std::string>{"📊 品行报告", "📋 岚序日报"}));
    const std::string out = f.d.out();
    EXPECT_LT(out.find("主动消息(终端通道) msg=📊 品行报告(周期汇总)"), out.find("主动消息(终端通道) msg=📋 岚序日报"));

    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
    EXPECT_EQ(f.d.err(), "");
    lines = f.d.log_lines();
    EXPECT_TRUE(in_order(lines, {"kavo_channel::http: 收到终止信号, 优雅退出"}));
    EXPECT_TRUE(in_order(lines, {"kavo: 事件总线收到 InMsg channel=http actor=api text=明早九点提醒我开会"}));
}

TEST(Daemon, TheLongConnectionAnswersTheOwnerAndTheInterruptDropsIt) {
    Fixture f;
    kavo_testing::FakeWsServer ws;
    f.feishu.set_ws_endpoint(ws.url("service_id=9"), 120);
    f.d.use_owners({"ou_owner"});
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    ASSERT_TRUE(ws.wait_for_connections(1, 20s)) << f.d.out();
    ws.send_binary(kavo_testing::FakeWsServer::data_frame(
        42, R"({"header":{"event_type":"im.message.receive_v1"},)"
            R"("event":{"sender":{"sender_id":{"open_id":"ou_owner"}},"message":{"content":"{\"text\":\"飞书你好\"}"}}})"));
    ASSERT_TRUE(ws.wait_for_received(1, 10s));
    const auto ack = kavo_channel::ws::decode(ws.received()[0]);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->seq_id, 42u);
    EXPECT_EQ(ack->payload, R"({"code":200})");

    // The two reports of the loop's first pass and the reply, in any order.
    ASSERT_TRUE(f.feishu.wait_for_messages(3, 20s));
    std::vector<std::string> replies;
    for (const auto& m : f.feishu.messages())
        if (m.text.rfind("好的, 记下了", 0) == 0) replies.push_back(m.receive_id);
    EXPECT_EQ(replies, std::vector<std::string>{"ou_owner"});

    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
    EXPECT_TRUE(ws.wait_for_ended(1)) << "the stop dropped the connection";
    EXPECT_EQ(f.feishu.endpoint_requests(), 1u);
    EXPECT_TRUE(in_order(f.d.log_lines(), {"kavo_channel::ws: 飞书长连接: 拨号中 service_id=9",
                                           "kavo_channel::ws: 飞书长连接已建立 ✓",
                                           "kavo: 事件总线收到 InMsg channel=feishu actor=ou_owner text=飞书你好"}));
    EXPECT_EQ(f.d.out().find("飞书长连接断开"), std::string::npos) << "the stop is not a failed connection";
}

TEST(Daemon, WithoutAKeyOrWithAnEmptyOneTheApiRefusesEveryChat) {
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Fixture f;
        f.d.use_key(key);
        ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
        auto want = start_lines(f.d, "35");
        want.insert(want.end() - 2, "kavo: 未设置 KAVO_HTTP_KEY —— HTTP API 将拒绝所有请求(安全默认)");
        EXPECT_TRUE(in_order(f.d.log_lines(), want)) << (key ? "empty" : "unset");
        EXPECT_EQ(kavo_testing::http_exchange(f.d.port(), "GET", "/health").status, 200u);
        for (const char* auth : {"", "Bearer "}) {
            auto r = kavo_testing::http_exchange(f.d.port(), "POST", "/v1/chat/completions",
                                                 {{"Content-Type", "application/json"}, {"Authorization", auth}},
                                                 R"({"messages":[]})");
            EXPECT_EQ(r.status, 503u);
            EXPECT_EQ(r.body, "服务端未配置 API Key, 拒绝服务");
        }
        f.d.interrupt();
        EXPECT_EQ(f.d.wait_exit(), 0);
    }
}

struct FileCase {
    const char* name;
    std::function<void(const kavo_testing::TempDir&)> prepare;
    int status;
    std::string error;  // the start of standard error ("" when it starts)
    bool one_line = true;  // the report is the error alone, with no causes under it
};

TEST(Daemon, WhichBrokenFilesEndTheStart) {
    std::string broken_soul;
    {
        kavo_testing::TempDir t;
        std::filesystem::copy_file(kSample + "/SOUL.md", t / "SOUL.md");
        broken_soul = t.read("SOUL.md");
        broken_soul.erase(broken_soul.find("## 性格"), std::string("## 性格").size());
    }
    const FileCase cases[] = {
        {"permission file missing", [](const auto& d) { std::filesystem::remove(d / "permissions.toml"); }, 0, ""},
        {"permission file unreadable",
         [](const auto& d) {
             std::filesystem::remove(d / "permissions.toml");
             std::filesystem::create_directory(d / "permissions.toml");
         },
         1, "Error: 读取权限文件失败 permissions.toml\n", false},
        {"permission file malformed", [](const auto& d) { d.write("permissions.toml", "deny = [1]\n"); }, 1,
         "Error: 解析权限文件失败 permissions.toml\n", false},
        {"mcp file unreadable",
         [](const auto& d) {
             std::filesystem::remove(d / "mcp.toml");
             std::filesystem::create_directory(d / "mcp.toml");
         },
         0, ""},
        // The loaders' own errors, with no file name or other context added.
        {"mcp file malformed", [](const auto& d) { d.write("mcp.toml", "[[server]]\nname = 5\n"); }, 1,
         "Error: TOML parse error at line 2"},
        {"commands file missing", [](const auto& d) { std::filesystem::remove(d / "commands.toml"); }, 1,
         "Error: No such file or directory (os error 2)\n"},
        {"commands file malformed", [](const auto& d) { d.write("commands.toml", "[[command]]\nname = 5\n"); }, 1,
         "Error: TOML parse error at line 2"},
        {"commands file refused",
         [](const auto& d) {
             d.write("commands.toml",
                     "[[command]]\nname = \"x\"\nlevel = \"read\"\nexecutable = \"shred\"\nargv = []\n"
                     "description = \"d\"\n");
         },
         1, "Error: 禁止经 shell: x\n"},
        {"index log cut off inside a character",
         [](const auto& d) { d.write("data/index.log", "ADD\t接线\tCARD-0001\nADD\t变\xe9\xa2"); }, 0, ""},
        {"index log a folder", [](const auto& d) { std::filesystem::create_directories(d / "data/index.log"); }, 1,
         "Error: Is a directory (os error 21)\n"},
        {"card folder a file", [](const auto& d) { d.write("data/cards", ""); }, 1,
         "Error: Not a directory (os error 20)\n"},
        {"episode folder a file", [](const auto& d) { d.write("data/episodes", ""); }, 1,
         "Error: Not a directory (os error 20)\n"},
        {"soul missing a section", [&](const auto& d) { d.write("SOUL.md", broken_soul); }, 1,
         "Error: SOUL.md 七件套不完整, 缺节: [\"## 性格\"] —— 按铁律拒绝启动(17.14-①)\n"},
        {"secret file empty", [](const auto& d) { d.write("feishu.secret", " \n"); }, 1, "Error: 飞书密钥文件为空\n"},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.prepare(f.d.dir());
        const bool served = f.d.start(20s);
        if (c.status == 0) {
            EXPECT_TRUE(served) << c.name << ": " << f.d.err();
            f.d.interrupt();
        }
        EXPECT_EQ(f.d.wait_exit(), c.status) << c.name;
        EXPECT_EQ(f.d.err().rfind(c.error, 0), 0u) << c.name << ": " << f.d.err();
        if (c.status == 1) {
            EXPECT_EQ(f.d.out().find("KAVO 启动完成"), std::string::npos) << c.name;
            const std::string err = f.d.err();
            if (c.one_line) {
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
            }
        }
    }
}

TEST(Daemon, TheStartNamesEachRuleThatCanNeverMatch) {
    Fixture f;
    f.d.dir().write("permissions.toml", "deny = [\"exec(LX:*)\", \"exec(rm:*)\", \"exec(lr)\", \"exec(rm -rf:*)\"]\n"
                                         "dney = [\"exec(df:*)\"]\n"
                                         "ask = [\"lq:*)\"]\nallow = [\")*\"]\n"
                                         "[permissions]\ndeny = [\"exec(df:*)\"]\n");
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
    const auto lines = f.d.log_lines();
    EXPECT_TRUE(in_order(
        lines, {"kavo_exec: 权限文件含未知键, 已忽略(只认顶层的 deny、ask、allow) key=dney",
                "kavo_exec: 权限文件含未知键, 已忽略(只认顶层的 deny、ask、allow) key=permissions.deny",
                "kavo_exec: 权限规则永不匹配 list=deny pattern=exec(LX:*) "
                "why=名称含大写字母, 而注册指令按小写名判定, 也没有以它开头的 MCP 服务名",
                "kavo_exec: 权限规则永不匹配 list=deny pattern=exec(lr) "
                "why=不以 \":*)\" 或 \")*\" 结尾, 只匹配与它完全相同的键, 而每个键都以 \":*)\" 结尾",
                "kavo_exec: 权限规则永不匹配 list=deny pattern=exec(rm -rf:*) "
                "why=名称含空格或以空白开头, 而提议的指令名在第一个空格处截止、首尾空白已去掉",
                "kavo_exec: 权限规则永不匹配 list=ask pattern=lq:*) "
                "why=前缀既不以 \"exec(\" 开头, 也不是 \"exec(\" 的开头",
                "kavo: 执行层就绪: 注册表+三级权限+审计链+MCP池已装载 cmds=4"}));
    const auto warned = std::count_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.find("权限规则永不匹配") != std::string::npos; });
    EXPECT_EQ(warned, 4) << "a rule for a command not registered, and one that matches every key, are not named";
    const auto unknown = std::count_if(lines.begin(), lines.end(),
                                       [](const std::string& l) { return l.find("权限文件含未知键") != std::string::npos; });
    EXPECT_EQ(unknown, 2);
}

std::string utc_today() {
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
    return text;
}

// The index log, today's episode file and the audit log, each cut off inside a character in its
// last record, as a power cut or a full disk leaves them.
TEST(Daemon, StartsOverCutOffLogsUsesTheirWholeRecordsAndAppendsWholeLines) {
    Fixture f;
    const std::string today = utc_today();
    const std::string episodes = "data/episodes/" + today + ".jsonl";
    const std::string episode =
        R"({"actor":"api","channel":"chat","id":"evt-1","reply":"记住了","text":"昨晚说到的暗号","ts":1})" "\n";
    const std::string cut_episode = R"({"actor":"api","channel":"chat","id":"evt-2","reply":"好ç)";
    const std::string cut_index = "ADD\t变\xe9\xa2";
    f.d.dir().write("data/index.log", "ADD\t蓝鲸\tCARD-0001\n" + cut_index);
    f.d.dir().write("data/cards/warm/CARD-0001.md", "---\nid: CARD-0001\n---\n暗号是蓝鲸");
    f.d.dir().write(episodes, episode + cut_episode);
    f.d.dir().write("data/audit.log", R"({"actor":"executor","cmd":"df","h":"0)");
    ASSERT_TRUE(f.d.start()) << f.d.err();
    EXPECT_TRUE(in_order(f.d.log_lines(), {"kavo_memory::store: 索引日志有一行不是完整记录, 已跳过 path=data/index.log line=2",
                                           "kavo: 记忆层就绪: L1/L2/倒排索引已装载"}));
    // The cut index line is gone, so no later card's line feed can make a record of it.
    EXPECT_EQ(f.d.dir().read("data/index.log"), "ADD\t蓝鲸\tCARD-0001\n");

    auto r = kavo_testing::chat_exchange(f.d.port(), "test-key", "蓝鲸是什么");
    EXPECT_EQ(r.status, 200u) << r.body;
    // The whole card and the whole episode reached the prompt.
    bool prompted = false;
    for (const auto& q : f.model.requests())
        if (q.body.find("蓝鲸是什么") != std::string::npos) {
            prompted = true;
            EXPECT_NE(q.body.find("[CARD-0001] 暗号是蓝鲸"), std::string::npos) << q.body;
            EXPECT_NE(q.body.find("问: 昨晚说到的暗号"), std::string::npos) << q.body;
        }
    EXPECT_TRUE(prompted);
    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
    if (utc_today() != today) GTEST_SKIP() << "the day changed during the test";

    // The exchange went on a line of its own after the cut one.
    const std::string day = f.d.dir().read(episodes);
    ASSERT_TRUE(day.starts_with(episode + cut_episode + "\n{")) << day;
    EXPECT_TRUE(day.ends_with("}\n"));
    EXPECT_EQ(std::count(day.begin(), day.end(), '\n'), 3);
    EXPECT_NE(day.find("\"text\":\"蓝鲸是什么\""), std::string::npos);
}

// The address is bound once the layers stand, before the loop, the long connection and the
// bus consumer start: the log ends with the execution layer's line.
TEST(Daemon, AnUnusableAddressEndsTheStartBeforeTheBackgroundWork) {
    struct Case {
        const char* name;
        std::function<std::string(const Fixture&)> bind;
        std::string error;
    };
    const Case cases[] = {
        // The fake model server holds a port; the daemon is told to listen there too.
        {"port in use", [](const Fixture& f) { return "127.0.0.1:" + std::to_string(f.model.port()); },
         "Error: Address already in use (os error 98)\n"},
        {"no host", [](const Fixture& f) { return ":" + std::to_string(f.d.port()); },
         "Error: invalid socket address\n"},
    };
    for (const auto& c : cases) {
        Fixture f;
        const std::string bind = c.bind(f);
        f.d.edit_config([&](std::string text) {
            return text.replace(text.find(bind_text(f.d)), bind_text(f.d).size(), bind);
        });
        f.d.launch();
        EXPECT_EQ(f.d.wait_exit(), 1) << c.name;
        EXPECT_EQ(f.d.err(), c.error) << c.name;
        EXPECT_TRUE(in_order(f.d.log_lines(), {"kavo: 执行层就绪: 注册表+三级权限+审计链+MCP池已装载 cmds=4"}))
            << c.name;
        for (const char* later : {"自主循环就绪", "飞书长连接", "KAVO 启动完成", "通道层 HTTP 已监听"})
            EXPECT_EQ(f.d.out().find(later), std::string::npos) << c.name << ": " << later;
    }
}

// Another program listening on a port of 127.0.0.1 while it lives.
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot hold port " + std::to_string(port));
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

private:
    int fd_;
};

// A start that cannot listen ends before the loop's first pass: the reminder that fell due
// while the daemon was down, and the day's reports, are still owed, and the next good start
// sends each of them once.
TEST(Daemon, AStartThatCannotListenMarksNothingSent) {
    Fixture f;
    f.d.use_owners({"ou_owner"});
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string cares = "[[care]]\nid = \"CARE-001\"\nwhat = \"交电费\"\ndue = " + std::to_string(now - 3600) +
                              "\nlead_s = 0\nstatus = \"active\"\nsource = \"chat\"\nconfirmed = true\n"
                              "led = false\nfired = false\n";
    f.d.dir().write("data/cares.toml", cares);
    {
        HeldPort held(f.d.port());
        f.d.launch();
        EXPECT_EQ(f.d.wait_exit(), 1);
        EXPECT_EQ(f.d.err(), "Error: Address already in use (os error 98)\n");
    }
    EXPECT_EQ(f.d.out().find("到点提醒"), std::string::npos) << f.d.out();
    EXPECT_EQ(f.d.out().find("主动消息"), std::string::npos) << f.d.out();
    EXPECT_EQ(f.d.dir().read("data/cares.toml"), cares);
    EXPECT_FALSE(std::filesystem::exists(f.d.dir() / "data/autoloop.json"));
    EXPECT_TRUE(f.feishu.messages().empty());

    ASSERT_TRUE(f.d.start()) << f.d.err();
    ASSERT_TRUE(f.feishu.wait_for_messages(3, 10s)) << f.d.out();
    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
    // Each of the three exactly once, in any order (each is sent by a task of its own).
    std::map<std::string, int> sent;
    for (const auto& m : f.feishu.messages()) {
        EXPECT_EQ(m.receive_id, "ou_owner");
        std::string kind = m.text;
        for (const char* head : {"📊 品行报告(周期汇总)\n", "📋 岚序日报 "})
            if (m.text.starts_with(head)) kind = head;
        ++sent[kind];
    }
    EXPECT_EQ(sent, (std::map<std::string, int>{
                        {"⏰到点提醒 CARE-001: 交电费", 1}, {"📊 品行报告(周期汇总)\n", 1}, {"📋 岚序日报 ", 1}}));
    EXPECT_NE(f.d.dir().read("data/cares.toml").find("fired = true"), std::string::npos);
}

TEST(Daemon, TheInterruptLetsAChatInProgressFinish) {
    Fixture f(1500ms);
    ASSERT_TRUE(f.d.start()) << f.d.err();
    const auto before = f.model.requests().size();
    auto chat = std::async(std::launch::async, [&] { return kavo_testing::chat_exchange(f.d.port(), "test-key", "慢慢答"); });
    // Wait until the pipeline is inside its model call.
    ASSERT_TRUE(f.model.wait_for_requests(before + 1, 10s));
    bool asked = false;
    for (int i = 0; i < 500 && !asked; ++i) {
        for (const auto& r : f.model.requests())
            if (r.body.find("慢慢答") != std::string::npos) asked = true;
        if (!asked) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(asked);
    f.d.interrupt();
    ASSERT_TRUE(f.d.wait_for_output("收到终止信号, 优雅退出"));
    f.d.interrupt();  // later interrupts are absorbed
    auto r = chat.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r).rfind("好的, 记下了", 0), 0u) << r.body;
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
    EXPECT_TRUE(in_order(f.d.log_lines(), {"kavo: 事件总线收到 InMsg channel=http actor=api text=慢慢答"}))
        << "the event of the last request is logged before the exit";
    EXPECT_THROW(kavo_testing::RawConnection(f.d.port()), std::runtime_error);
}

// A chat request on a kept-alive connection, as raw bytes.
std::string kept_alive_chat(const std::string& text) {
    const std::string body = R"({"messages":[{"role":"user","content":")" + text + R"("}]})";
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer test-key\r\n"
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The ids of the memory cards in the data folder.
std::set<std::string> cards_on_disk(const Daemon& d) {
    std::set<std::string> ids;
    for (const auto& e : std::filesystem::recursive_directory_iterator(d.dir() / "data/cards"))
        if (e.path().extension() == ".md") ids.insert(e.path().stem().string());
    return ids;
}

// Kept-alive connections send a request each, one after another, while the interrupt comes:
// whatever the daemon carries out (here a card written by the pipeline's built-in), its
// client gets the answer for. A request whose bytes were there before the interrupt is served.
TEST(Daemon, AtTheInterruptEveryRequestCarriedOutIsAnswered) {
    Fixture f;
    ASSERT_TRUE(f.d.start()) << f.d.err();
    constexpr int kConns = 400;
    constexpr int kBeforeInterrupt = 100;
    std::vector<std::unique_ptr<kavo_testing::RawConnection>> conns;
    for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<kavo_testing::RawConnection>(f.d.port()));
    for (int i = 0; i < 500 && f.d.held_connections() < kConns; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(f.d.held_connections(), static_cast<std::size_t>(kConns));

    for (int i = 0; i < kConns; ++i) {
        conns[i]->send(kept_alive_chat("记住 第" + std::to_string(i) + "件事"));  // may meet a closed connection
        if (i + 1 == kBeforeInterrupt) f.d.interrupt();
        std::this_thread::sleep_for(200us);
    }
    std::set<std::string> answered;
    const std::regex card_id("CARD-[0-9]{4}");
    for (int i = 0; i < kConns; ++i) {
        const auto r = conns[i]->read(false, 20s);
        if (!r) continue;
        ASSERT_EQ(r->status, 200u) << i << " " << r->body;
        const std::string reply = kavo_testing::chat_reply(*r);
        EXPECT_EQ(reply.rfind("✅ 已记入长期记忆 CARD-", 0), 0u) << reply;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(reply, m, card_id)) << reply;
        EXPECT_TRUE(answered.insert(m.str()).second) << reply;
    }
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
    EXPECT_EQ(cards_on_disk(f.d), answered) << "every card written has its answer at a client";
    EXPECT_GE(answered.size(), static_cast<std::size_t>(kBeforeInterrupt));
}

// The daemon keeps descriptors for its own work however many connections come: with its
// descriptor limit low and every connection slot held, a waiting /health is answered at once
// (an idle held connection is closed for it), the connections past the slots wait in the listen
// queue or take the slot of an idle one, and an owner's command still runs and is audited.
TEST(Daemon, WithEveryConnectionSlotHeldTheDaemonStillRunsACommandAndAuditsIt) {
    Fixture f;
    kavo_testing::FakeWsServer ws;
    f.feishu.set_ws_endpoint(ws.url("service_id=9"), 120);
    f.d.use_owners({"ou_owner"});
    constexpr std::uint64_t kLimit = 192;
    f.d.use_descriptor_limit(64, kLimit);
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    EXPECT_EQ(f.d.descriptor_limit(), std::to_string(kLimit) + " " + std::to_string(kLimit))
        << "the soft limit is raised to the hard one";
    ASSERT_TRUE(ws.wait_for_connections(1, 20s)) << f.d.out();
    const std::size_t slots = kavo_channel::http::connection_slots(kLimit, 0);
    ASSERT_EQ(slots, 48u);

    std::vector<std::unique_ptr<kavo_testing::RawConnection>> held;
    for (std::size_t i = 0; i < slots; ++i) held.push_back(std::make_unique<kavo_testing::RawConnection>(f.d.port()));
    for (int i = 0; i < 500 && f.d.held_connections() < slots; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(f.d.held_connections(), slots);
    kavo_testing::RawConnection waiting(f.d.port());
    ASSERT_TRUE(waiting.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto health = waiting.read(false, 10s);
    ASSERT_TRUE(health) << "an idle held connection is closed for the one that waits";
    EXPECT_EQ(health->status, 200u);
    // Then more than the limit would have room for.
    std::vector<std::unique_ptr<kavo_testing::RawConnection>> more;
    for (std::uint64_t i = 0; i < kLimit; ++i) more.push_back(std::make_unique<kavo_testing::RawConnection>(f.d.port()));

    const std::string audit_before = f.d.dir().read("data/audit.log");
    ws.send_binary(kavo_testing::FakeWsServer::data_frame(
        7, R"({"header":{"event_type":"im.message.receive_v1"},)"
           R"("event":{"sender":{"sender_id":{"open_id":"ou_owner"}},"message":{"content":"{\"text\":\"执行 date\"}"}}})"));
    bool ran = false;
    for (int i = 0; i < 1000 && !ran; ++i) {
        for (const auto& m : f.feishu.messages())
            if (m.text.rfind("✅ ok: ", 0) == 0) ran = true;
        if (!ran) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ran) << f.d.out();
    const std::string audit = f.d.dir().read("data/audit.log");
    ASSERT_GT(audit.size(), audit_before.size());
    const std::string added = audit.substr(audit_before.size());
    EXPECT_NE(added.find(R"("cmd":"date")"), std::string::npos) << added;
    EXPECT_NE(added.find(R"("result":"ok: )"), std::string::npos) << added;
    EXPECT_EQ(f.d.out().find("Too many open files"), std::string::npos) << f.d.out();
    EXPECT_LE(f.d.held_connections(), slots) << "never more than the slots";

    more.clear();
    held.clear();
    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
}

// Proposes `touch` over the API, waits for its approval push, runs `meanwhile`, approves it
// over the API and checks that the command ran, with no descriptor run short.
void approval_round_trip(Daemon& d, const std::function<void()>& meanwhile = {}) {
    auto command = std::async(std::launch::async, [&] {
        return kavo_testing::chat_exchange(d.port(), "test-key", R"(执行 touch {"path":"approved.txt"})");
    });
    ASSERT_TRUE(d.wait_for_output("审批推送(终端通道)", 20s)) << d.out();
    if (meanwhile) meanwhile();
    const auto approval = kavo_testing::chat_exchange(d.port(), "test-key", "批准");
    EXPECT_EQ(approval.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(approval).rfind("✅ 已批准", 0), 0u) << approval.body;
    const auto done = command.get();
    EXPECT_EQ(done.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(done).rfind("✅ ok", 0), 0u) << done.body;
    EXPECT_TRUE(std::filesystem::exists(d.dir() / "approved.txt"));
    EXPECT_EQ(d.out().find("Too many open files"), std::string::npos) << d.out();
}

// At a descriptor limit of 64, a command waiting for the owner's approval and the approval
// both get a connection, even with every other slot held by peers without the key.
TEST(Daemon, AtADescriptorLimitOf64ACommandWaitingForApprovalGetsIt) {
    Fixture f;
    constexpr std::uint64_t kLimit = 64;
    f.d.use_descriptor_limit(kLimit, kLimit);
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    const std::size_t slots = kavo_channel::http::connection_slots(kLimit, 0);
    ASSERT_GE(slots, kavo_channel::http::kMinConnections);

    std::vector<std::unique_ptr<kavo_testing::RawConnection>> held;
    approval_round_trip(f.d, [&] {
        for (std::size_t i = 0; i < slots + 8; ++i)
            held.push_back(std::make_unique<kavo_testing::RawConnection>(f.d.port()));
        // The 8 past the slots take the slots of idle ones, one after another.
        for (int i = 0; i < 500 && f.d.held_connections() < slots; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_LE(f.d.held_connections(), slots);
    });
    held.clear();
    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
}

// The daemon refuses a descriptor limit too low for a command waiting for approval, its
// approval and the command's run, naming the least that works; at that limit the round trip
// works, one below it the start is refused.
TEST(Daemon, AtTheLeastDescriptorLimitItNamesTheApprovalRoundTripWorksAndOneBelowTheStartIsRefused) {
    Fixture f;
    const std::regex refusal("Error: descriptor limit ([0-9]+) is too low for the HTTP API: it needs at least ([0-9]+), "
                             "to hold a request waiting for approval, the approval and the command's run\n");
    // The least limit that a refused start names.
    auto refused_at = [&](std::uint64_t limit) -> std::uint64_t {
        f.d.use_descriptor_limit(limit, limit);
        f.d.launch();
        const auto status = f.d.wait_exit();
        EXPECT_EQ(status, 1) << limit << "\n" << f.d.out();
        std::smatch m;
        const std::string err = f.d.err();
        if (!std::regex_search(err, m, refusal)) {
            ADD_FAILURE() << limit << ": " << err;
            return 0;
        }
        EXPECT_EQ(m[1].str(), std::to_string(limit));
        EXPECT_EQ(f.d.out().find("收到终止信号"), std::string::npos) << "no signal was sent";
        return std::stoull(m[2].str());
    };
    const std::uint64_t least = refused_at(10);
    ASSERT_GT(least, 10u);
    EXPECT_EQ(refused_at(least - 1), least);

    f.d.use_descriptor_limit(least, least);
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    approval_round_trip(f.d);
    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
}

// The lines of the audit log whose command is `cmd`, and how many of them are "ok: ".
std::pair<std::size_t, std::size_t> audited(const Daemon& d, const std::string& cmd) {
    std::size_t lines = 0, ok = 0;
    const std::string log = d.dir().read("data/audit.log");
    for (std::size_t at = 0; at < log.size();) {
        const auto end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        if (line.find(R"("cmd":")" + cmd + "\"") == std::string::npos) continue;
        ++lines;
        ok += line.find(R"("result":"ok: )") != std::string::npos;
    }
    return {lines, ok};
}

// At a descriptor limit of 64 (16 connection slots) the owner fills every slot with commands
// whose runs take more descriptors than the slots count for a request: each run waits its
// turn for the descriptor budget rather than fail, the identity file is read for every
// request, and every run has its audit line.
TEST(Daemon, AtADescriptorLimitOf64EveryCommandTheOwnerSendsAtOnceRunsAndIsAudited) {
    Fixture f;
    f.d.dir().write("commands.toml", f.d.dir().read("commands.toml") + R"(
[[command]]
name = "nap"
level = "read"
executable = "/bin/sleep"
argv = ["1"]
timeout_ms = 60000
description = "睡一秒"
)");
    constexpr std::uint64_t kLimit = 64;
    f.d.use_descriptor_limit(kLimit, kLimit);
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    const std::size_t slots = kavo_channel::http::connection_slots(kLimit, 0);
    ASSERT_EQ(slots, 16u);

    constexpr int kRounds = 10;
    std::size_t ran = 0;
    std::vector<std::string> other;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::future<kavo_testing::RawResponse>> sent;
        for (std::size_t i = 0; i < slots; ++i)
            sent.push_back(std::async(std::launch::async, [&] { return kavo_testing::chat_exchange(f.d.port(), "test-key", "执行 nap"); }));
        for (auto& s : sent) {
            const auto r = s.get();
            const std::string reply = kavo_testing::chat_reply(r);
            if (r.status == 200 && reply.rfind("✅ ok:", 0) == 0) ++ran;
            else other.push_back(std::to_string(r.status) + " " + r.body);
        }
    }
    EXPECT_EQ(ran, kRounds * slots) << (other.empty() ? "" : other.front());
    const auto [lines, ok] = audited(f.d, "nap");
    EXPECT_EQ(lines, kRounds * slots) << "one audit line per run";
    EXPECT_EQ(ok, kRounds * slots);
    EXPECT_EQ(f.d.out().find("Too many open files"), std::string::npos) << f.d.out();
    EXPECT_EQ(f.d.out().find("SOUL 重读失败"), std::string::npos);
    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
    EXPECT_EQ(f.d.err().find("Too many open files"), std::string::npos) << f.d.err();
}

// Confirmed cares already due, written as the care file holds them.
std::string due_cares(int n) {
    std::string cares;
    for (int i = 1; i <= n; ++i)
        cares += "[[care]]\nid = \"CARE-" + std::to_string(i) + "\"\nwhat = \"第" + std::to_string(i) +
                 "件事\"\ndue = 1700000000\nlead_s = 0\nstatus = \"active\"\nsource = \"test\"\n"
                 "confirmed = true\nled = false\nfired = false\n\n";
    return cares;
}

// The ids of the cares that the care file holds as fired, and of those whose reminder reached
// the platform.
std::set<std::string> fired_cares(const Daemon& d) {
    std::set<std::string> ids;
    const std::string saved = d.dir().read("data/cares.toml");
    static const std::regex care(R"re(id = "(CARE-\d+)"[^\[]*fired = true)re");
    for (std::sregex_iterator it(saved.begin(), saved.end(), care), end; it != end; ++it) ids.insert((*it)[1]);
    return ids;
}
std::multiset<std::string> reminded_cares(const FakeOpenPlatform& feishu) {
    std::multiset<std::string> ids;
    for (const auto& m : feishu.messages())
        if (m.text.rfind("⏰到点提醒 ", 0) == 0) {
            const auto at = m.text.find("CARE-");
            ids.insert(m.text.substr(at, m.text.find(':') - at));
        }
    return ids;
}

// At a descriptor limit of 64, a hundred confirmed cares already due at the start are each
// saved as fired and then reach the owner: the reminders go out a few at a time, and the same
// pass of the loop still reads the day's episodes and saves its state.
TEST(Daemon, AtADescriptorLimitOf64AHundredDueRemindersAllReachTheOwner) {
    Fixture f;
    constexpr int kCares = 100;
    f.d.dir().write("data/cares.toml", due_cares(kCares));
    f.d.use_owners({"ou_owner"});
    f.d.use_descriptor_limit(64, 64);
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    // The reminders, the conduct report and the daily report.
    ASSERT_TRUE(f.feishu.wait_for_messages(kCares + 2, 60s))
        << f.feishu.messages().size() << " sent\n" << f.d.out();
    std::set<std::string> reminded;
    for (const auto& m : f.feishu.messages())
        if (m.text.rfind("⏰到点提醒 ", 0) == 0) {
            EXPECT_EQ(m.receive_id, "ou_owner");
            reminded.insert(m.text);
        }
    EXPECT_EQ(reminded.size(), static_cast<std::size_t>(kCares));
    for (int i = 1; i <= kCares; ++i)
        EXPECT_TRUE(reminded.contains("⏰到点提醒 CARE-" + std::to_string(i) + ": 第" + std::to_string(i) + "件事")) << i;
    // Saved as fired before they were sent.
    const std::string saved = f.d.dir().read("data/cares.toml");
    std::size_t fired = 0;
    for (std::size_t at = saved.find("fired = true"); at != std::string::npos; at = saved.find("fired = true", at + 1)) ++fired;
    EXPECT_EQ(fired, static_cast<std::size_t>(kCares));
    EXPECT_TRUE(std::filesystem::exists(f.d.dir() / "data" / "autoloop.json")) << "the pass saved its state";
    const std::string out = f.d.out();
    EXPECT_EQ(out.find("主动消息发送失败"), std::string::npos) << out;
    EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;
    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
}

// The owners' texts go out a few at a time. An interrupt while most of them still wait their
// turn sends them all before the process ends, and ends it cleanly.
TEST(Daemon, TheInterruptSendsTheQueuedRemindersAndEndsCleanly) {
    Fixture f;
    constexpr int kCares = 10;
    for (int i = 0; i < kCares + 2; ++i) f.feishu.message().push(FakeReply(200, R"({"code":0,"msg":"success"})").after(3s));
    f.d.dir().write("data/cares.toml", due_cares(kCares));
    f.d.use_owners({"ou_owner"});
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    ASSERT_TRUE(f.feishu.wait_for_messages(1, 10s)) << f.d.out();
    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(60s), 0) << f.d.out() << f.d.err();
    const auto reached = reminded_cares(f.feishu);
    const auto fired = fired_cares(f.d);
    EXPECT_EQ(fired.size(), static_cast<std::size_t>(kCares));
    for (const auto& id : fired) EXPECT_EQ(reached.count(id), 1u) << id << " saved as sent but never sent";
    EXPECT_EQ(f.feishu.messages().size(), static_cast<std::size_t>(kCares + 2)) << "the two reports as well";
    EXPECT_NE(f.d.out().find("停止前发出排队的主动消息"), std::string::npos);
}

// Killed with texts still queued, the daemon has saved as sent only the reminders whose send had
// started; the next start sends the others, and none twice.
TEST(Daemon, AKillWithRemindersQueuedLosesAtMostTheSendsInFlight) {
    constexpr int kCares = 10;
    FakeOpenPlatform slow;
    Fixture f;
    for (int i = 0; i < kCares + 2; ++i) slow.message().push(FakeReply(200, R"({"code":0,"msg":"success"})").after(30s));
    f.d.use_feishu(slow.base_url());
    f.d.dir().write("data/cares.toml", due_cares(kCares));
    f.d.use_owners({"ou_owner"});
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    ASSERT_TRUE(slow.wait_for_messages(4, 10s)) << f.d.out();
    std::this_thread::sleep_for(500ms);  // no fifth send starts while the first four wait
    f.d.terminate();
    ASSERT_TRUE(f.d.wait_exit(10s));
    const auto first_fired = fired_cares(f.d);
    const auto first_reached = reminded_cares(slow);
    EXPECT_LE(first_fired.size(), 4u);
    for (const auto& id : first_fired) EXPECT_EQ(first_reached.count(id), 1u) << id << " saved as sent but never sent";

    f.d.use_feishu(f.feishu.base_url());
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    ASSERT_TRUE(f.feishu.wait_for_messages(kCares - first_fired.size(), 20s)) << f.d.out();
    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(30s), 0) << f.d.err();
    auto all = reminded_cares(f.feishu);
    for (const auto& id : first_fired) {
        EXPECT_EQ(all.count(id), 0u) << id << " sent again";
        all.insert(id);
    }
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<std::size_t>(kCares));
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kCares));
    EXPECT_EQ(fired_cares(f.d).size(), static_cast<std::size_t>(kCares));
}

// At the interrupt, a body that trickles in has the head limit (30 s) to come whole; then its
// connection closes with nothing carried out and the daemon exits.
TEST(Daemon, TheInterruptDoesNotWaitForeverForABodyThatTrickles) {
    Fixture f;
    ASSERT_TRUE(f.d.start()) << f.d.err();
    const std::string body = R"({"messages":[{"role":"user","content":"慢慢来"}]})" + std::string(4096, ' ');
    kavo_testing::RawConnection slow(f.d.port());
    ASSERT_TRUE(slow.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer test-key\r\n"
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body.substr(0, 10)));
    for (int i = 0; i < 500 && f.d.held_connections() < 1; ++i) std::this_thread::sleep_for(10ms);
    f.d.interrupt();
    ASSERT_TRUE(f.d.wait_for_output("收到终止信号, 优雅退出"));
    // One byte a second, never the whole body, for as long as the connection lasts (at most
    // two minutes: the server must have let go long before).
    bool closed = false;
    for (std::size_t i = 10; i < 130 && !closed; ++i) {
        closed = !slow.send(body.substr(i, 1)) || !f.d.running();
        if (!closed) std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(f.d.wait_exit(60s), 0) << f.d.err();
    EXPECT_EQ(f.d.out().find("慢慢来"), std::string::npos) << "nothing carried out";
}

// Under a file-size limit (a service manager's LimitFSIZE, a shell's `ulimit -f`) the index log
// reaches the limit part of the way through: the daemon goes on, each card command is answered
// with its card or with the error, the refused appends are taken back off the index, and after
// a restart without the limit every acknowledged card is recalled and no refused one.
TEST(Daemon, UnderAFileSizeLimitEveryCardIsAnsweredAndEveryAcknowledgedOneRecalledAfterARestart) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own runtime dies of SIGBUS before main under a limit this small.
    GTEST_SKIP() << "not under ThreadSanitizer";
#endif
    Fixture f;
    f.model.set_router([](const kavo_testing::RecordedRequest&) { return model_answer("好的, 记下了"); });
    constexpr std::uint64_t kLimit = 16384;
    f.d.use_file_size_limit(kLimit);
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();

    constexpr int kCards = 60;
    // Each card's first word is its own; its twelve words make an index line of about 540 bytes,
    // so about 30 lines fit under the limit.
    const auto first_word = [](int i) { return fmt::format("c{:02}w00{}", i, std::string(36, 'q')); };
    std::map<int, std::string> kept;  // card number in this test: its id
    int refused = 0;
    for (int i = 0; i < kCards; ++i) {
        std::string text = "记住 " + first_word(i);
        for (int j = 1; j < 12; ++j) text += fmt::format(" c{:02}w{:02}{}", i, j, std::string(36, 'q'));
        for (int k = 0; k < 50; ++k) text += "喝茶很香";
        const auto r = kavo_testing::chat_exchange(f.d.port(), "test-key", text);
        ASSERT_EQ(r.status, 200u) << i << ": " << r.body;
        const std::string reply = kavo_testing::chat_reply(r);
        static const std::regex card("✅ 已记入长期记忆 (CARD-[0-9]{4})");
        std::smatch m;
        if (std::regex_match(reply, m, card)) {
            kept[i] = m[1].str();
        } else {
            EXPECT_EQ(reply, "⚠ 成卡失败: File too large (os error 27)") << i;
            ++refused;
        }
    }
    EXPECT_TRUE(f.d.running());
    EXPECT_GE(kept.size(), 10u);
    EXPECT_GE(refused, 10);
    const std::string index = f.d.dir().read("data/index.log");
    EXPECT_LE(index.size(), kLimit);
    ASSERT_FALSE(index.empty());
    EXPECT_EQ(index.back(), '\n');
    EXPECT_EQ(static_cast<std::size_t>(std::count(index.begin(), index.end(), '\n')), kept.size());
    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();

    f.d.use_file_size_limit(std::nullopt);
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    for (int i = 0; i < kCards; ++i) {
        const auto before = f.model.requests().size();
        const auto r = kavo_testing::chat_exchange(f.d.port(), "test-key", first_word(i));
        ASSERT_EQ(r.status, 200u) << i << ": " << r.body;
        const auto asked = f.model.requests();
        std::string prompts;
        for (std::size_t q = before; q < asked.size(); ++q) prompts += asked[q].body;
        if (kept.contains(i)) EXPECT_NE(prompts.find("[" + kept[i] + "] "), std::string::npos) << i;
        else EXPECT_EQ(prompts.find("[CARD-"), std::string::npos) << i;
    }
    f.d.interrupt();
    EXPECT_EQ(f.d.wait_exit(), 0) << f.d.err();
}

// A model that never answers: each chat's call holds a connection, and with it a unit of the
// descriptor budget, until its 300 s limit. `chats` such chats are sent over kept-alive
// connections and left waiting; then `执行 date` is sent. Gives its reply and how long it took.
std::pair<std::string, std::chrono::milliseconds> command_behind_silent_chats(Daemon& d, FakeHttpServer& model,
                                                                              std::size_t chats) {
    std::vector<std::unique_ptr<kavo_testing::RawConnection>> hung;
    for (std::size_t i = 0; i < chats; ++i) {
        hung.push_back(std::make_unique<kavo_testing::RawConnection>(d.port()));
        EXPECT_TRUE(hung.back()->send(kept_alive_chat("等一个不会来的回答 " + std::to_string(i))));
    }
    // Every chat is asking the model, or the calls hold all they may and the rest wait.
    bool stuck = false;
    for (int i = 0; i < 2000 && !stuck; ++i) {
        stuck = model.requests().size() >= chats || d.out().find("描述符不足, 排队等候") != std::string::npos;
        if (!stuck) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(stuck) << model.requests().size() << " asked\n" << d.out();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = kavo_testing::chat_exchange(d.port(), "test-key", "执行 date");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(r.status, 200u) << r.body;
    return {kavo_testing::chat_reply(r), took};
}

// A command's start never waits behind model calls: at the least descriptor limit with one chat
// whose model never answers, and at 64 with a chat in every other connection slot, `执行 date`
// is answered at once. (The daemon is killed at the end: a stop would wait for the chats.)
TEST(Daemon, ACommandIsAnsweredAtOnceWhileModelCallsHang) {
    for (const auto& [at_least, chats] : {std::pair<bool, std::size_t>{true, 1}, {false, 15}}) {
        SCOPED_TRACE(chats);
        FakeHttpServer model;
        model.set_router([](const kavo_testing::RecordedRequest&) { return FakeReply::raw(""); });
        FakeOpenPlatform feishu;
        Daemon d(KAVO_BIN, kSample);
        d.use_model(model.base_url() + "/v1");
        d.use_feishu(feishu.base_url());
        std::uint64_t limit = 64;
        if (at_least) {
            // The least limit, as a start below it names it.
            d.use_descriptor_limit(10, 10);
            d.launch();
            ASSERT_EQ(d.wait_exit(), 1);
            std::smatch m;
            const std::string err = d.err();
            ASSERT_TRUE(std::regex_search(err, m, std::regex("it needs at least ([0-9]+)"))) << err;
            limit = std::stoull(m[1].str());
        }
        d.use_descriptor_limit(limit, limit);
        ASSERT_TRUE(d.start()) << d.out() << d.err();
        const auto [reply, took] = command_behind_silent_chats(d, model, chats);
        EXPECT_EQ(reply.rfind("✅ ok: ", 0), 0u) << reply;
        EXPECT_LT(took, 5s) << took.count() << " ms\n" << d.out();
        if (!at_least) {
            // More chats than the calls may hold: the ones that wait say so, once each.
            const auto lines = d.log_lines();
            const std::string waits = "kavo_core::budget: 描述符不足, 排队等候 what=HTTP 连接 127.0.0.1:" +
                                      std::to_string(model.port()) + " n=1";
            EXPECT_GE(std::count(lines.begin(), lines.end(), waits), 1) << d.out();
            EXPECT_LE(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), waits)), chats) << d.out();
        }
    }
}

// Approval cards go out when they are asked, behind no other card: with the platform taking
// 30 s over each card, six approvals asked one after another all reach it within 5 s. (The
// daemon is killed at the end: a stop would wait for the commands' approvals.)
TEST(Daemon, SixApprovalCardsReachAStalledPlatformAtOnce) {
    Fixture f;
    f.d.use_owners({"ou_owner"});
    ASSERT_TRUE(f.d.start()) << f.d.out() << f.d.err();
    // The conduct report and the daily report of the first pass, answered at once.
    ASSERT_TRUE(f.feishu.wait_for_messages(2, 20s)) << f.d.out();
    constexpr int kApprovals = 6;
    for (int i = 0; i < kApprovals; ++i)
        f.feishu.message().push(FakeReply(200, R"({"code":0,"msg":"success"})").after(30s));
    std::vector<std::unique_ptr<kavo_testing::RawConnection>> asking;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kApprovals; ++i) {
        asking.push_back(std::make_unique<kavo_testing::RawConnection>(f.d.port()));
        ASSERT_TRUE(asking.back()->send(kept_alive_chat(R"(执行 touch {\"path\":\"a)" + std::to_string(i) + R"(.txt\"})")));
        // One after another: requests of the same millisecond would share their id.
        bool pushed = false;
        for (int k = 0; k < 1000 && !pushed; ++k) {
            const std::string out = f.d.out();
            std::size_t n = 0;
            for (auto at = out.find("审批推送(终端通道)"); at != std::string::npos; at = out.find("审批推送(终端通道)", at + 1)) ++n;
            pushed = n > static_cast<std::size_t>(i);
            if (!pushed) std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(pushed) << f.d.out();
    }
    const bool all = f.feishu.wait_for_messages(2 + kApprovals, 5s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(all) << f.feishu.messages().size() - 2 << " of " << kApprovals << " cards within 5 s\n" << f.d.out();
    std::size_t cards = 0;
    for (const auto& m : f.feishu.messages()) cards += m.msg_type == "interactive";
    EXPECT_EQ(cards, static_cast<std::size_t>(kApprovals));
    EXPECT_LT(took, 5s);
}

// 40 chats from 8 clients at once, each answered by the model: how many were.
int forty_chats_from_eight_clients(const Daemon& d, std::vector<std::string>& other) {
    std::vector<std::future<std::vector<kavo_testing::RawResponse>>> clients;
    for (int c = 0; c < 8; ++c)
        clients.push_back(std::async(std::launch::async, [&d, c] {
            std::vector<kavo_testing::RawResponse> got;
            for (int i = 0; i < 5; ++i)
                got.push_back(kavo_testing::chat_exchange(d.port(), "test-key", fmt::format("第{}位的第{}句", c, i)));
            return got;
        }));
    int answered = 0;
    for (auto& c : clients)
        for (const auto& r : c.get()) {
            if (r.status == 200 && kavo_testing::chat_reply(r).starts_with("好的, 记下了")) ++answered;
            else other.push_back(std::to_string(r.status) + " " + r.body);
        }
    return answered;
}

// Under an address-space limit (a shell's `ulimit -v`, a service manager's LimitAS) the daemon
// reserves little beyond what it uses: at 300 and at 100 MiB it starts, answers 40 chats from
// 8 clients at once, and stops on the interrupt with status 0.
TEST(Daemon, UnderAnAddressSpaceLimitChatsFromManyClientsAreAllAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes reserve terabytes of address space for their shadow memory.
    GTEST_SKIP() << "not under a sanitizer";
#endif
    for (const std::uint64_t mib : {300, 100}) {
        Fixture f;
        f.model.set_router([](const kavo_testing::RecordedRequest&) { return model_answer("好的, 记下了"); });
        f.d.use_address_space_limit(mib << 20);
        ASSERT_TRUE(f.d.start()) << mib << " MiB\n" << f.d.out() << f.d.err();
        std::vector<std::string> other;
        EXPECT_EQ(forty_chats_from_eight_clients(f.d, other), 40) << mib << " MiB: " << (other.empty() ? "" : other.front());
        f.d.interrupt();
        EXPECT_EQ(f.d.wait_exit(), 0) << mib << " MiB\n" << f.d.err();
        EXPECT_EQ(f.d.err(), "") << mib << " MiB";
        EXPECT_EQ(f.d.out().find("bad_alloc"), std::string::npos) << mib << " MiB\n" << f.d.out();
    }
}

// Under a limit on its user's processes and threads (a shell's `ulimit -u`) a start that cannot
// get the runtime's threads ends with "Error:" and the system's reason, never by a signal; one
// that gets them serves, and a file thread it cannot get costs only the episode log.
TEST(Daemon, UnderAProcessLimitTheStartEndsWithTheCauseOrServes) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime starts threads of its own, which the limit refuses.
    GTEST_SKIP() << "not under ThreadSanitizer";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run the daemon as another user (the limit binds no root process)";
    // A user id that nothing else on the machine runs as, so the daemon's own threads are all it counts.
    constexpr uid_t kUser = 61234;
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    // The entry's thread and the other workers, Asio's resolver thread, two file threads.
    for (const std::uint64_t limit : {std::uint64_t{2}, std::uint64_t{workers}, std::uint64_t{workers + 1},
                                      std::uint64_t{workers + 3}}) {
        Fixture f;
        f.model.set_router([](const kavo_testing::RecordedRequest&) { return model_answer("好的, 记下了"); });
        f.d.use_process_limit(limit, kUser);
#if defined(__SANITIZE_ADDRESS__)
        // The leak check at the exit stops the process's threads from one more, which the limit refuses.
        f.d.set_env("ASAN_OPTIONS", "detect_leaks=0");
#endif
        const bool served = f.d.start();
        const bool runtime_fits = limit > workers;
        if (!runtime_fits || !served) {
            EXPECT_FALSE(runtime_fits) << limit << ": " << f.d.out() << f.d.err();
            EXPECT_EQ(f.d.wait_exit(), 1) << limit;
            EXPECT_EQ(f.d.err(), "Error: 运行时无法启动\n\nCaused by:\n    无法启动线程: Resource temporarily "
                                 "unavailable (os error 11)\n")
                << limit;
            continue;
        }
        const auto r = kavo_testing::chat_exchange(f.d.port(), "test-key", "你好");
        EXPECT_EQ(r.status, 200u) << limit;
        EXPECT_TRUE(kavo_testing::chat_reply(r).starts_with("好的, 记下了")) << limit << ": " << r.body;
        if (limit == workers + 1) {
            EXPECT_TRUE(f.d.wait_for_output("L1 落盘失败! error=无法启动线程: Resource temporarily unavailable (os error 11)"))
                << f.d.out();
        }
        f.d.interrupt();
        EXPECT_EQ(f.d.wait_exit(), 0) << limit << ": " << f.d.err();
    }
}

TEST(Daemon, TheTerminateSignalEndsItAtOnceWithoutTheStop) {
    Fixture f;
    ASSERT_TRUE(f.d.start()) << f.d.err();
    f.d.terminate();
    EXPECT_EQ(f.d.wait_exit(), 128 + SIGTERM);
    EXPECT_EQ(f.d.out().find("收到终止信号"), std::string::npos);
}

}  // namespace
