#include "kavo_exec/audit.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavo_testing/full_disk.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace kavo_exec::audit {
namespace {

using kavo_testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

TEST(LineHash, FirstSixteenDigestBytesInLowerHex) {
    // Reference values from sha256sum.
    EXPECT_EQ(line_hash(""), "e3b0c44298fc1c149afbf4c8996fb924");
    EXPECT_EQ(line_hash("abc"), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(line_hash("审计"), "e73d84773a078bbb55902d0a216c5c63");  // the UTF-8 bytes, not code points
}

TEST(AuditLine, GoldenLine) {
    const auto line = Audit::compose("GENESIS", "executor", "df", R"({"path":"/"})", "ok: 42G\t/", 12, 1700000000000);
    // The hash was computed apart from this code: sha256sum over the seven-key compact form
    // {"actor":"executor","cmd":"df","ms":12,"params":"{\"path\":\"/\"}","prev":"GENESIS","result":"ok: 42G\t/","ts":1700000000000}
    EXPECT_EQ(line.h, "b4428c2bc83ed5af853ac588d7cf70f0");
    EXPECT_EQ(line.text,
              R"({"actor":"executor","cmd":"df","h":"b4428c2bc83ed5af853ac588d7cf70f0","ms":12,)"
              R"("params":"{\"path\":\"/\"}","prev":"GENESIS","result":"ok: 42G\t/","ts":1700000000000})");
}

TEST(AuditLine, EscapesAndCleaning) {
    struct Case {
        std::string raw, written;
    };
    const Case cases[] = {
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {std::string("\0", 1), R"(\u0000)"},
        {"\x01\x0b\x1f", R"(\u0001\u000b\u001f)"},
        {"\x7f", "\x7f"},
        {"/", "/"},
        {"é中🙂", "é中🙂"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},       // invalid UTF-8 becomes U+FFFD
        {"\xe4\xb8", "\xEF\xBF\xBD"},             // a cut character is one replacement
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const auto line = Audit::compose(kChainStart, "executor", c.raw, c.raw, c.raw, 0, 0);
        EXPECT_THAT(line.text, HasSubstr("\"cmd\":\"" + c.written + "\","));
        EXPECT_THAT(line.text, HasSubstr("\"params\":\"" + c.written + "\","));
        EXPECT_THAT(line.text, HasSubstr("\"result\":\"" + c.written + "\","));
        // The hash covers the line as written, less its own member.
        auto parsed = Json::parse(line.text);
        parsed.erase("h");
        EXPECT_EQ(line.h, line_hash(parsed.dump()));
    }
}

TEST(AuditLine, ParamsAreCutToEightyCharacters) {
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "审";
    auto parsed = Json::parse(Audit::compose(kChainStart, "a", "c", hundred, "r", 0, 0).text);
    EXPECT_EQ(parsed["params"].get<std::string>().size(), 240u);
    EXPECT_EQ(parsed["params"].get<std::string>(), hundred.substr(0, 240));
    parsed = Json::parse(Audit::compose(kChainStart, "a", "c", std::string(81, 'x') + "审", "r", 0, 0).text);
    EXPECT_EQ(parsed["params"], std::string(80, 'x'));
}

class AuditLog : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = (dir / "audit.log").string();

    std::string content() const { return dir.read("audit.log"); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(content());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    void put(const std::vector<std::string>& ls, std::string_view end = "\n") {
        std::string s;
        for (const auto& l : ls) s += l + std::string(end);
        dir.write("audit.log", s);
    }
    // A log of `n` lines written by record().
    void fill(int n) {
        Audit a = Audit::open(path);
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(a.record("executor", "cmd" + std::to_string(i), R"({"i":)" + std::to_string(i) + "}",
                                 i % 2 ? "ok: 行\n2" : "deny:命中黑名单: x\x01", static_cast<std::uint64_t>(i)));
    }
    std::string verify_error() {
        auto r = Audit::verify(path);
        EXPECT_FALSE(r) << "verified " << (r ? *r : 0) << " lines";
        return r ? "" : r.error().chain();
    }
};

TEST_F(AuditLog, RecordChainsLinesAndVerifyCountsThem) {
    Audit a = Audit::open(path);
    EXPECT_EQ(a.last, "GENESIS");
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(a.record("executor", "df", "{}", "ok: 1", 3));
    const std::string first = a.last;
    ASSERT_TRUE(a.record("executor", "rm", "not json", "deny:命中黑名单: rm", 0));

    const auto ls = lines();
    ASSERT_EQ(ls.size(), 2u);
    const auto l1 = Json::parse(ls[0]), l2 = Json::parse(ls[1]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : l1.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"actor", "cmd", "h", "ms", "params", "prev", "result", "ts"}));
    EXPECT_EQ(l1["prev"], "GENESIS");
    EXPECT_EQ(l1["h"], first);
    EXPECT_EQ(l1["ms"], 3);
    EXPECT_GT(l1["ts"].get<std::uint64_t>(), 1600000000000u);
    EXPECT_EQ(l2["prev"], first);
    EXPECT_EQ(l2["h"], a.last);
    EXPECT_EQ(l2["params"], "not json");
    EXPECT_EQ(Audit::open(path).last, a.last);

    fill(5);
    auto n = Audit::verify(path);
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(*n, 7u);
}

TEST_F(AuditLog, AFailedAppendKeepsTheHead) {
    const auto folder = dir / "d";
    std::filesystem::create_directory(folder);
    Audit a = Audit::open((folder / "audit.log").string());
    ASSERT_TRUE(a.record("executor", "one", "", "ok: ", 0));
    const std::string head = a.last;
    std::filesystem::rename(folder, dir / "moved");
    auto r = a.record("executor", "lost", "", "ok: ", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "No such file or directory (os error 2)");
    EXPECT_EQ(a.last, head);
    std::filesystem::rename(dir / "moved", folder);
    ASSERT_TRUE(a.record("executor", "two", "", "ok: ", 0));
    auto n = Audit::verify((folder / "audit.log").string());
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(*n, 2u);
}

// A full disk cuts a record short: the log is taken back as it was, the head stays, and the
// next record links to the last one written, so the whole log still verifies.
TEST_F(AuditLog, ARecordCutShortByAFullDiskLeavesTheChainWhole) {
    Audit a = Audit::open(path);
    ASSERT_TRUE(a.record("executor", "one", "", "ok: ", 0));
    const std::string head = a.last;
    const std::string before = content();
    {
        kavo_testing::FullDisk disk("audit.log", 50);
        auto r = a.record("executor", "lost", "", "ok: ", 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), "No space left on device (os error 28)");
        EXPECT_EQ(disk.written(), 50u);
    }
    EXPECT_EQ(a.last, head);
    EXPECT_EQ(content(), before);
    ASSERT_TRUE(a.record("executor", "two", "", "ok: ", 0));
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(Json::parse(lines()[1])["prev"], head);
    auto n = Audit::verify(path);
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(Audit::open(path).last, a.last);
}

TEST_F(AuditLog, OpenTakesTheHeadFromTheLastLine) {
    const std::string valid = Audit::compose("GENESIS", "executor", "df", "", "ok: ", 1, 2).text;
    const std::string h = Json::parse(valid)["h"];
    struct Case {
        std::string content, last;
    };
    const Case cases[] = {
        {"", "GENESIS"},
        {valid + "\n", h},
        {valid, h},
        {"junk\n" + valid + "\r\n", h},
        {valid + "\r\n" + valid + "\r\n", h},
        {"  " + valid + " \n", h},
        {R"({"h":""})" "\n", ""},
        {R"({"h":"anything"})", "anything"},
        {R"({"h":5})" "\n", "GENESIS"},
        {R"({"x":"y"})" "\n", "GENESIS"},
        {R"(["h"])" "\n", "GENESIS"},
        {valid + "\n" + "not json\n", "GENESIS"},
        {valid + "\n\n", "GENESIS"},
        {"\n", "GENESIS"},
        // A last line never ended is not a whole record unless it parses.
        {valid + "\n" + R"({"h":"a"} x)", h},
        {valid + "\n\xff\n", "GENESIS"},
        // Records cut off at the end are passed over, whether the next record ended them or not.
        {valid + "\n" + valid.substr(0, 30), h},
        {valid + "\n" + valid.substr(0, 30) + "\n", h},
        {valid + "\n" + valid.substr(0, 30) + "\n" + valid.substr(0, 12) + "\r\n" + valid.substr(0, 50), h},
        {R"({"h":"a"})" "\n{\"actor\":\"执\xe8\xa1", "a"},
        {valid.substr(0, 30), "GENESIS"},
        {"\n" + valid.substr(0, 30), "GENESIS"},
        {"not json\n" + valid.substr(0, 30), "GENESIS"},
        // A bad byte before the last record does not hide it.
        {"\xff\n" + valid + "\n", h},
        // A NUL with bytes after it is damage, not a cut: the line is no JSON, the chain restarts.
        {valid + "\n" + valid.substr(0, 30) + '\0' + valid.substr(31) + "\n", "GENESIS"},
        {valid + "\n" + valid.substr(0, valid.size() - 1) + '\0' + "\n", h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        dir.write("audit.log", c.content);
        EXPECT_EQ(Audit::open(path).last, c.last);
        EXPECT_EQ(content(), c.content);  // never touched
    }
    EXPECT_EQ(Audit::open((dir / "none.log").string()).last, "GENESIS");
    EXPECT_FALSE(std::filesystem::exists(dir / "none.log"));
}

// The log's tail as a crash or a full disk leaves it: a record cut off, or the file grown to
// its new length with the bytes never written (they read as NUL bytes).
TEST_F(AuditLog, AfterACutOffRecordTheChainGoesOnFromTheLastWholeOneAndVerifyNamesTheCut) {
    fill(3);
    const std::string whole = content();
    const std::string head = Audit::open(path).last;
    const auto torn = Audit::compose(head, "executor", "df", R"({"路径":"/数据"})", "ok: 1", 4, 5).text;
    const std::string zeros(torn.size() + 1, '\0');  // the record and its line feed
    struct Case {
        const char* what;
        std::string tail;  // what follows the last whole record
        // What verify says of it once the next record has ended its line; empty: as of a cut.
        std::string once_ended = "";
    };
    const Case cases[] = {
        {"inside a character", torn.substr(0, torn.find("路径") + 4)},
        {"at a character boundary", torn.substr(0, torn.find("路径") + 6)},
        {"mid-record", torn.substr(0, torn.find("\"h\"") + 10)},
        {"zero-filled record", zeros},
        {"two zero-filled records", zeros + zeros},
        {"partly zero-filled record", torn.substr(0, 40) + zeros.substr(40)},
        {"zero-filled, inside a character", torn.substr(0, torn.find("路径") + 4) + zeros.substr(torn.find("路径") + 4)},
        {"zeros ended by a line feed", zeros.substr(1) + "\n"},
        // Not a whole record while it is the last line; once ended, nothing tells it from a
        // line written there.
        {"bytes that are not UTF-8", "\xff\xfe\x01", "stream did not contain valid UTF-8"},
        {"not a record", "abc", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
                                "while parsing value - invalid literal; last read: 'a'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("audit.log", whole + c.tail);
        EXPECT_EQ(verify_error(), "第 4 行不完整(写入被截断)");
        Audit a = Audit::open(path);
        EXPECT_EQ(a.last, head);
        ASSERT_TRUE(a.record("executor", "uptime", "{}", "ok: up", 6));
        // The new record is a whole line of its own and links to the last whole one.
        ASSERT_TRUE(content().starts_with(whole + c.tail + (c.tail.ends_with('\n') ? "" : "\n")));
        const auto ls = lines();
        ASSERT_EQ(ls.size(), 5u);
        EXPECT_EQ(Json::parse(ls[4])["prev"], head);
        EXPECT_EQ(Audit::open(path).last, a.last);
        // The owner still sees where a record was lost...
        const std::string lost = c.once_ended.empty() ? "第 4 行不完整(写入被截断)" : c.once_ended;
        EXPECT_EQ(verify_error(), lost);
        // ...also after another power cut, and the chain goes on from the record after the first.
        dir.write("audit.log", content() + zeros);
        EXPECT_EQ(Audit::open(path).last, a.last);
        EXPECT_EQ(verify_error(), lost);
        // Without the cut lines the chain is whole.
        put({ls[0], ls[1], ls[2], ls[4]});
        auto n = Audit::verify(path);
        ASSERT_TRUE(n) << n.error().chain();
        EXPECT_EQ(*n, 4u);
    }
}

TEST_F(AuditLog, AfterAnEmptyLastLineTheChainRestartsAndVerifyReportsIt) {
    fill(2);
    dir.write("audit.log", content() + "\n");
    Audit a = Audit::open(path);
    ASSERT_TRUE(a.record("executor", "df", "", "ok: ", 0));
    EXPECT_EQ(Json::parse(lines().back())["prev"], "GENESIS");
    EXPECT_THAT(verify_error(), HasSubstr("parse error"));
}

TEST_F(AuditLog, APathHoldingNulNeverReachesTheFileBeforeIt) {
    fill(2);
    const std::string nul = path + std::string("\0.old", 5);
    // Open starts a fresh chain instead of continuing the other file's, record writes
    // nothing there, verify refuses.
    Audit a = Audit::open(nul);
    EXPECT_EQ(a.last, "GENESIS");
    auto w = a.record("executor", "df", "{}", "ok: 1", 3);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().chain(), "file name contained an unexpected NUL byte");
    EXPECT_EQ(lines().size(), 2u);
    auto v = Audit::verify(nul);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().chain(), "file name contained an unexpected NUL byte");
}

TEST_F(AuditLog, VerifyOnEmptyMissingAndCrlfLogs) {
    dir.write("audit.log", "");
    ASSERT_TRUE(Audit::verify(path));
    EXPECT_EQ(*Audit::verify(path), 0u);
    EXPECT_EQ(Audit::verify((dir / "none.log").string()).error().chain(), "No such file or directory (os error 2)");
    std::filesystem::create_directory(dir / "folder.log");
    EXPECT_EQ(Audit::verify((dir / "folder.log").string()).error().chain(), "Is a directory (os error 21)");

    fill(4);
    const auto ls = lines();
    put(ls, "\r\n");
    ASSERT_TRUE(Audit::verify(path));
    EXPECT_EQ(*Audit::verify(path), 4u);
    // Without its last line feed the last line still counts.
    dir.write("audit.log", content().substr(0, content().size() - 2));
    auto n = Audit::verify(path);
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(*n, 4u);

    put(ls);
    dir.write("audit.log", content() + "\n");
    EXPECT_THAT(verify_error(), HasSubstr("parse error"));
    put({ls[0], "", ls[1]});
    EXPECT_THAT(verify_error(), HasSubstr("parse error"));
    put({ls[0], ls[1] + "\xff"});
    EXPECT_EQ(verify_error(), "stream did not contain valid UTF-8");
    // A bare carriage return at the very end is part of the line, and JSON blank space.
    put(ls);
    dir.write("audit.log", content().substr(0, content().size() - 1) + "\r");
    n = Audit::verify(path);
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(*n, 4u);
    // After the last line feed it is a line of its own, never ended and not a record.
    dir.write("audit.log", content() + "\n\r");
    EXPECT_EQ(verify_error(), "第 5 行不完整(写入被截断)");
}

TEST_F(AuditLog, VerifyFindsTamperingReorderingAndRemoval) {
    fill(5);
    const auto ls = lines();
    auto changed = [&](std::size_t i, const std::string& key, const Json& value) {
        auto v = Json::parse(ls[i]);
        v[key] = value;
        auto out = ls;
        out[i] = v.dump();
        return out;
    };
    // One byte of a whole line overwritten, counted from the line's start (negative: its end).
    auto byte = [&](std::size_t i, std::ptrdiff_t at, char c) {
        auto out = ls;
        out[i][at < 0 ? out[i].size() + static_cast<std::size_t>(at) : static_cast<std::size_t>(at)] = c;
        return out;
    };
    const auto in_cmd = static_cast<std::ptrdiff_t>(ls[2].find("cmd2") + 3);
    const auto in_h = static_cast<std::ptrdiff_t>(ls[2].find("\"h\":\"") + 9);
    struct Case {
        std::string what;
        std::vector<std::string> log;
        std::string error;
    };
    const Case cases[] = {
        {"ms changed", changed(2, "ms", 99), "第 3 行哈希不符(疑篡改)"},
        {"ts changed", changed(0, "ts", 1), "第 1 行哈希不符(疑篡改)"},
        {"result changed", changed(4, "result", "ok: forged"), "第 5 行哈希不符(疑篡改)"},
        {"extra key", changed(1, "extra", 1), "第 2 行哈希不符(疑篡改)"},
        {"h not a string", changed(1, "h", 5), "第 2 行哈希不符(疑篡改)"},
        {"h upper case", changed(1, "h", [&] {
             std::string h = Json::parse(ls[1])["h"];
             for (auto& c : h) c = static_cast<char>(std::toupper(c));
             return h;
         }()), "第 2 行哈希不符(疑篡改)"},
        {"line removed", {ls[0], ls[1], ls[3], ls[4]}, "第 3 行链断裂"},
        {"first line removed", {ls[1], ls[2]}, "第 1 行链断裂"},
        {"lines swapped", {ls[0], ls[2], ls[1], ls[3]}, "第 2 行链断裂"},
        {"line doubled", {ls[0], ls[0]}, "第 2 行链断裂"},
        {"cut inside a line", {ls[0], ls[1].substr(0, 40)}, "第 2 行不完整(写入被截断)"},
        {"not an object", {ls[0], "[1,2]"}, "第 2 行哈希不符(疑篡改)"},
        // A NUL byte over a byte of a whole, ended record is damage, judged like any other byte.
        {"letter inside a value", byte(2, in_cmd, 'A'), "第 3 行哈希不符(疑篡改)"},
        {"NUL inside a value", byte(2, in_cmd, '\0'), "第 3 行哈希不符(疑篡改)"},
        {"NUL inside the hash", byte(2, in_h, '\0'), "第 3 行哈希不符(疑篡改)"},
        {"NUL for the opening brace", byte(2, 0, '\0'), "第 3 行哈希不符(疑篡改)"},
        {"NUL before the closing brace", byte(2, -2, '\0'), "第 3 行哈希不符(疑篡改)"},
        {"NUL in the last line", byte(4, in_cmd, '\0'), "第 5 行哈希不符(疑篡改)"},
        // Only NUL bytes up to the line's end are a tail that never reached the disk.
        {"NUL for the closing brace", byte(2, -1, '\0'), "第 3 行不完整(写入被截断)"},
        {"zero-filled from a value on", {ls[0], ls[1], ls[2].substr(0, 40) + std::string(ls[2].size() - 40, '\0'), ls[3]},
         "第 3 行不完整(写入被截断)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(c.log);
        EXPECT_THAT(verify_error(), HasSubstr(c.error));
    }

    // A rewritten line whose own hash fits but which lost its link.
    auto relinked = Json::parse(ls[2]);
    relinked["prev"] = "GENESIS";
    relinked.erase("h");
    relinked["h"] = line_hash(relinked.dump());
    put({ls[0], ls[1], relinked.dump()});
    EXPECT_EQ(verify_error(), "第 3 行链断裂");

    // Removing lines from the end leaves a valid, shorter log.
    put({ls[0], ls[1], ls[2]});
    EXPECT_EQ(*Audit::verify(path), 3u);
}

TEST_F(AuditLog, VerifyJudgesAnyObjectByItsOwnHashAndLink) {
    // Lines need not carry the writer's eight keys: whatever the object holds, its hash is
    // that of its compact form without `h`, wherever `h` stands among the keys, and `prev`
    // must be a string naming the line before.
    auto sealed = [](Json body) {
        body["h"] = line_hash(body.dump());
        return body.dump();
    };
    std::vector<std::string> log;
    std::string prev(kChainStart);
    for (Json body : {Json{{"prev", ""}},                                   // `h` first
                      Json{{"a", 1}, {"prev", ""}},                         // `h` in the middle
                      Json{{"prev", ""}, {"z", "x\u0001\t/\x7f"}},
                      Json{{"arr", {1, "x", nullptr}}, {"b", true}, {"f", 1.5}, {"n", -5}, {"o", {{"k", "v"}}}, {"prev", ""}},
                      Json{{"big", 18446744073709551615ull}, {"prev", ""}, {"zero", 0}}}) {
        body["prev"] = prev;
        log.push_back(sealed(body));
        prev = Json::parse(log.back())["h"];
    }
    put(log);
    auto n = Audit::verify(path);
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(*n, log.size());

    struct Case {
        std::string what, line, error;
    };
    const Case cases[] = {
        {"no prev", sealed(Json{{"a", "b"}}), "第 1 行链断裂"},
        {"h last, no prev", sealed(Json{{"a", "b"}, {"b", 1}}), "第 1 行链断裂"},
        {"only h", sealed(Json::object()), "第 1 行链断裂"},
        {"prev a number", sealed(Json{{"prev", 5}}), "第 1 行链断裂"},
        {"prev escaped", sealed(Json{{"prev", "GENESIS\n"}}), "第 1 行链断裂"},
        {"hash of another body", Json{{"h", line_hash("{}")}, {"prev", "GENESIS"}}.dump(), "第 1 行哈希不符(疑篡改)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put({c.line});
        EXPECT_EQ(verify_error(), c.error);
    }
}

TEST_F(AuditLog, VerifyReadsLongLogsAndLongLinesWhole) {
    std::vector<std::string> ls;
    std::string prev(kChainStart);
    for (int i = 0; i < 4000; ++i) {
        // Line 2500 carries an outcome far longer than any read buffer.
        const std::string result = i == 2500 ? "ok: " + std::string(700000, 'x') + "\n尾" : "ok: " + std::to_string(i);
        auto line = Audit::compose(prev, "executor", "c", "{}", result, static_cast<std::uint64_t>(i), 1);
        ls.push_back(line.text);
        prev = line.h;
    }
    put(ls);
    auto n = Audit::verify(path);
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(*n, 4000u);

    auto tampered = ls;
    tampered[3998].replace(tampered[3998].find("ok: 3998"), 8, "ok: 3990");
    put(tampered);
    EXPECT_EQ(verify_error(), "第 3999 行哈希不符(疑篡改)");
    // Invalid UTF-8 anywhere makes the file unreadable as text, even after a broken line.
    tampered.back() += "\xc3";
    put(tampered);
    EXPECT_EQ(verify_error(), "stream did not contain valid UTF-8");
}

TEST_F(AuditLog, VerifyIgnoresSpacingKeyOrderAndEscapeChoice) {
    Audit a = Audit::open(path);
    ASSERT_TRUE(a.record("executor", "写/读", "{\"a\":\"é\"}", "ok: tab\there\x01", 7));
    ASSERT_TRUE(a.record("executor", "df", "", "ok: ", 8));
    const auto ls = lines();
    // Same values, written differently: blanks, keys reversed, optional escapes.
    auto v = Json::parse(ls[0]);
    std::string respelled = "{ ";
    std::vector<std::string> keys;
    for (const auto& [k, val] : v.items()) keys.insert(keys.begin(), k);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) respelled += " , ";
        respelled += "\"" + keys[i] + "\" : " + v[keys[i]].dump();
    }
    respelled += " }";
    std::string escaped = respelled;
    escaped.replace(escaped.find("写/读"), std::string("写/读").size(), R"(\u5199\/\u8bfb)");
    for (const auto& first : {respelled, escaped}) {
        SCOPED_TRACE(first);
        put({first, ls[1]});
        auto n = Audit::verify(path);
        ASSERT_TRUE(n) << n.error().chain();
        EXPECT_EQ(*n, 2u);
    }
    // The same respelling with one value changed is still caught.
    escaped.replace(escaped.find("\"ms\" : 7"), 8, "\"ms\" : 6");
    put({escaped, ls[1]});
    EXPECT_EQ(verify_error(), "第 1 行哈希不符(疑篡改)");
}

}  // namespace
}  // namespace kavo_exec::audit
