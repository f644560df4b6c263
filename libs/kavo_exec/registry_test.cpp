/*
 * Exercises the command registry in two halves. The load tests write a commands file into a
 * temporary folder that is also the working directory, then load it by relative path. They check
 * the "sh" ban, the existence check, NUL refusal, all-or-nothing loading, name folding, defaults
 * and the TOML reader's strictness. The grammar tests pass a spec and JSON arguments through
 * `run`, which reduces the result to an Outcome. They cover each parameter kind, NUL handling,
 * missing and unknown parameters, template filling and the byte order of checks, and check_one is
 * tested for where it splits kind from constraint.
 */
#include "kavo_exec/registry.hpp"

#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavo_testing/temp_dir.hpp"

namespace kavo_exec::registry {
namespace {

using kavo_testing::ChangeDir;
using kavo_testing::TempDir;
using ::testing::HasSubstr;

std::string command(std::string_view name, std::string_view exe, std::string_view extra = "") {
    return "[[command]]\nname = \"" + std::string(name) + "\"\nlevel = \"read\"\nexecutable = \"" + std::string(exe) +
           "\"\nargv = []\ndescription = \"d\"\n" + std::string(extra);
}

// The load runs in a fresh working directory so that relative executables are looked up
// there and nowhere else.
class RegistryLoad : public ::testing::Test {
protected:
    // Declared before `cd`, so the folder exists when `cd` is built from its path; members are
    // destroyed in reverse order, so `cd` goes before `dir`.
    TempDir dir;
    ChangeDir cd{dir.path()};

    // Each call overwrites the same commands.toml, so one test can load many variants in a loop;
    // the relative path resolves in the changed working directory.
    Result<Registry> load(std::string_view toml) {
        dir.write("commands.toml", toml);
        return Registry::load("commands.toml");
    }
};

// The ban looks only at whether the text starts with "sh": "sh" is refused though a file of that
// name exists, "shred" and "sh.py" are refused, while "/bin/sh" and "./sh" pass because their text
// starts otherwise. Texts past the ban then stand or fall by existence alone, relative ones looked
// up in the working directory.
TEST_F(RegistryLoad, ShellBanLooksAtTheTextAsWrittenThenExistenceDecides) {
    dir.write("sh", "#!/bin/true\n");
    // An empty file with no execute bit is enough to pass the existence check.
    dir.write("bash", "");
    struct Case {
        std::string exe;
        std::optional<std::string> error;  // nullopt: loads
    };
    const Case cases[] = {
        {"sh", "禁止经 shell: Tool"},
        {"shred", "禁止经 shell: Tool"},
        {"shuf", "禁止经 shell: Tool"},
        {"shutdown", "禁止经 shell: Tool"},
        {"sh.py", "禁止经 shell: Tool"},
        {"/bin/sh", std::nullopt},
        {"/usr/bin/sh", std::nullopt},
        {"./sh", std::nullopt},
        {"bash", std::nullopt},  // a file of that name lies in the working directory
        {"zsh", "指令 Tool 的可执行文件不存在: zsh"},
        {"ls", "指令 Tool 的可执行文件不存在: ls"},  // on the search path, which is not consulted
        {"s", "指令 Tool 的可执行文件不存在: s"},
        {"", "指令 Tool 的可执行文件不存在: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        // The name "Tool" is registered under "tool", while the executable is kept exactly as
        // written.
        auto r = load(command("Tool", c.exe));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().chain(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error().chain();
            ASSERT_NE(r->get("tool"), nullptr);
            EXPECT_EQ(r->get("tool")->executable, c.exe);
        }
    }
}

// Existence is judged through links: a folder, a file readable only by its owner and a link to a
// file all pass, but a dangling link and a missing path under an existing folder fail.
TEST_F(RegistryLoad, ExistenceFollowsLinksAndIgnoresKindAndMode) {
    std::filesystem::create_directory(dir / "folder");
    dir.write("data.txt", "not a program");
    std::filesystem::permissions(dir / "data.txt", std::filesystem::perms::owner_read);
    // create_symlink takes the target first: "dangling" points at "gone", which is never made.
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    std::filesystem::create_symlink(dir / "data.txt", dir / "link");

    EXPECT_TRUE(load(command("a", "folder")));
    EXPECT_TRUE(load(command("a", "data.txt")));
    EXPECT_TRUE(load(command("a", (dir / "link").string())));
    auto r = load(command("Backup", "dangling"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "指令 Backup 的可执行文件不存在: dangling");
    r = load(command("Backup", "folder/missing"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "指令 Backup 的可执行文件不存在: folder/missing");
}

TEST_F(RegistryLoad, ProgramTextHoldingNulNeverPasses) {
    // "/bin/true\0x" would be checked (and later run) as "/bin/true".
    auto r = load(command("t", "/bin/true\\u0000x"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().chain(), HasSubstr("指令 t 的可执行文件不存在: /bin/true"));
}

// Literal argv elements are counted from 1 in the message. "--x={p}\0" is checked as a literal,
// because only an element that is a whole "{...}" counts as a template, and such an element passes
// even with a NUL inside its name.
TEST_F(RegistryLoad, ALiteralArgumentHoldingNulIsRefusedAtLoad) {
    struct Case {
        std::string argv;
        std::optional<std::string> error;  // nullopt: loads
    };
    const Case cases[] = {
        // "a\0b" would reach the program as "a".
        {R"(["-n", "a\u0000b"])", "指令 Tool 的 argv 第 2 项含 NUL 字符"},
        {R"(["\u0000"])", "指令 Tool 的 argv 第 1 项含 NUL 字符"},
        {R"(["--x={p}\u0000"])", "指令 Tool 的 argv 第 1 项含 NUL 字符"},
        // A template is no argument of its own: the value that fills it is checked when given.
        {R"(["{a\u0000b}", "plain"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv);
        auto r = load("[[command]]\nname = \"Tool\"\nlevel = \"read\"\nexecutable = \"/bin/echo\"\nargv = " + c.argv +
                      "\ndescription = \"d\"\n");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().chain(), *c.error);
        } else {
            EXPECT_TRUE(r) << r.error().chain();
        }
    }
}

// `program` is the working directory joined to a relative text without normalising it, so
// "sub/../tool" keeps its "..". An absolute text is kept as is, and `executable` stays as written
// in every case.
TEST_F(RegistryLoad, TheProgramIsTheFileFoundAtLoad) {
    dir.write("tool", "");
    std::filesystem::create_directory(dir / "sub");
    struct Case {
        std::string exe, program;
    };
    const Case cases[] = {
        {"tool", (dir / "tool").string()},  // a bare name is a file of the working directory
        {"sub/../tool", (dir / "sub/../tool").string()},
        {"/bin/echo", "/bin/echo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        auto r = load(command("t", c.exe));
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->get("t")->executable, c.exe);
        EXPECT_EQ(r->get("t")->program, c.program);
    }
}

// Whichever check the third command fails, the ban or existence, the load gives an error naming it
// as written and no registry at all, though the first two are valid.
TEST_F(RegistryLoad, ALaterBadCommandRegistersNothing) {
    for (const char* bad : {"shred", "/no/such/program"}) {
        SCOPED_TRACE(bad);
        auto r = load(command("one", "/bin/true") + command("two", "/bin/true") + command("Three", bad));
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().chain(), HasSubstr("Three"));
    }
}

// "timeout" is no known key and leaves the default. "Deploy" and "deploy" fold to one key, and the
// later table wins whole. An unknown root key is ignored, so four tables yield three entries.
TEST_F(RegistryLoad, FieldsDefaultsAndNames) {
    auto r = load(command("Deploy", "/bin/true", "timeout = 1\n") +
                  command("df", "/bin/true", "timeout_ms = 0\nparams = { path = \"str:1..64\", depth = \"opt:u8:0..9\" }\n") +
                  "[[command]]\nname = \"deploy\"\nlevel = \"action\"\nexecutable = \"/bin/echo\"\n"
                  "argv = [\"-n\", \"{x}\"]\ndescription = \"later one\"\n" +
                  command("Äpfel", "/bin/true") + "\nother_root_key = 5\n");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->size(), 3u);

    const CommandSpec* d = r->get("deploy");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->name, "deploy");
    EXPECT_EQ(d->level, "action");
    EXPECT_EQ(d->executable, "/bin/echo");
    EXPECT_EQ(d->argv, (std::vector<std::string>{"-n", "{x}"}));
    EXPECT_TRUE(d->params.empty());
    EXPECT_EQ(d->timeout_ms, 5000u);
    EXPECT_EQ(d->description, "later one");
    // Lookup folds the asked name too, so any ASCII case finds the same entry, but a leading space
    // or a prefix finds nothing.
    EXPECT_EQ(r->get("DEPLOY"), d);
    EXPECT_EQ(r->get("Deploy"), d);
    EXPECT_EQ(r->get(" deploy"), nullptr);
    EXPECT_EQ(r->get("deplo"), nullptr);

    const CommandSpec* df = r->get("DF");
    ASSERT_NE(df, nullptr);
    // A zero timeout is stored as given, not replaced by the default.
    EXPECT_EQ(df->timeout_ms, 0u);
    EXPECT_EQ(df->params, (std::unordered_map<std::string, std::string>{{"path", "str:1..64"}, {"depth", "opt:u8:0..9"}}));

    // Only ASCII capitals are folded.
    EXPECT_EQ(r->get("äpfel"), nullptr);
    // Folding "ÄPFEL" lowers only P, F, E and L, giving the stored "Äpfel"; "äpfel" differs in its
    // first character's bytes and finds nothing.
    ASSERT_NE(r->get("ÄPFEL"), nullptr);
    EXPECT_EQ(r->get("ÄPFEL")->name, "Äpfel");
    for (const auto& [key, spec] : r->entries()) EXPECT_EQ(key, spec.name);
}

TEST_F(RegistryLoad, EmptyFilesAndInlineArrays) {
    // A file with no commands, an empty command array or only unrelated keys loads as an empty
    // registry.
    for (const char* t : {"", "# nothing\n", "command = []\n", "title = \"x\"\n"}) {
        auto r = load(t);
        ASSERT_TRUE(r) << t;
        EXPECT_EQ(r->size(), 0u);
    }
    // Commands may also be written as an inline array; an array-form command gives its fields by
    // position: name, level, executable, argv, params, timeout_ms, description.
    auto r = load(
        "command = [{ name = \"a\", level = \"read\", executable = \"/bin/true\", argv = [], description = \"\" },\n"
        "           [\"b\", \"write\", \"/bin/true\", [\"x\"], {}, 7, \"in member order\"]]\n");
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_NE(r->get("b"), nullptr);
    EXPECT_EQ(r->get("b")->timeout_ms, 7u);
    EXPECT_EQ(r->get("b")->description, "in member order");
    EXPECT_NE(r->get("a"), nullptr);
}

// Any wrong type fails the whole load with the TOML reader's message, and so does a missing name,
// level or description. Writing argv twice is reported as a redefinition before its element type
// is looked at.
TEST_F(RegistryLoad, StrictKindsAndMissingKeysFailTheWholeFile) {
    struct Case {
        std::string toml;
        std::string expect;  // part of the TOML reader's message
    };
    const std::string head = "[[command]]\nname = \"a\"\nlevel = \"read\"\nexecutable = \"/bin/true\"\nargv = []\n";
    const Case cases[] = {
        {head + "description = \"d\"\nparams = { n = 5 }\n", "invalid type: integer `5`, expected a string"},
        // Of two bad parameter types the first written is reported, not the first by name.
        {head + "description = \"d\"\nparams = { z = 1, a = true }\n", "invalid type: integer `1`, expected a string"},
        {head + "description = \"d\"\ntimeout_ms = -1\n", "expected u64"},
        {head + "description = \"d\"\ntimeout_ms = 1.5\n", "invalid type: float"},
        {head + "description = \"d\"\nargv = [1]\n", "cannot redefine"},
        {"[[command]]\nname = \"a\"\nlevel = \"read\"\nexecutable = \"/bin/true\"\nargv = [1]\ndescription = \"d\"\n",
         "invalid type: integer `1`, expected a string"},
        {head + "description = 3\n", "invalid type: integer `3`, expected a string"},
        {"[[command]]\nexecutable = \"/bin/true\"\nargv = []\n", "missing field `name`"},
        {"[[command]]\nname = \"a\"\nexecutable = \"/bin/true\"\n", "missing field `level`"},
        {head, "missing field `description`"},
        {head + "description = \"d\"\nparams = \"str:0..1\"\n", "expected a map"},
        {"[command]\nname = \"a\"\n", "invalid type: map, expected a sequence"},
        {"command = \"ls\"\n", "expected a sequence"},
        {"[[command]\n", "TOML parse error at line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        auto r = load(c.toml);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().chain(), HasSubstr(c.expect));
    }
}

// Read failures carry the system's text with no path added. The 27-byte path keeps its NUL and the
// tail after it, so the load must refuse it rather than open the commands.toml just written, which
// the cut-off path would name.
TEST_F(RegistryLoad, ReadFailuresCarryOnlyTheSystemText) {
    auto r = Registry::load("missing.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "No such file or directory (os error 2)");
    // The "\xff" byte in the name makes the file invalid UTF-8, which fails the whole read.
    auto bad = load(command("a\xff", "/bin/true"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "stream did not contain valid UTF-8");
    // Cut at the NUL, the path would name the file just written.
    dir.write("commands.toml", command("a", "/bin/true"));
    auto nul = Registry::load(std::string("commands.toml\0.d/extra.toml", 27));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().chain(), "file name contained an unexpected NUL byte");
}

// ---------------------------------------------------------------------------------------
// Argument grammar

using Json = nlohmann::json;

// One validate_and_build result: `argv` is set on success, and `error` holds the error chain
// otherwise.
struct Outcome {
    std::optional<std::vector<std::string>> argv;
    std::string error;
};

// Besides unwrapping, expects errors to carry no causes, so `error` is exactly the one message the
// tests compare against.
Outcome run(const CommandSpec& spec, const Json& args) {
    auto r = validate_and_build(spec, args);
    if (r) return {*r, {}};
    EXPECT_TRUE(r.error().causes().empty()) << r.error().chain();
    return {std::nullopt, r.error().chain()};
}

// A spec whose one parameter p is the whole argv, so a passing value comes back as the single
// argument.
CommandSpec one_param(std::string type) {
    CommandSpec s;
    s.name = "c";
    s.params = {{"p", std::move(type)}};
    s.argv = {"{p}"};
    return s;
}

// Values are kept as given text: "+5" and "007" stay. A parse that fits the kind is then
// range-checked, so "0011" is 11, outside 1..10. JSON numbers are taken as their text, and other
// JSON kinds are refused. Bounds are parsed at the kind's width, so u8 "1..300" fails. "str"
// lengths count characters, not bytes: 你好 is six UTF-8 bytes yet passes 1..4. For "a\0b" the
// length is judged before the NUL. "opt:u8:1..10" accepts "abc" unchecked. Enum matching is exact
// and case-sensitive, and empty members match the empty value.
TEST(ValidateAndBuild, SingleParameterGrammar) {
    constexpr const char* kTooLarge = "number too large to fit in target type";
    constexpr const char* kTooSmall = "number too small to fit in target type";
    constexpr const char* kInvalid = "invalid digit found in string";
    constexpr const char* kEmpty = "cannot parse integer from empty string";
    struct Case {
        std::string type;
        Json value;
        std::string result;  // the one argument, or "!" followed by the error
    };
    // The explicit length keeps the NUL and the "b" after it; a plain literal would end at the
    // NUL.
    const std::string nul_in_middle("a\0b", 3);
    const Case cases[] = {
        {"u8:1..10", "5", "5"},
        {"u8:1..10", 5, "5"},
        {"u8:1..10", "+5", "+5"},
        {"u8:1..10", "007", "007"},
        {"u8:1..10", "+11", "!值 11 越界 1..10"},
        {"u8:1..10", "0011", "!值 11 越界 1..10"},
        {"u8:1..10", "300", "!值 300 不是 u8"},
        {"u8:1..10", "-1", "!值 -1 不是 u8"},
        {"u8:1..10", " 5", "!值  5 不是 u8"},
        {"u8:1..10", 5.5, "!值 5.5 不是 u8"},
        {"u8:1..10", "0x5", "!值 0x5 不是 u8"},
        {"u8:1..10", "+", "!值 + 不是 u8"},
        {"u8:1..10", "", "!值  不是 u8"},
        {"u8:1..10", true, "!参数类型只收字符串/数字"},
        {"u8:1..10", nullptr, "!参数类型只收字符串/数字"},
        {"u8:1..10", Json::array({5}), "!参数类型只收字符串/数字"},
        {"u8", "5", "!范围约束须 a..b"},
        {"u8:1-10", "5", "!范围约束须 a..b"},
        {"u8:1..300", "5", std::string("!") + kTooLarge},
        {"u8:10..1", "5", "!值 5 越界 10..1"},
        {"u8:1..5..9", "3", std::string("!") + kInvalid},
        {"u8:..9", "3", std::string("!") + kEmpty},
        {"u8:-1..9", "3", std::string("!") + kInvalid},
        {"u16:0..65535", "65535", "65535"},
        {"u16:0..65535", "65536", "!值 65536 不是 u16"},
        {"u32:0..4294967295", 4294967295u, "4294967295"},
        {"u64:0..18446744073709551615", "18446744073709551615", "18446744073709551615"},
        {"u64:0..18446744073709551615", "18446744073709551616", "!值 18446744073709551616 不是 u64"},
        {"i32:-5..5", -3, "-3"},
        {"i32:-5..5", "-6", "!值 -6 越界 -5..5"},
        {"i32:-5..5", "+-5", "!值 +-5 不是 i32"},
        {"i32:-5..5", "-", "!值 - 不是 i32"},
        {"i32:-3000000000..0", "0", std::string("!") + kTooSmall},
        {"i64:-10..-1", "-10", "-10"},
        {"i64:-9223372036854775808..0", "-9223372036854775808", "-9223372036854775808"},
        {"i64:-9223372036854775808..0", "-9223372036854775809", "!值 -9223372036854775809 不是 i64"},
        {"U8:1..10", "5", "!未知参数类型: U8"},
        {"float:0..1", "0.5", "!未知参数类型: float"},
        {" u8:1..10", "5", "!未知参数类型:  u8"},
        {"float:0..1", false, "!参数类型只收字符串/数字"},
        {"str:1..4", "你好", "你好"},
        {"str:1..4", "", "!长度 0 越界 1..4"},
        {"str:1..4", 42, "42"},
        {"str:1..4", "12345", "!长度 5 越界 1..4"},
        {"str:0..10", nul_in_middle, "!禁止 NUL 字符"},
        {"str:0..1", nul_in_middle, "!长度 3 越界 0..1"},
        {"str", "x", "!长度约束须 a..b"},
        {"str:a..4", "x", std::string("!") + kInvalid},
        {"opt:u8:1..10", "abc", "abc"},
        {"opt", " anything ", " anything "},
        {"enum:start|stop", "stop", "stop"},
        {"enum:start|stop", "Stop", "!值 Stop 不在枚举 [start|stop]"},
        {"enum:start|stop", 1, "!值 1 不在枚举 [start|stop]"},
        {"enum:0|1", 1, "1"},
        {"enum", "", ""},
        {"enum:", "", ""},
        {"enum:a|", "", ""},
        {"enum:a||b", "", ""},
        {"enum:a|b", "a|b", "!值 a|b 不在枚举 [a|b]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " <- " + c.value.dump());
        auto o = run(one_param(c.type), Json{{"p", c.value}});
        // A result starting with "!" is the expected error after that mark; anything else is the
        // one expected argument.
        if (c.result.starts_with("!")) {
            EXPECT_FALSE(o.argv);
            EXPECT_EQ(o.error, c.result.substr(1));
        } else {
            EXPECT_EQ(o.argv, (std::vector<std::string>{c.result})) << o.error;
        }
    }
}

TEST(ValidateAndBuild, NulNeverReachesTheArgumentList) {
    // Under every kind that would let it through, a value holding NUL is refused: the
    // program would receive it cut short at the NUL.
    const std::string with_nul("rm\0-rf", 6);
    // The length 14 keeps the NUL inside the enum text, so the value is a member byte for byte and
    // is still refused.
    for (const std::string& type : std::vector<std::string>{"opt", "opt:str:0..99", std::string("enum:rm\0-rf|ls", 14)}) {
        SCOPED_TRACE(type);
        auto o = run(one_param(type), Json{{"p", with_nul}});
        EXPECT_FALSE(o.argv);
        EXPECT_EQ(o.error, "禁止 NUL 字符");
    }
    // Enum membership is still decided first.
    auto o = run(one_param("enum:a|b"), Json{{"p", with_nul}});
    // With the value outside the enum, the membership message comes back, NUL included, instead of
    // the NUL one.
    EXPECT_EQ(o.error, "值 " + with_nul + " 不在枚举 [a|b]");
}

// Only a JSON object supplies arguments: null, an array and a string supply none. A spec without
// parameters then passes argv through unchanged, since "--lines={p}", "{p}x" and "x{p}" are no
// templates. A whole "{p}" element is a template, and p being unregistered is an error.
TEST(ValidateAndBuild, CompletenessTemplatesAndOrder) {
    CommandSpec none;
    none.argv = {"-h", "--lines={p}", "{p}x", "x{p}"};
    for (const Json& args : {Json(nullptr), Json::array({1}), Json("p"), Json::object()}) {
        EXPECT_EQ(run(none, args).argv, none.argv) << args.dump();
    }
    none.argv.push_back("{p}");
    EXPECT_EQ(run(none, nullptr).error, "模板引用未注册参数: p");

    // A required parameter is missing when the object lacks its key; an array naming it does not
    // count, and a bare "opt" type is still required.
    auto required = one_param("u8:1..3");
    required.argv = {"fixed"};
    EXPECT_EQ(run(required, nullptr).error, "缺参数: p");
    EXPECT_EQ(run(required, Json::array({"p"})).error, "缺参数: p");
    EXPECT_EQ(run(one_param("opt"), Json::object()).error, "缺参数: p");

    // "opt:str:0..5" may be left out while argv does not use it. Once argv holds "{p}", leaving it
    // out is reported as a template naming an unregistered parameter.
    auto optional = one_param("opt:str:0..5");
    optional.argv = {"a"};
    EXPECT_EQ(run(optional, Json::object()).argv, (std::vector<std::string>{"a"}));
    optional.argv = {"a", "{p}"};
    EXPECT_EQ(run(optional, Json::object()).error, "模板引用未注册参数: p");
    EXPECT_EQ(run(optional, Json{{"p", "xy"}}).argv, (std::vector<std::string>{"a", "xy"}));

    // Parameter names are matched case-sensitively.
    EXPECT_EQ(run(one_param("u8:1..3"), Json{{"P", "1"}}).error, "未注册参数: P");

    // Byte order is "B" < "a" < "b" < "c" < "zz". So a's "y" is reported though "b" comes first in
    // the JSON, then B's length, then b's "x" before the unknown "zz", and only then the unknown
    // "c". "{}" names the empty parameter, an error until it is registered as opt; "{b}" shows a
    // template may be used twice.
    CommandSpec two;
    two.params = {{"a", "u8:1..2"}, {"b", "u8:1..2"}, {"B", "str:0..1"}};
    two.argv = {"{b}", "{a}", "{b}", "{}"};
    // Members are checked in byte order of their keys, whatever the proposal's order.
    EXPECT_EQ(run(two, Json::parse(R"({"b":"x","a":"y","B":"o"})")).error, "值 y 不是 u8");
    EXPECT_EQ(run(two, Json::parse(R"({"b":"x","a":"1","B":"long"})")).error, "长度 4 越界 0..1");
    EXPECT_EQ(run(two, Json::parse(R"({"zz":true,"b":"x","a":"1","B":""})")).error, "值 x 不是 u8");
    EXPECT_EQ(run(two, Json::parse(R"({"b":"2","a":"1","B":"","c":"1"})")).error, "未注册参数: c");
    EXPECT_EQ(run(two, Json::parse(R"({"b":"2","a":"1","B":""})")).error, "模板引用未注册参数: ");
    two.params[""] = "opt";
    EXPECT_EQ(run(two, Json::parse(R"({"b":"2","a":"1","B":"","":"e"})")).argv,
              (std::vector<std::string>{"2", "1", "2", "e"}));
}

// The type text is split at its first colon only: the enum keeps "a:b" as one member, "opt:" with
// an empty rest accepts, and an empty kind, with or without a colon, is unknown.
TEST(CheckOne, SplitsKindAtTheFirstColon) {
    EXPECT_TRUE(check_one("enum:a:b|c", "a:b"));
    EXPECT_TRUE(check_one("opt:", "x"));
    EXPECT_EQ(check_one(":x", "x").error().chain(), "未知参数类型: ");
    EXPECT_EQ(check_one("", "x").error().chain(), "未知参数类型: ");
}

}  // namespace
}  // namespace kavo_exec::registry
