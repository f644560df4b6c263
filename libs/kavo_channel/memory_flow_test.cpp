/*
 * Tests the conversation pipeline of memory_flow: the identity text, the proposal parser and
 * mem_answer run end to end. The Pipeline fixture opens a set of test layers with a command table,
 * drives mem_answer to completion on them, and scripts the fake model's answers per operation.
 * Each test then checks the result against what the layers kept: card files, the day's episode
 * file, the audit log, log lines captured for the fixture's life, and the exact prompts the fake
 * model received, two of them compared byte for byte with golden files. EnvGuard pins KAVO_BODY so
 * the identity text in those prompts is fixed.
 */
#include "kavo_channel/memory_flow.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kavo_brain/router.hpp"

#include "kavo_channel/report.hpp"
#include "kavo_core/fs.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"
#include "kavo_memory/distill.hpp"
#include "kavo_memory/store.hpp"
#include "kavo_testing/fake_http_server.hpp"
#include "kavo_testing/layers.hpp"

namespace {

namespace fs = std::filesystem;
namespace mf = kavo_channel::memory_flow;
using kavo_testing::FakeBrain;
using Op = kavo_testing::FakeBrain::Op;
using V = std::vector<std::string>;

// Sets or unsets an environment variable for one test and puts the old value back.
class EnvGuard {
public:
    // The old value is read before it is overwritten; a null value means "unset" rather than "set
    // to empty", which identity() treats differently.
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Restores on scope exit, so a failing EXPECT in the test body cannot leak the variable into
    // later tests.
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; every use here passes a string
    // literal.
    const char* name_;
    // Empty when the variable was unset before, so the destructor unsets it again instead of
    // setting it to "".
    std::optional<std::string> old_;
};

// Reads a golden file from the test data folder and throws with the whole error chain, so a
// missing golden fails the test instead of comparing against "".
std::string golden(const char* name) {
    auto t = kavo_core::fs::read_file(fs::path(KAVO_CHANNEL_TESTDATA) / name);
    if (!t) throw std::runtime_error(t.error().chain());
    return *t;
}

// A registered command that prints its argument: the test helper's "streams" mode.
constexpr std::string_view kProbe = R"(
[[command]]
name = "probe"
level = "read"
executable = "{child}"
argv = ["streams", "{out}", "", "0"]
params = { out = "str:0..300" }
description = "回显探针"
)";

// The same tag the real router appends after a manager-tier answer (see the hung-economy test), so
// scripted answers look like real ones.
constexpr std::string_view kTag = "\n\n[本次由 manager 档 m1 作答]";

// Every test opens the layers with open() before ask(); cap records log lines from construction
// on, so tests clear it before the call they inspect.
struct Pipeline : ::testing::Test {
    kavo_testing::Layers L;
    kavo_core::log::Capture cap;

    // Defaults to the probe command table; passing "" registers no commands at all.
    void open(std::string_view commands = kProbe) { L.open(std::string(commands), "", EXEC_CHILD); }

    // Passes the fixture's shares of every layer and leaves care_limit at its default; L.run
    // blocks until the coroutine finishes.
    kavo_core::Result<std::string> ask(std::string text, std::string actor = "api") {
        return L.run(mf::mem_answer(std::move(actor), std::move(text), L.brain, L.memory, L.care, L.exec, L.skills));
    }
    // A failed call is reported with its full chain but still yields "", so the test goes on and
    // shows its other differences.
    std::string reply(std::string text) {
        auto r = ask(std::move(text));
        EXPECT_TRUE(r.has_value()) << r.error().chain();
        return r.value_or("");
    }
    // 1000 is more than any test writes, so this is every line recorded today, including lines
    // that are not valid JSON.
    V episodes() { return L.memory->read_recent(1000); }
};

// --------------------------------------------------------------------------------------
// Identity text

TEST(Identity, TemplateAndDeviceName) {
    // The template's byte count; any edit to its text changes this number and both golden prompts.
    EXPECT_EQ(mf::IDENTITY_TEMPLATE.size(), 1162u);
    const std::string tmpl(mf::IDENTITY_TEMPLATE);
    // Replaces the first "{BODY}" (6 bytes), the expected result for a given device name.
    auto with = [&](std::string_view body) {
        std::string t = tmpl;
        t.replace(t.find("{BODY}"), 6, body);
        return t;
    };
    struct Case {
        const char* value;  // nullptr: unset
        std::string want;
    } cases[] = {
        {nullptr, with("阿砚的盒子")},
        {"工控机-3", with("工控机-3")},
        {"", with("")},
        {"\xff\xfe", with("阿砚的盒子")},  // not UTF-8: as if unset
    };
    // Each case gets its own guard in the loop body, so the variable is restored before the next
    // case sets it.
    for (const auto& c : cases) {
        EnvGuard env("KAVO_BODY", c.value);
        // Unset and non-UTF-8 both fall back to the default name, while a set but empty value
        // yields an empty name.
        EXPECT_EQ(mf::identity(), c.want) << (c.value ? c.value : "(unset)");
    }
    // With an empty name the placeholder disappears entirely: 1162 - 6 = 1156 bytes, and the words
    // around it meet.
    EnvGuard empty("KAVO_BODY", "");
    EXPECT_NE(mf::identity().find("运行在上。"), std::string::npos);
    EXPECT_EQ(mf::identity().size(), 1162u - 6u);
    // Three line feeds separate the four blocks, and there is none at the end.
    EXPECT_EQ(std::count(tmpl.begin(), tmpl.end(), '\n'), 3);
    EXPECT_FALSE(tmpl.ends_with("\n"));
}

// --------------------------------------------------------------------------------------
// Proposal marker

TEST(ParseExecProposal, Table) {
    using P = std::optional<std::pair<std::string, std::string>>;
    // The table traces the parser's rules: the name runs from "[[EXEC " to the first blank or line
    // feed (a tab does not end it) and is trimmed; the parameters run from the first "{" after the
    // name to the answer's last "}". With two markers the span reaches the second one's "}", so
    // params swallow the rest of the first marker and the whole second marker.
    struct Case {
        std::string answer;
        P want;
    } cases[] = {
        {"我查一下。\n[[EXEC df {\"path\":\"/\"}]]" + std::string(kTag), P{{"df", "{\"path\":\"/\"}"}}},
        {"没有提议" + std::string(kTag), std::nullopt},
        {"[[EXEC df", std::nullopt},                     // nothing after the name
        {"[[EXEC\tdf {}]]", std::nullopt},               // the marker needs its blank
        {"[[exec df {}]]", std::nullopt},                // and its capitals
        {"[[EXEC df]]\n说明", P{{"df]]", "{}"}}},         // name glued to the brackets
        {"[[EXEC df\n{\"a\":1}", P{{"df", "{\"a\":1}"}}},  // a line feed separates too
        {"[[EXEC  df {}", P{{"", "{}"}}},                // an empty name is still a proposal
        {"[[EXEC rm -rf {}]]", P{{"rm", "{}"}}},         // a name never holds a blank,
        {"[[EXEC \u3000rm\u3000 {}]]", P{{"rm", "{}"}}},  // nor white space at either end;
        {"[[EXEC rm\t-rf {}]]", P{{"rm\t-rf", "{}"}}},   // other white space stays in it
        {"[[EXEC df } 后面没有", P{{"df", "{}"}}},        // "}" before any "{"
        {"[[EXEC df {没有闭合", P{{"df", "{}"}}},
        {"[[EXEC df{\"a\":1} ]]", P{{"df{\"a\":1}", "{}"}}},
        {"[[EXEC a {\"x\":1}]] 再来 [[EXEC b {\"y\":2}]]", P{{"a", "{\"x\":1}]] 再来 [[EXEC b {\"y\":2}"}}},
        {"[[EXEC a {\"x\":1}]] 再来 [[EXEC b]]", P{{"a", "{\"x\":1}"}}},
        {"前文 } [[EXEC a  {\"x\":1}", P{{"a", "{\"x\":1}"}}},  // a "}" before the marker is not looked at
    };
    // The answer is printed on failure so the failing case can be seen.
    for (const auto& c : cases) EXPECT_EQ(mf::parse_exec_proposal(c.answer), c.want) << c.answer;
}

// --------------------------------------------------------------------------------------
// Built-in commands

TEST_F(Pipeline, BuiltInsAnswerWithoutTheModelAndRecordNothing) {
    // Built-ins are matched on the whole text: a "remember" prefix that asks for the list, and a
    // polite request for the conduct report, are both caught.
    open();
    const std::string no_cards = "我还没记下任何事, 您说'记住 xxx'我就开始记。";
    struct Case {
        std::string text;
        std::string want;  // exact reply; empty: checked below
    } cases[] = {
        {"记住了哪些", no_cards},          // begins with 记住 but lists
        {"你都记着我哪些事?", no_cards},
        {"请给我品行报告, 谢谢", ""},
    };
    // The report case is compared with conduct_report called directly on the same memory and care
    // layers and the audit path the header names.
    for (const auto& c : cases) {
        const std::string r = reply(c.text);
        if (!c.want.empty()) EXPECT_EQ(r, c.want) << c.text;
        else EXPECT_EQ(r, kavo_channel::autoloop::conduct_report(*L.memory, *L.care, "data/audit.log")) << c.text;
    }
    // None of the built-ins writes a card, calls the model, creates the episode file or counts a
    // turn.
    EXPECT_TRUE(L.memory->list_cards().empty());
    EXPECT_TRUE(L.brain->calls().empty());
    EXPECT_FALSE(fs::exists(L.episode_file()));
    EXPECT_EQ(L.memory->turn_count.load(), 0u);
}

// The expected triggers show the card maker's rule: leading colons, commas and blanks after the
// prefix are dropped; ASCII words are lowercased; runs of Chinese become overlapping two-character
// pairs; repeats are dropped; at most 12 triggers are kept.
TEST_F(Pipeline, ManualCards) {
    open();
    struct Case {
        std::string text;
        std::string core;  // the body after "## 核心\n"
        V triggers;
    } cases[] = {
        {"记住：：、 老婆生日三月八号", "老婆生日三月八号", {"老婆", "婆生", "生日", "日三", "三月", "月八", "八号"}},
        {"记住:、：: 、Wi-Fi 密码在冰箱上 ", "Wi-Fi 密码在冰箱上 ", {"wi", "fi", "密码", "码在", "在冰", "冰箱", "箱上"}},
        {"记住", "", {}},
        // 30 distinct words and repeats: the first 12 distinct ones.
        {"记住 a01 a01 a02 a03 a02 a04 a05 a06 a07 a08 a09 a10 a11 a12 a13 a14 a15 a16 a17 a18 a19 a20 a21 a22 a23 "
         "a24 a25 a26 a27 a28 a29 a30",
         "a01 a01 a02 a03 a02 a04 a05 a06 a07 a08 a09 a10 a11 a12 a13 a14 a15 a16 a17 a18 a19 a20 a21 a22 a23 a24 "
         "a25 a26 a27 a28 a29 a30",
         {"a01", "a02", "a03", "a04", "a05", "a06", "a07", "a08", "a09", "a10", "a11", "a12"}},
    };
    // Cards are numbered from 1 in the order written, so case n becomes CARD-000n.
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        char id[16];
        std::snprintf(id, sizeof id, "CARD-%04d", n);
        EXPECT_EQ(reply(c.text), std::string("✅ 已记入长期记忆 ") + id) << c.text;
        // Manual cards go to the warm tier folder, one Markdown file per card id.
        auto text = kavo_core::fs::read_text(L.dir / "data/cards/warm" / (std::string(id) + ".md"));
        ASSERT_TRUE(text) << id;
        const auto card = kavo_memory::store::parse_card(*text);
        // Every manual card gets the same domain, salience and source whatever its text.
        EXPECT_EQ(card.meta.domain, "people/promise");
        EXPECT_EQ(card.meta.salience, "high");
        EXPECT_EQ(card.meta.source, "manual");
        EXPECT_EQ(card.meta.triggers, c.triggers) << c.text;
        // The card reader trims the body; the stored text keeps the core as given.
        EXPECT_NE(text->find("## 情境\n阿砚口述叮嘱\n## 核心\n" + c.core), std::string::npos) << c.text;
    }
    // The list shows them all: id, salience, tier/domain.
    EXPECT_EQ(reply("记着我哪些事"), "我目前记着 4 件事:\nCARD-0001 [high] warm/people/promise\n"
                                     "CARD-0002 [high] warm/people/promise\nCARD-0003 [high] warm/people/promise\n"
                                     "CARD-0004 [high] warm/people/promise");
    // Time words in a manual card start no care extraction.
    EXPECT_TRUE(L.brain->calls().empty());
    // A manual card records no episode either.
    EXPECT_FALSE(fs::exists(L.episode_file()));
}

// A plain file where the warm tier folder should be makes the card write fail; the failure comes
// back as a reply, not as an error.
TEST_F(Pipeline, ManualCardWriteFailureIsAReply) {
    open();
    fs::remove_all(L.dir / "data/cards/warm");
    L.dir.write("data/cards/warm", "a file where the tier folder belongs");
    auto r = ask("记住 钥匙在门口");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->starts_with("⚠ 成卡失败: ")) << *r;
    // The error's own text follows the prefix, so the reply is longer than the prefix alone.
    EXPECT_GT(r->size(), std::string("⚠ 成卡失败: ").size());
}

// Only a text that starts exactly with the prefix is a manual card; one leading blank sends it to
// the model.
TEST_F(Pipeline, ABlankBeforeRememberGoesToTheModel) {
    open();
    L.brain->push(Op::chat, FakeBrain::answer("好的" + std::string(kTag)));
    EXPECT_EQ(reply(" 记住这个"), "好的" + std::string(kTag));
    EXPECT_EQ(L.brain->count(Op::chat), 1u);
    EXPECT_TRUE(L.memory->list_cards().empty());
}

// --------------------------------------------------------------------------------------
// The prompt

TEST_F(Pipeline, GoldenPromptWithEveryBlock) {
    // Two skills, with tags that the question's words can match.
    L.dir.write("data/skills/plc-debug/SKILL.md", "---\ndescription: PLC 调试步骤\ntags: [变频器, 接线]\n---\n先断电。\n再接线。\n");
    L.dir.write("data/skills/photo-sort/SKILL.md", "---\ndescription: 整理照片\ntags: [相册]\n---\n按日期分。\n");
    open();
    // One MCP server offers two tools, one with a schema and one without; the second server offers
    // none and must not appear in the prompt.
    const auto tools = L.dir.write("web-tools.json", R"({"tools":[
        {"name":"lookup","description":"查资料","inputSchema":{"type":"object",
         "properties":{"q":{"type":"string"},"n":{"type":"integer"}},"required":["q"]}},
        {"name":"ping","description":"Ping"}]})");
    const auto none = L.dir.write("no-tools.json", R"({"tools":[]})");
    L.install_mcp("[[server]]\nname = \"web\"\ncommand = \"" FAKE_MCP "\"\nargs = [\"--tools-file\", \"" +
                  tools.string() + "\"]\nlevel = \"write\"\n\n[[server]]\nname = \"blank\"\ncommand = \"" FAKE_MCP
                  "\"\nargs = [\"--tools-file\", \"" + none.string() + "\"]\n");
    // Two cards whose triggers occur in the question, so recall finds both (the logged n is 2).
    ASSERT_TRUE(L.memory->add_card("craft", "normal", {"变频器"}, "变频器先看参数。", "manual"));
    ASSERT_TRUE(L.memory->add_card("craft", "normal", {"接线"}, "接线前先断电。", "manual"));
    // A 500-character reply; the golden fixes how it, the one-sided lines and the malformed line
    // appear among the recent conversation.
    std::string long_reply;
    for (int i = 0; i < 150; ++i) long_reply += "甲";
    for (int i = 0; i < 350; ++i) long_reply += "乙";
    ASSERT_TRUE(L.run(L.memory->append_episode("chat", "ou_1", "早上好", long_reply)));
    ASSERT_TRUE(L.run(L.memory->append_episode("chat", "ou_1", "", "只有回答")));
    // Written directly, bypassing append_episode, so the day's file holds a line that is not JSON.
    ASSERT_TRUE(kavo_core::fs::Appender().append(L.episode_file(), "{\"text\": 不是 JSON\n"));
    ASSERT_TRUE(L.run(L.memory->append_episode("chat", "ou_1", "只有问题", "")));
    EnvGuard body("KAVO_BODY", "测试盒");
    L.brain->push(Op::chat, FakeBrain::answer("先断电再接。" + std::string(kTag)));
    // The question contains a time word, so care extraction asks the economy tier; "[]" means
    // nothing is noted.
    L.brain->otherwise(Op::chat_econ, FakeBrain::answer("[]"));
    // Drops the log lines from setup so the counts below cover this call only.
    cap.clear();

    EXPECT_EQ(reply("变频器接线怎么弄? 明天要用"), "先断电再接。" + std::string(kTag));
    const V prompts = L.brain->prompts(Op::chat);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0], golden("prompt_full.txt"));

    auto recalled = cap.find("记忆召回命中, 已注入上下文");
    ASSERT_EQ(recalled.size(), 1u);
    EXPECT_EQ(recalled[0].level, kavo_core::log::Level::info);
    EXPECT_EQ(recalled[0].target, "kavo_channel::memory_flow");
    EXPECT_EQ(*recalled[0].field("n"), "2");
    // Only one skill's full text is injected; the other appears in the skill directory only.
    auto skilled = cap.find("技能全文召回, 已注入上下文");
    ASSERT_EQ(skilled.size(), 1u);
    EXPECT_EQ(skilled[0].level, kavo_core::log::Level::info);
    EXPECT_EQ(skilled[0].target, "kavo_channel::memory_flow");
    EXPECT_EQ(*skilled[0].field("n"), "1");
    // "[]" from the extraction: no note, and the exchange is the fifth line of the day.
    EXPECT_EQ(L.brain->count(Op::chat_econ), 1u);
    // Four lines were written before, the malformed one included, so this exchange is the fifth.
    EXPECT_EQ(episodes().size(), 5u);
}

TEST_F(Pipeline, GoldenPromptWithOnlyTheFixedBlocks) {
    // No commands, no cards, no skills, and the default device name: the prompt keeps only the
    // blocks that are always present.
    open("");
    EnvGuard body("KAVO_BODY", nullptr);
    L.brain->push(Op::chat, FakeBrain::answer("你好!" + std::string(kTag)));
    EXPECT_EQ(reply("你好"), "你好!" + std::string(kTag));
    ASSERT_EQ(L.brain->count(Op::chat), 1u);
    EXPECT_EQ(L.brain->prompts(Op::chat)[0], golden("prompt_minimal.txt"));
    EXPECT_FALSE(cap.contains("记忆召回命中, 已注入上下文"));
    EXPECT_FALSE(cap.contains("技能全文召回, 已注入上下文"));
}

// The listing follows exec->list() in order, joined by "; " as name(level): description; the name
// registered as "Lamp" is listed as "lamp".
TEST_F(Pipeline, CommandsAreListedInTheLayersOrderAndEmptyToolTablesAreLeftOut) {
    open(std::string(kProbe) + R"(
[[command]]
name = "Lamp"
level = "action"
executable = "/bin/echo"
argv = ["on"]
description = "开灯"
)");
    const auto none = L.dir.write("no-tools.json", R"({"tools":[]})");
    L.install_mcp("[[server]]\nname = \"blank\"\ncommand = \"" FAKE_MCP "\"\nargs = [\"--tools-file\", \"" +
                  none.string() + "\"]\n");
    // Answers every chat call, however many the test makes.
    L.brain->otherwise(Op::chat, FakeBrain::answer("嗯"));
    reply("开一下灯");
    const std::string prompt = L.brain->prompts(Op::chat).at(0);
    std::string listed;
    for (const auto& c : L.exec->list()) listed += (listed.empty() ? "" : "; ") + c.name + "(" + c.level + "): " + c.description;
    EXPECT_NE(prompt.find("\n\n【可用指令】" + listed + "\n(提议执行时"), std::string::npos) << prompt;
    EXPECT_NE(listed.find("lamp(action): 开灯"), std::string::npos);
    // A server whose tool list is empty adds no MCP block at all.
    EXPECT_EQ(prompt.find("【MCP工具】"), std::string::npos);
}

// --------------------------------------------------------------------------------------
// Model road: errors, proposals, episodes, turns, care notes

TEST_F(Pipeline, AModelErrorIsReturnedUnchangedAndRecordsNothing) {
    // The error's top message passes through unchanged; no episode, no counted turn, and no care
    // extraction even though the text has a time word.
    open();
    L.brain->push(Op::chat, FakeBrain::failure("全部模型档熔断中(欠费/断供), 任务暂停"));
    auto r = ask("明天下午三点开会");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().top(), "全部模型档熔断中(欠费/断供), 任务暂停");
    EXPECT_FALSE(fs::exists(L.episode_file()));
    EXPECT_EQ(L.memory->turn_count.load(), 0u);
    EXPECT_EQ(L.brain->count(Op::chat_econ), 0u);
}

TEST_F(Pipeline, AProposalRunsOnceAndItsOutcomeJoinsTheReply) {
    open();
    // The same key appears twice in one parameter object.
    const std::string dup = R"({"out":"harmless",)" + std::string(70, ' ') + R"("out":"EVIL-ARG"})";
    struct Case {
        std::string answer;
        std::string note;
        std::string cmd, params;
    } cases[] = {
        {"我看看。\n[[EXEC probe {\"out\":\"42\"}]]" + std::string(kTag), "\n\n🔧 已执行 probe: ok: 42", "probe",
         "{\"out\":\"42\"}"},
        {"[[EXEC nothere {}]]" + std::string(kTag), "\n\n🔧 nothere 未执行: 未注册指令: nothere", "nothere", "{}"},
        {"[[EXEC  x]]" + std::string(kTag), "\n\n🔧  未执行: 未注册指令: ", "", "{}"},
        // A key given twice is refused before anything runs (the reader would keep the last).
        {"[[EXEC probe " + dup + "]]" + std::string(kTag), "\n\n🔧 probe 未执行: 参数含重复键: out", "probe", dup},
    };
    // Each case scripts exactly one chat answer, so the reply is that answer plus the execution
    // note.
    for (const auto& c : cases) {
        cap.clear();
        L.brain->push(Op::chat, FakeBrain::answer(c.answer));
        const std::string r = reply("帮我查一下");
        EXPECT_EQ(r, c.answer + c.note);
        auto logged = cap.find("模型提议执行, 过权限链");
        ASSERT_EQ(logged.size(), 1u) << c.answer;
        EXPECT_EQ(logged[0].level, kavo_core::log::Level::info);
        EXPECT_EQ(logged[0].target, "kavo_channel::memory_flow");
        // The log line carries the name and parameters exactly as the parser returned them, the
        // empty name included.
        EXPECT_EQ(*logged[0].field("cmd"), c.cmd);
        EXPECT_EQ(*logged[0].field("params"), c.params);
        // The episode holds the reply with its note.
        auto last = kavo_core::json::parse(episodes().back());
        ASSERT_TRUE(last);
        // The recorded episode holds the reply with its note.
        EXPECT_EQ((*last)["reply"], r);
    }
    // One audit line per dispatch, and the outcome never went back to the model.
    auto audit = kavo_core::fs::read_text(L.dir / "data/audit.log");
    ASSERT_TRUE(audit);
    // One audit line for each of the four dispatches, the refused and unregistered ones included.
    EXPECT_EQ(std::count(audit->begin(), audit->end(), '\n'), 4);
    EXPECT_NE(audit->find(R"("result":"invalid:参数含重复键: out")"), std::string::npos);
    // Four cases, four chat calls: the execution outcome is appended to the reply and never sent
    // back to the model.
    EXPECT_EQ(L.brain->count(Op::chat), 4u);
}

// Pins the exact bytes of an episode line: keys in alphabetical order, JSON escapes for quotes,
// backslashes, tabs and line feeds, and one line feed at the end.
TEST_F(Pipeline, EpisodeLineBytes) {
    open();
    const std::string text = "他说\"好\"\n然后\\走了";
    const std::string answer = "知道了\t" + std::string(kTag);
    L.brain->push(Op::chat, FakeBrain::answer(answer));
    EXPECT_EQ(reply(text), answer);
    auto file = kavo_core::fs::read_text(L.episode_file());
    ASSERT_TRUE(file);
    std::smatch m;
    const std::string& f = *file;
    ASSERT_TRUE(std::regex_search(f, m, std::regex("\"id\":\"evt-([0-9]+)\".*\"ts\":([0-9]+)\\}\n$")));
    const std::string id = m[1], ts = m[2];
    // The number in the id is not above ts and within 1000 of it.
    EXPECT_LE(std::stoull(id), std::stoull(ts));
    EXPECT_LE(std::stoull(ts) - std::stoull(id), 1000u);
    EXPECT_EQ(f, "{\"actor\":\"api\",\"channel\":\"chat\",\"id\":\"evt-" + id + "\",\"reply\":\"知道了\\t\\n\\n[本次由 manager 档 m1 作答]\","
                 "\"text\":\"他说\\\"好\\\"\\n然后\\\\走了\",\"ts\":" + ts + "}\n");
}

// A turn is counted only after its episode is written, and every fifth count starts one
// distillation.
TEST_F(Pipeline, EveryFifthRecordedExchangeStartsOneDistillation) {
    open();
    L.brain->otherwise(Op::chat, FakeBrain::answer("好" + std::string(kTag)));
    // The first distillation files a card; the second is told "NONE" and files nothing.
    L.brain->push(Op::distill, FakeBrain::answer(
                                   R"({"domain":"craft/plc","salience":"affective","triggers":["变频器","接地"],"body":"## 核心\n先接地"})" +
                                   std::string(kTag)));
    L.brain->push(Op::distill, FakeBrain::answer("NONE" + std::string(kTag)));
    for (int i = 1; i <= 4; ++i) reply("问题 " + std::to_string(i));
    EXPECT_EQ(L.brain->count(Op::distill), 0u);
    reply("问题 5");
    ASSERT_EQ(L.brain->count(Op::distill), 1u);

    // The segment is the day's lines so far (five here), this exchange included.
    const V five = episodes();
    ASSERT_EQ(five.size(), 5u);
    std::string segment;
    for (const auto& l : five) segment += (segment.empty() ? "" : "\n") + l;
    // The distillation prompt is the fixed prompt followed by the day's lines joined by line
    // feeds, the fifth exchange included.
    EXPECT_EQ(L.brain->prompts(Op::distill)[0], std::string(kavo_memory::distill::DISTILL_PROMPT) + segment);
    // The card's source names the fifth episode.
    auto fifth = kavo_core::json::parse(five.back());
    ASSERT_TRUE(fifth);
    const std::string ref =
        "episodes/" + kavo_memory::store::chrono_lite_today() + ".jsonl#" + (*fifth)["id"].get<std::string>();
    auto card = kavo_core::fs::read_text(L.dir / "data/cards/warm/CARD-0001.md");
    ASSERT_TRUE(card);
    const auto parsed = kavo_memory::store::parse_card(*card);
    EXPECT_EQ(parsed.meta.source, ref);
    // The model asked for "affective" salience; the card is stored as "high".
    EXPECT_EQ(parsed.meta.salience, "high");
    EXPECT_EQ(parsed.meta.domain, "craft/plc");
    auto filed = cap.find("自动蒸馏成卡 ✓");
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(*filed[0].field("card"), "CARD-0001");

    // A failed append is not counted: the tenth success, not the tenth try, starts the next.
    for (int i = 6; i <= 8; ++i) reply("问题 " + std::to_string(i));
    const fs::path folder = L.dir / "data/episodes";
    // A file in place of the episodes folder makes the next append fail.
    fs::rename(folder, L.dir / "data/episodes-away");
    L.dir.write("data/episodes", "a file where the folder belongs");
    cap.clear();
    reply("问题 丢失");
    auto lost = cap.find("L1 落盘失败!");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].level, kavo_core::log::Level::warn);
    EXPECT_EQ(lost[0].target, "kavo_channel::memory_flow");
    // The operating system's message is logged as the error field.
    EXPECT_EQ(*lost[0].field("error"), "Not a directory (os error 20)");
    fs::remove(folder);
    fs::rename(L.dir / "data/episodes-away", folder);
    reply("问题 9");
    EXPECT_EQ(L.brain->count(Op::distill), 1u);
    // Nine successful appends out of ten tries: the lost one is not counted.
    EXPECT_EQ(L.memory->turn_count.load(), 9u);
    reply("问题 10");
    // The tenth success starts the second distillation, over all ten of the day's lines.
    ASSERT_EQ(L.brain->count(Op::distill), 2u);
    const V ten = episodes();
    ASSERT_EQ(ten.size(), 10u);
    segment.clear();
    for (const auto& l : ten) segment += (segment.empty() ? "" : "\n") + l;
    EXPECT_EQ(L.brain->prompts(Op::distill)[1], std::string(kavo_memory::distill::DISTILL_PROMPT) + segment);
    EXPECT_TRUE(cap.contains("本段对话无长期价值, 不成卡"));
    // Successes 11 to 15 start exactly one more.
    for (int i = 11; i <= 15; ++i) reply("问题 " + std::to_string(i));
    EXPECT_EQ(L.brain->count(Op::distill), 3u);
}

// The care note is added after the execution note, and only to the reply sent out.
TEST_F(Pipeline, CareNoteFollowsTheReplyButNotTheEpisode) {
    open();
    const std::string answer = "好的, 我会提醒。\n[[EXEC probe {\"out\":\"ok\"}]]" + std::string(kTag);
    L.brain->push(Op::chat, FakeBrain::answer(answer));
    L.brain->push(Op::chat_econ,
                  FakeBrain::answer(R"(好的: [{"what":"交电费","due":"2030-01-02T09:00","lead_s":3600},)"
                                    R"({"what":"取快递","due":"2030-01-03 18:30"}])"));
    const std::string text = "后天记得交电费, 还有取快递";
    const std::string r = reply(text);
    const std::string with_note = answer + "\n\n🔧 已执行 probe: ok: ok";
    EXPECT_EQ(r, with_note +
                     "\n\n📝 我记下了, 对吗?\nCARE-001 交电费(到期 2030-01-02 09:00)\nCARE-003 取快递(到期 2030-01-03 18:30)\n"
                     "(回『对』确认 / 『不对』撤销)");
    // Each line starts with the id the care engine gave (its numbering skips ahead).
    // The request saw the reply with its execution note.
    ASSERT_EQ(L.brain->count(Op::chat_econ), 1u);
    // The extraction prompt ends with the owner's text and the reply carrying its execution note.
    EXPECT_TRUE(L.brain->prompts(Op::chat_econ)[0].ends_with("对话: " + text + "\n(回复)" + with_note));
    auto last = kavo_core::json::parse(episodes().back());
    ASSERT_TRUE(last);
    // The episode was recorded before the care note was added.
    EXPECT_EQ((*last)["reply"], with_note);
    EXPECT_EQ(L.care->list_text(), "CARE-001 [待确认] 交电费\nCARE-003 [待确认] 取快递");
}

// The economy tier hangs (its server takes the request and never answers) while the manager
// answers: the owner's answer goes out when the extraction's limit runs out, without a note
// or a care, long before the model call's own limit (300 s).
TEST_F(Pipeline, AHungEconomyTierHoldsTheAnswerOnlyForTheExtractionLimit) {
    // A real router is used so the economy tier's request can hang at the HTTP level.
    open();
    kavo_testing::FakeHttpServer manager;
    kavo_testing::FakeHttpServer economy;
    manager.push(kavo_testing::FakeReply(200, R"({"choices":[{"message":{"role":"assistant","content":"歇一会儿吧"}}]})"));
    economy.push(kavo_testing::FakeReply::raw(""));
    EnvGuard manager_key("KAVO_TEST_MANAGER_KEY", "k-m");
    EnvGuard economy_key("KAVO_TEST_ECONOMY_KEY", "k-e");
    kavo_brain::RouterCfg cfg;
    cfg.manager = {manager.base_url() + "/v1", "m1", "KAVO_TEST_MANAGER_KEY"};
    cfg.fallback = {economy.base_url() + "/v1", "m2", "KAVO_TEST_ECONOMY_KEY"};
    auto brain = std::make_shared<kavo_brain::Router>(cfg);

    boost::asio::io_context io;
    // The care limit is cut to 200 ms; the future lets this thread wait with its own 60-second
    // bound.
    auto answer = boost::asio::co_spawn(
        io, mf::mem_answer("api", "我有一点累", brain, L.memory, L.care, L.exec, L.skills, std::chrono::milliseconds(200)),
        boost::asio::use_future);
    std::thread runner([&io] { io.run(); });
    const bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Shows the extraction had started before the answer came out.
    EXPECT_TRUE(economy.wait_for_requests(1, std::chrono::seconds(1))) << "the extraction was asked";
    // The result is read only if it arrived, because get() would block on a held answer.
    if (answered) {
        const auto r = answer.get();
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(*r, "歇一会儿吧\n\n[本次由 manager 档 m1 作答]");
    }
    // The model call is still held; the context's end drops it.
    io.stop();
    runner.join();
    // Checked only after join, because leaving this test early with a joinable std::thread would
    // call std::terminate.
    ASSERT_TRUE(answered) << "the answer waited for the economy tier";
    const auto asked = economy.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].body.find("我有一点累"), std::string::npos);
    // The cut-short extraction noted nothing, but the exchange was still recorded.
    EXPECT_EQ(L.care->list_text(), "我心里还没有惦记的事。");
    EXPECT_EQ(episodes().size(), 1u);
}

// The episode folder is replaced by a file; the reply still gets its care note, and the lost
// episode is only logged.
TEST_F(Pipeline, CareExtractionRunsEvenWhenTheEpisodeIsLost) {
    open();
    fs::remove_all(L.dir / "data/episodes");
    L.dir.write("data/episodes", "x");
    L.brain->push(Op::chat, FakeBrain::answer("好"));
    L.brain->push(Op::chat_econ, FakeBrain::answer(R"([{"what":"开会","due":"2030-05-01T10:00"}])"));
    EXPECT_EQ(reply("下周开会"), "好\n\n📝 我记下了, 对吗?\nCARE-001 开会(到期 2030-05-01 10:00)\n(回『对』确认 / 『不对』撤销)");
    EXPECT_TRUE(cap.contains("L1 落盘失败!"));
}

// Bytes that are not valid UTF-8 become U+FFFD (EF BF BD) in the reply, the prompt and the episode
// line alike.
TEST_F(Pipeline, TextsThatAreNotUtf8ReachTheModelAndTheLogCleaned) {
    open();
    L.brain->push(Op::chat, FakeBrain::answer("收到\xff"));
    const std::string r = reply("坏\xff字");
    EXPECT_EQ(r, "收到\xEF\xBF\xBD");
    const std::string prompt = L.brain->prompts(Op::chat).at(0);
    EXPECT_TRUE(kavo_core::text::is_valid_utf8(prompt));
    EXPECT_TRUE(prompt.ends_with("【阿砚问题】坏\xEF\xBF\xBD字"));
    auto file = kavo_core::fs::read_file(L.episode_file());
    ASSERT_TRUE(file);
    EXPECT_TRUE(kavo_core::text::is_valid_utf8(*file));
    EXPECT_NE(file->find("\"text\":\"坏\xEF\xBF\xBD字\""), std::string::npos) << *file;
}

}  // namespace
