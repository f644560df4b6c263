#include "kavo_exec/mcp_wire.hpp"

#include <gtest/gtest.h>

using kavo_exec::answer_to;
using kavo_exec::LineReader;

namespace {

// Everything the reader hands out for `bytes` arriving in reads of `piece` bytes, then the
// end of the output: "L:<line>" per line, "E:<error>" per error, "END" at the end.
std::vector<std::string> read_all(std::string_view bytes, std::size_t piece) {
    LineReader r;
    std::vector<std::string> out;
    bool ended = false;
    for (;;) {
        auto got = r.next();
        if (!got) {
            if (ended) return {"waits after the end"};
            if (bytes.empty()) {
                r.end();
                ended = true;
            } else {
                r.put(bytes.substr(0, piece));
                bytes.remove_prefix(std::min(piece, bytes.size()));
            }
            continue;
        }
        if (!*got) out.push_back("E:" + got->error().top());
        else if (!**got) return out.push_back("END"), out;
        else out.push_back("L:" + ***got);
    }
}

}  // namespace

// However the output is cut into reads, the same lines come out, and the end of the output
// is reported once every byte has been handed out.
TEST(LineReader, TheSameLinesComeOutWhateverTheReads) {
    const std::string output = "banner\r\n{\"id\":1}\n\xFF bad\n\nlast without end";
    const std::vector<std::string> want = {"L:banner", "L:{\"id\":1}", "E:stream did not contain valid UTF-8", "L:",
                                           "L:last without end", "END"};
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, output.size()})
        EXPECT_EQ(read_all(output, piece), want) << "reads of " << piece;
    EXPECT_EQ(read_all("", 1), std::vector<std::string>{"END"});
}

TEST(AnswerTo, PicksTheAnswerToItsRequestOnly) {
    EXPECT_FALSE(answer_to("not json", 7, "s"));
    EXPECT_FALSE(answer_to(R"({"id":8,"result":1})", 7, "s"));
    EXPECT_FALSE(answer_to(R"({"id":"7","result":1})", 7, "s"));
    EXPECT_FALSE(answer_to(R"({"method":"notifications/x"})", 7, "s"));
    EXPECT_EQ(answer_to(R"({"id":7,"result":{"a":1}})", 7, "s")->value(), kavo_core::json::Json::parse(R"({"a":1})"));
    EXPECT_TRUE(answer_to(R"({"id":7})", 7, "s")->value().is_null());
    EXPECT_EQ(answer_to(R"({"id":7,"error":{"message":"boom"}})", 7, "s")->error().top(), "MCP s 报错: boom");
    EXPECT_EQ(answer_to(R"({"id":7,"error":{}})", 7, "s")->error().top(), "MCP s 报错: 未知");
}

TEST(AnswerTo, AnAnswerOfTooManyValuesFailsItsRequestAndOtherLinesOfThemAreReadPast) {
    namespace kj = kavo_core::json;
    // A result member of `count` numbers; the answer object, the result array and the id are
    // values too.
    auto answer = [](const std::string& head, std::size_t count, const std::string& tail = "}") {
        std::string numbers;
        numbers.reserve(2 * count);
        for (std::size_t i = 0; i < count; ++i) numbers += i ? ",0" : "0";
        return head + R"("result":[)" + numbers + "]" + tail;
    };
    constexpr std::size_t most = kj::kMaxValues - 3;  // the answer at the bound
    struct Case {
        const char* what;
        std::string line;
        std::optional<std::string> error;  // nullopt: read past
        std::size_t result_size = 0;       // when answered
    };
    const Case cases[] = {
        {"the answer at the bound", answer(R"({"id":7,)", most), "", most},
        {"the answer one value past", answer(R"({"id":7,)", most + 1), "MCP s 读失败: 应答超过 1048576 个值"},
        {"the id after the values", answer("{", most + 1, R"(,"id":7})"), "MCP s 读失败: 应答超过 1048576 个值"},
        {"an answer to another request", answer(R"({"id":8,)", most + 1), std::nullopt},
        {"a line without an id", answer("{", most + 1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = answer_to(c.line, 7, "s");
        ASSERT_EQ(got.has_value(), c.error.has_value());
        if (!got) continue;
        if (c.error->empty()) {
            ASSERT_TRUE(*got) << got->error().top();
            EXPECT_EQ((*got)->size(), c.result_size);
        } else {
            ASSERT_FALSE(*got);
            EXPECT_EQ(got->error().top(), *c.error);
        }
    }
}
