#include "kavo_memory/tokenize.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kavo_memory::store::tokenize;
using V = std::vector<std::string>;

TEST(Tokenize, Table) {
    struct Case {
        std::string text;
        V tokens;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"Hello World", {"hello", "world"}},
        {"记忆卡片", {"记忆", "忆卡", "卡片"}},
        {"你好，世界", {"你好", "好世", "世界"}},
        {"你好 世界", {"你好", "好世", "世界"}},
        {"你好!世界", {"你好", "好世", "世界"}},
        {"ab，cd", {"abcd"}},
        {"ab cd", {"ab", "cd"}},
        {"中a文", {"中", "a", "文"}},
        {"PLC调试", {"plc", "调试"}},
        {"调试PLC", {"调试", "plc"}},
        {"2024年", {"2024", "年"}},
        {"pi3.14", {"pi3", "14"}},
        {"a-b a", {"a", "b", "a"}},
        {"café", {"caf", "é"}},
        {"Ｗｉｆｉ", {"Ｗｉ", "ｉｆ", "ｆｉ"}},
        {"。、！", {}},
        {"你好 abc 世界", {"你好", "abc", "世界"}},
        // All nine skipped marks join their neighbours; other CJK punctuation is a character.
        {"甲！乙（丙）丁，戊：己；庚？辛、壬。癸", {"甲乙", "乙丙", "丙丁", "丁戊", "戊己", "己庚", "庚辛", "辛壬", "壬癸"}},
        {"《书》", {"《书", "书》"}},
        {"“引”…—", {"“引", "引”", "”…", "…—"}},
        // Four-byte characters are whole characters in pairs.
        {"😀😁", {"😀😁"}},
        {"𠀀字x😀", {"𠀀字", "x", "😀"}},
        // Mixed ASCII and CJK: a run is closed by the next letter or digit, not by a blank.
        {"用 Rust 写 PLC 驱动v2", {"用", "rust", "写", "plc", "驱动", "v2"}},
        {"用 写. 驱动 Rust", {"用写", "写驱", "驱动", "rust"}},
        {"Go语言!好", {"go", "语言", "言好"}},
        // Only A-Z fold; full-width, accented and Greek capitals keep their case.
        {"ÀÉ ΣΑ ＡＢ ABC", {"ÀÉ", "ÉΣ", "ΣΑ", "ΑＡ", "ＡＢ", "abc"}},
        {"tab\tline\nend\r\x01z", {"tab", "line", "end", "z"}},
        {"重复 重复", {"重复", "复重", "重复"}},
        {"x", {"x"}},
        {"字", {"字"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenize(c.text), c.tokens);
    }
}

TEST(Tokenize, InvalidBytesReadAsReplacementCharacter) {
    EXPECT_EQ(tokenize("ab\xff" "cd"), (V{"ab", "\xEF\xBF\xBD", "cd"}));
    EXPECT_EQ(tokenize("\xe4\xbd"), (V{"\xEF\xBF\xBD"}));
}

TEST(Tokenize, LongTextsAreNotLimited) {
    const std::string word(10000, 'Q');
    const auto toks = tokenize(word + " " + std::string(300, 'x'));
    ASSERT_EQ(toks.size(), 2u);
    EXPECT_EQ(toks[0], std::string(10000, 'q'));
    std::string run;
    for (int i = 0; i < 1000; ++i) run += "字";
    EXPECT_EQ(tokenize(run).size(), 999u);
}

}  // namespace
