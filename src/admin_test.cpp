/*
 * Tests of the admin command's usage message, pass-phrase file handling, argument parsing, SHA-256
 * hex digests and audit-chain verification. Most tests run the command in a temporary folder
 * through run_kavo and compare its exit status, standard output and standard error exactly. A
 * refused command exits with 1, prints nothing on standard output and writes "Error: " plus the
 * message to standard error. The audit check is the exception: it also writes a ⛔ line to standard
 * output.
 */
#include "src/admin_test_support.hpp"

#include <sys/stat.h>

namespace {

using namespace kavo_admin_testing;

TEST(Admin, UsageForMissingOrUnknownCommand) {
    TempDir t;
    // Command names are matched exactly. "Backup" differs in case, "verify_audit" uses an
    // underscore, and "help" or an empty string are not commands, so each of these gets the usage
    // text.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"admin"}, {"admin", "Backup"}, {"admin", "help"}, {"admin", ""}, {"admin", "verify_audit"}}) {
        const Outcome r = run_kavo(t.path(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Error: ") + kavo::kAdminUsage + "\n");
    }
    // Pins the usage text at 174 bytes, so any edit to kAdminUsage must update this count.
    EXPECT_EQ(std::string_view(kavo::kAdminUsage).size(), 174u);
}

TEST(Admin, PassPhraseFileErrors) {
    TempDir t;
    // Holds only spaces, line feeds, a tab and an ideographic space (U+3000). Once trimmed it is
    // empty, so it counts as an empty phrase rather than a missing file.
    t.write("blank.txt", " \n\t\u3000\n");
    // A lone 0xE9 byte is not valid UTF-8, so the phrase file is rejected on decoding.
    t.write("latin1.txt", "caf\xE9");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"admin", "backup"}, "缺口令文件参数"},
        {{"admin", "backup", ""}, "缺口令文件参数"},
        {{"admin", "restore"}, "缺口令文件参数"},
        {{"admin", "backup", "blank.txt"}, "口令文件为空"},
        {{"admin", "restore", "blank.txt", "x.kavo"}, "口令文件为空"},
        {{"admin", "backup", "missing.txt"}, "No such file or directory (os error 2)"},
        {{"admin", "backup", "latin1.txt"}, "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        const Outcome r = run_kavo(t.path(), c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: " + c.err + "\n") << c.args.back();
        EXPECT_EQ(r.out, "");
    }
    // No backups folder appears, so every error here is raised before anything is written.
    EXPECT_FALSE(fs::exists(t / "backups"));
}

TEST(Admin, Parse3DefaultsApplyOnlyToMissingArguments) {
    TempDir t;
    // Trimming strips the leading line feed, the trailing "\r\n" and the outer spaces, but keeps
    // the double blank inside the phrase.
    const std::string pass = t.write("p", "\n 口令 with inner  blanks \r\n").string();
    using T = std::tuple<std::string, std::string, std::string>;
    EXPECT_EQ(kavo::parse3({"kavo", "admin", "backup", pass}, "d4", "d5").value(), (T{"口令 with inner  blanks", "d4", "d5"}));
    // An empty argument counts as given, so only absent positions take their defaults. Arguments
    // after the fifth are dropped.
    EXPECT_EQ(kavo::parse3({"kavo", "admin", "backup", pass, ""}, "d4", "d5").value(), (T{"口令 with inner  blanks", "", "d5"}));
    EXPECT_EQ(kavo::parse3({"kavo", "admin", "backup", pass, "a", "b", "c"}, "d4", "d5").value(),
              (T{"口令 with inner  blanks", "a", "b"}));
}

TEST(Admin, Sha2Hex) {
    EXPECT_EQ(kavo::sha2_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(kavo::sha2_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Admin, VerifyAudit) {
    TempDir t;
    // No log at the default path.
    const Outcome missing = run_kavo(t.path(), {"admin", "verify-audit"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "⛔ No such file or directory (os error 2)\n");
    EXPECT_EQ(missing.err, "Error: 审计链校验失败\n");

    t.write("data/audit.log", "");
    const Outcome empty = run_kavo(t.path(), {"admin", "verify-audit"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "✅ 审计链完好: data/audit.log 共 0 条\n");
    EXPECT_EQ(empty.err, "");

    const std::string log = (t / "logs/审计.log").string();
    fs::create_directories(t / "logs");
    auto audit = kavo_exec::audit::Audit::open(log);
    for (const char* result : {"ok: a", "deny:命中黑名单: rm", "fail(1): boom"})
        ASSERT_TRUE(audit.record("executor", "cmd", "{\"x\":1}", result, 5));
    // An explicit path is used; anything after it is ignored.
    const Outcome good = run_kavo(t.path(), {"admin", "verify-audit", "logs/审计.log", "extra", "more"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "✅ 审计链完好: logs/审计.log 共 3 条\n");

    const std::string text = slurp(log);
    // Offset of the first byte of the log's second line.
    const auto second = text.find('\n') + 1;
    std::string tampered = text;
    tampered.replace(tampered.find("命中黑名单"), std::string("命中黑名单").size(), "命中白名单");
    std::string dropped = text;
    dropped.erase(second, text.find('\n', second) + 1 - second);
    struct Case {
        std::string content, shown;
    };
    for (const auto& c : {Case{tampered, "第 2 行哈希不符(疑篡改)"}, Case{dropped, "第 2 行链断裂"}}) {
        t.write("logs/bad.log", c.content);
        const Outcome bad = run_kavo(t.path(), {"admin", "verify-audit", "logs/bad.log"});
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.out, "⛔ " + c.shown + "\n");
        EXPECT_EQ(bad.err, "Error: 审计链校验失败\n");
    }
}

TEST(Admin, VerifyAuditOfAPipeEndsWithAnErrorNamingIt) {
    TempDir t;
    fs::create_directories(t / "data");
    ASSERT_EQ(::mkfifo((t / "data/audit.log").c_str(), 0666), 0);
    // kill_after bounds the run in case opening the pipe blocks. The expected result is a refusal
    // because the path is not a regular file.
    const Outcome piped = run_kavo(t.path(), {"admin", "verify-audit"}, {.kill_after = std::chrono::seconds(20)});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out, "⛔ 不是普通文件: data/audit.log\n");
    EXPECT_EQ(piped.err, "Error: 审计链校验失败\n");
}

}  // namespace
