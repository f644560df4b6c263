#include "kavo_core/log.hpp"

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_core/text.hpp"

namespace lg = kavo_core::log;

namespace {

// What is written to standard output while it lives (the logger's sink writes there).
class StdoutToFile {
public:
    StdoutToFile() : file_(::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~StdoutToFile() {
        restore();
        std::fclose(file_);
    }
    // Ends the redirection and gives what was written.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    FILE* file_;
    int saved_;
};

}  // namespace

TEST(Log, CaptureSeesMessageTargetAndFieldsWhateverTheFilter) {
    lg::init("error");
    lg::Capture cap;
    lg::info("kavo_exec::audit", "审计写入失败(红线③)", {{"error", "disk full"}, {"n", 3}, {"ok", false}});
    auto recs = cap.find("审计写入失败(红线③)");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "kavo_exec::audit");
    EXPECT_EQ(recs[0].level, lg::Level::info);
    ASSERT_NE(recs[0].field("n"), nullptr);
    EXPECT_EQ(*recs[0].field("n"), "3");
    EXPECT_EQ(*recs[0].field("ok"), "false");
    EXPECT_EQ(recs[0].field("missing"), nullptr);
    EXPECT_EQ(lg::format(recs[0]), "kavo_exec::audit: 审计写入失败(红线③) error=disk full n=3 ok=false");
}

TEST(Log, FilterDirectivesChooseTheLevelByTargetPrefix) {
    struct Case { const char* filter; lg::Level level; const char* target; bool on; };
    const Case cases[] = {
        {"info", lg::Level::info, "kavo", true},
        {"info", lg::Level::debug, "kavo", false},
        {"warn,kavo_exec=debug", lg::Level::debug, "kavo_exec::audit", true},
        {"warn,kavo_exec=debug", lg::Level::info, "kavo_execx", false},
        {"warn,kavo_exec=debug", lg::Level::info, "kavo", false},
        {"off", lg::Level::error, "kavo", false},
        {"not a filter=at all=", lg::Level::info, "kavo", true},  // unparsable: "info"
        {"not a filter=at all=", lg::Level::debug, "kavo", false},
        {"", lg::Level::info, "kavo", true},
    };
    for (const auto& c : cases) {
        lg::init(c.filter);
        EXPECT_EQ(lg::enabled(c.level, c.target), c.on) << c.filter << " " << c.target;
    }
    lg::init("info");
}

TEST(Log, EveryRecordIsOneLineWhateverItsTextsHold) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::string forged = "\n2024-05-01T08:00:00.000000Z  info kavo_channel::http: 收到终止信号, 优雅退出";
    const Case cases[] = {
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {forged, "\\n2024-05-01T08:00:00.000000Z  info kavo_channel::http: 收到终止信号, 优雅退出"},
        {std::string("nul\0end", 7), "nul\\u0000end"},
        {"\x1b[2Jclear", "\\u001b[2Jclear"},
        {"\x01\x08\x0b\x0c\x1f", "\\u0001\\u0008\\u000b\\u000c\\u001f"},
        {"del\x7f", "del\\u007f"},
        // C1 controls, which a terminal may run as ESC sequences: a forged line over the last
        // one (CSI), a window title (OSC … ST), NEL; the first and the last of the range.
        {"\xc2\x9b" "1G" "\xc2\x9b" "2K" + forged.substr(1),
         "\\u009b1G\\u009b2K2024-05-01T08:00:00.000000Z  info kavo_channel::http: 收到终止信号, 优雅退出"},
        {"\xc2\x9d" "0;x" "\xc2\x9c", "\\u009d0;x\\u009c"},
        {"a\xc2\x85" "b\xc2\x80\xc2\x9f", "a\\u0085b\\u0080\\u009f"},
        // Line and paragraph separators, bidirectional embeddings, overrides and isolates.
        {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"\u202a\u202b\u202c\u202d\u202eexe.txt", "\\u202a\\u202b\\u202c\\u202d\\u202eexe.txt"},
        {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        // Bidirectional marks (left-to-right, right-to-left, Arabic letter) and the byte-order mark.
        {"\u200e\u200f\u061c\ufeffok", "\\u200e\\u200f\\u061c\\ufeffok"},
        {"/home/\u200ftxt.exe", "/home/\\u200ftxt.exe"},
        // Their neighbours are printable and stay as they are.
        {"\u00a0\u00e9\u2027\u202f\u2065\u206a\u2014\u200d\u061b\u061d\ufefe\ufe0f",
         "\u00a0\u00e9\u2027\u202f\u2065\u206a\u2014\u200d\u061b\u061d\ufefe\ufe0f"},
        // Bytes that are not UTF-8, each on its own: a model body quoted by a parser's error
        // (an 8-bit CSI and NEL as bare bytes), cut-off characters, a stray continuation byte,
        // overlong forms, a surrogate, past U+10FFFF, bytes that never occur.
        {"last read: '\xe2\x80\xa6\x9b'", "last read: '\u2026\\x9b'"},
        {"a\x85" "b", "a\\x85b"},
        {"cut\xc2", "cut\\xc2"},
        {"cut\xe2\x80", "cut\\xe2\\x80"},
        {"\xf0\x9f\x9a", "\\xf0\\x9f\\x9a"},
        {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xfe\xff" "x\xc2" "\n", "\\xfe\\xffx\\xc2\\n"},
        {"灵魂✓ 🚨 ok", "灵魂✓ 🚨 ok"},  // UTF-8 as it is
        {"C:\\dir \"q\" ~", "C:\\dir \"q\" ~"},
        {"", ""},
    };
    lg::init("info");
    lg::Capture cap;
    StdoutToFile out;
    for (const auto& c : cases) lg::warn("kavo", c.text, {{"text", c.text}, {"n", 1}});
    const std::string written = out.text();

    std::vector<std::string> lines;
    for (std::size_t start = 0, nl; (nl = written.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(written.substr(start, nl - start));
    ASSERT_EQ(lines.size(), std::size(cases)) << written;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string tail = " kavo: " + cases[i].written + " text=" + cases[i].written + " n=1";
        EXPECT_TRUE(lines[i].ends_with(tail)) << lines[i] << "\nexpected to end with\n" << tail;
        EXPECT_EQ(lines[i].find('\r'), std::string::npos) << lines[i];
        EXPECT_TRUE(kavo_core::text::is_valid_utf8(lines[i])) << lines[i];
    }
    // Tests still see the texts as they were given.
    const auto recs = cap.records();
    ASSERT_EQ(recs.size(), std::size(cases));
    EXPECT_EQ(*recs[3].field("text"), forged);
}
