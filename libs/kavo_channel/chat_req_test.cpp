/*
 * Checks read_chat_req and is_json_content_type against tables of bodies and header values.
 * Accepted bodies are compared message by message with the list they must yield. Refused bodies
 * are checked by status: a 422 answer is compared whole, and a 400 answer only by its fixed
 * prefix, since the parser's own message follows it. Separate tests cover parse messages that
 * quote bytes which are not UTF-8, and the nesting bound as it applies to skipped values.
 */
#include "kavo_channel/chat_req.hpp"

#include <gtest/gtest.h>

#include "kavo_core/text.hpp"

namespace {

using namespace std::string_literals;
using kavo_channel::http::is_json_content_type;
using kavo_channel::http::Msg;
using kavo_channel::http::read_chat_req;

// The fixed openings of the two refusal kinds. A 422 text goes on with a path and an expected
// shape, and a 400 text with the parser's message.
const std::string kShape = "Failed to deserialize the JSON body into the target type: ";
const std::string kParse = "Failed to parse the request body as JSON: ";

// One body that must be accepted and the messages it must yield, in order.
struct Accepted {
    const char* body;
    std::vector<Msg> messages;
};

TEST(ChatReq, AcceptsTheObjectAndArrayFormsAndSkipsEveryOtherMember) {
    // The fifth body mixes the array forms with the object form. The outer one-element array is
    // the request, and its first message is a two-string array read as role and then content.
    const Accepted cases[] = {
        {R"({"messages":[{"role":"user","content":"你好"}]})", {{"user", "你好"}}},
        {R"({"model":"m","stream":true,"messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},)"
         R"({"role":"assistant","content":"a","name":{"deep":[1,{"x":null}]}}],"temperature":0.2})",
         {{"system", "s"}, {"user", "u"}, {"assistant", "a"}}},
        {R"({"messages":[]})", {}},
        {" \n\t{\"messages\":[]}\r\n ", {}},
        {R"([[["user","甲"],{"role":"r","content":"乙"}]])", {{"user", "甲"}, {"r", "乙"}}},
        // Unknown members may repeat and hold anything, even keys named like ours.
        {R"({"a":1,"a":{"messages":5,"role":[]},"messages":[{"content":"c","role":"r","content_x":1}]})", {{"r", "c"}}},
        {R"({"messages":[{"role":"","content":""}]})", {{"", ""}}},
    };
    for (const auto& c : cases) {
        auto r = read_chat_req(c.body);
        // On a refusal the error text is printed, so a failing case shows why it was refused.
        ASSERT_TRUE(r) << c.body << " -> " << r.error().text;
        EXPECT_EQ(r->messages, c.messages) << c.body;
    }
}

// One body that must be refused, the status it must get and the text it is checked against.
struct Refused {
    std::string body;
    unsigned status;
    std::string text;  // the whole answer for 422, the prefix for 400
};

TEST(ChatReq, NamesThePathAndTheExpectedShapeOfAWrongBody) {
    // Paths use member names for objects and bracketed indexes for arrays, so the array form gives
    // paths such as [0][0][1]. Bodies holding a NUL are built with the s suffix so the string
    // keeps the bytes behind it.
    const Refused cases[] = {
        {R"({"messages":[{"role":"user"}]})", 422, kShape + "messages[0]: missing field `content`"},
        {R"({"messages":[{"content":"x"}]})", 422, kShape + "messages[0]: missing field `role`"},
        {R"({"model":"m"})", 422, kShape + "missing field `messages`"},
        {R"({"messages":{}})", 422, kShape + "messages: invalid type: map, expected a sequence"},
        {R"({"messages":"hi"})", 422, kShape + "messages: invalid type: string \"hi\", expected a sequence"},
        {R"("hi")", 422, kShape + "invalid type: string \"hi\", expected struct ChatReq"},
        {"null", 422, kShape + "invalid type: null, expected struct ChatReq"},
        {"[]", 422, kShape + "invalid length 0, expected struct ChatReq with 1 element"},
        {"[[],[]]", 422, kShape + "invalid length 2, expected struct ChatReq with 1 element"},
        {R"([[["user"]]])", 422, kShape + "[0][0]: invalid length 1, expected struct Msg with 2 elements"},
        {R"([[["user",1]]])", 422, kShape + "[0][0][1]: invalid type: integer `1`, expected a string"},
        {R"({"messages":[5]})", 422, kShape + "messages[0]: invalid type: integer `5`, expected struct Msg"},
        {R"({"messages":[{"role":"u","content":"c"},{"role":"u","content":7}]})", 422,
         kShape + "messages[1].content: invalid type: integer `7`, expected a string"},
        {R"({"messages":[{"role":true,"content":"c"}]})", 422,
         kShape + "messages[0].role: invalid type: boolean `true`, expected a string"},
        {R"({"messages":[{"role":"u","content":["x"]}]})", 422,
         kShape + "messages[0].content: invalid type: sequence, expected a string"},
        {R"({"messages":[],"messages":[]})", 422, kShape + "duplicate field `messages`"},
        {R"({"messages":[{"role":"u","content":"a","content":"b"}]})", 422,
         kShape + "messages[0]: duplicate field `content`"},
        // The first problem in reading order wins, even when the text breaks off later.
        {R"({"messages":5,)", 422, kShape + "messages: invalid type: integer `5`, expected a sequence"},
        {"", 400, kParse},
        {"{", 400, kParse},
        {R"({"messages":[]} x)", 400, kParse},
        {R"({"messages":[]}{})", 400, kParse},
        {"{\"messages\":[{\"role\":\"u\",\"content\":\"\xff\"}]}", 400, kParse},
        // A NUL byte ends the input for the parser; what stands behind it is still the body.
        {"{\"messages\":[]}\0garbage"s, 400, kParse},
        {"[[]]\0"s, 400, kParse},
        {"{\"messages\":\0[]}"s, 400, kParse},
    };
    for (const auto& c : cases) {
        auto r = read_chat_req(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().status, c.status) << c.body;
        // A 400 text ends with the parser's message, which these cases do not fix, so only the
        // prefix is compared, through rfind at position 0.
        if (c.status == 422)
            EXPECT_EQ(r.error().text, c.text) << c.body;
        else
            EXPECT_EQ(r.error().text.rfind(c.text, 0), 0u) << c.body << " -> " << r.error().text;
    }
}

TEST(ChatReq, ParseRefusalQuotingBytesThatAreNotUtf8IsStillUtf8) {
    // The parser's message quotes the bytes it read last; the answer is sent as UTF-8 text.
    for (std::string body : {std::string("{\"messages\":[{\"role\":\xbf\xbf}]}"),
                             std::string("{\"messages\":[{\"role\":\"u\",\"content\":\"a\xff\xfe\"}]}"),
                             std::string("\xe4\xbd")}) {
        // The three bodies hold bytes that are not UTF-8: outside a string, inside a string, and
        // as a cut-off text that is the whole body.
        auto r = read_chat_req(body);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 400u);
        EXPECT_EQ(r.error().text.rfind(kParse, 0), 0u) << r.error().text;
        EXPECT_TRUE(kavo_core::text::is_valid_utf8(r.error().text)) << r.error().text;
        EXPECT_NE(r.error().text.find("\xEF\xBF\xBD"), std::string::npos) << r.error().text;
    }
}

TEST(ChatReq, DeepNestingIsRefusedAsUnreadableWhereverItStands) {
    for (const std::string& where : {std::string("{\"x\":%,\"messages\":[]}"),
                                     std::string("{\"messages\":[{\"role\":\"u\",\"content\":\"c\",\"x\":%}]}")}) {
        // Two hundred opening brackets and then two hundred closing ones make well-formed JSON
        // that is refused only because it nests past the 128-level bound.
        std::string deep = std::string(200, '[') + std::string(200, ']');
        std::string body = where;
        // The deep array takes the place of the % mark, once as a skipped member of the request
        // and once as a skipped member of a message.
        body.replace(body.find('%'), 1, deep);
        auto r = read_chat_req(body);
        ASSERT_FALSE(r);
        // The refusal is a 400 in both places, not a shape error, even though the value would be
        // skipped.
        EXPECT_EQ(r.error().status, 400u) << r.error().text;
    }
    // Within the bound, a skipped value may nest as it likes.
    std::string ok = "{\"x\":" + std::string(100, '[') + std::string(100, ']') + ",\"messages\":[]}";
    // One hundred levels plus the request object stays under the bound, so a value of the same
    // kind is accepted here.
    EXPECT_TRUE(read_chat_req(ok));
}

TEST(ChatReq, JsonContentTypes) {
    // Only application types count. text/json, a longer subtype, an x- prefix, a +json that does
    // not end the subtype, an empty subtype, a bare word, an empty value and extra bytes after
    // json are all refused.
    const std::pair<const char*, bool> cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {" application/json ;charset=UTF-8", true},
        {"application/problem+json", true},
        {"application/vnd.api+json; v=1", true},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/x-json", false},
        {"application/json+xml", false},
        {"application/", false},
        {"json", false},
        {"", false},
        {"application/json\xc3\xa9", false},
    };
    // The value is printed on failure so the failing case can be told apart.
    for (const auto& [value, want] : cases) EXPECT_EQ(is_json_content_type(value), want) << value;
}

}  // namespace
