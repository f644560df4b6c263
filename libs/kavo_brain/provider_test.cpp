/*
 * Runs provider::chat against a fake HTTP server. It checks the exact request chat sends, how it
 * reads answers and error members whatever the status, and that an unusable key variable fails
 * before any connection. SetUp sets the key variable and TearDown removes it, so no case sees
 * another's key.
 */
#include "kavo_brain/provider.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "kavo_testing/async.hpp"
#include "kavo_testing/fake_http_server.hpp"

namespace {

using kavo_brain::EndpointCfg;
using kavo_brain::provider::ChatAnswer;
using kavo_testing::FakeHttpServer;
using kavo_testing::FakeReply;

constexpr const char* kKeyVar = "KAVO_TEST_PROVIDER_KEY";

class Provider : public ::testing::Test {
protected:
    // The blanks let SendsTheExactRequest check that the key goes out untrimmed.
    void SetUp() override { ::setenv(kKeyVar, " sk-test ", 1); }
    void TearDown() override { ::unsetenv(kKeyVar); }

    // The address is the fake server's plus path, so tests can check how a trailing slash is
    // joined.
    EndpointCfg endpoint(std::string path = "/v1") const { return {server.base_url() + path, "m-1", kKeyVar}; }

    kavo_core::Result<ChatAnswer> call(const EndpointCfg& ep, std::string prompt = "hi") {
        // run_async drives the coroutine to its end and returns its Result, and 4096 becomes
        // max_tokens in the body.
        return kavo_testing::run_async(kavo_brain::provider::chat(ep, std::move(prompt), 4096));
    }

    FakeHttpServer server;
};

TEST_F(Provider, SendsTheExactRequest) {
    server.push(FakeReply(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
    server.push(FakeReply(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
    ASSERT_TRUE(call(endpoint("/v1"), "你好\n\"引号\"\t\\ \x01"));
    // A base address with a trailing slash is joined as it stands.
    ASSERT_TRUE(call(endpoint("/"), "x"));

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    EXPECT_EQ(
        reqs[0].body,
        "{\"max_tokens\":4096,\"messages\":[{\"content\":\"你好\\n\\\"引号\\\"\\t\\\\ \\u0001\",\"role\":\"user\"}],"
        "\"model\":\"m-1\"}");
    ASSERT_NE(reqs[0].header("Authorization"), nullptr);
    EXPECT_EQ(*reqs[0].header("Authorization"), "Bearer  sk-test ") << "the key is sent as read, blanks included";
    ASSERT_NE(reqs[0].header("Content-Type"), nullptr);
    EXPECT_EQ(*reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].target, "//chat/completions");
    // Two calls give two connections, since each chat builds a client of its own with idle_limit
    // zero.
    EXPECT_EQ(server.connections(), 2u) << "no connection is reused between calls";
    ASSERT_NE(reqs[0].header("Connection"), nullptr);
    EXPECT_EQ(*reqs[0].header("Connection"), "close") << "the call keeps no connection for later";
}

TEST_F(Provider, ReadsTheAnswerWhateverTheStatus) {
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        std::string text;
        std::uint32_t tokens;
        std::string finish;
    };
    // Status 500 in the first case shows the status is not looked at. Members of the wrong kind
    // are skipped rather than failing: numbers where strings belong, a negative or fractional
    // count, or choices that are not an array. Only the first choice counts. 8589934592 is 2^33,
    // beyond 32 bits, so it is held at 4294967295.
    const Case cases[] = {
        {"status 500 with an answer", 500,
         R"({"choices":[{"finish_reason":"stop","message":{"content":"  好的\n\n "}}],"usage":{"total_tokens":12}})",
         "好的", 12, "stop"},
        {"finish reason is not trimmed", 200,
         R"({"choices":[{"finish_reason":" length ","message":{"content":"a"}},{"message":{"content":"b"}}]})", "a", 0,
         " length "},
        {"only an empty choices array", 200, R"({"choices":[]})", "", 0, ""},
        {"members of other kinds", 200,
         R"({"choices":[{"finish_reason":7,"message":{"content":5}}],"usage":{"total_tokens":-3}})", "", 0, ""},
        {"choices not an array", 200, R"({"choices":{"message":{"content":"x"}},"usage":{"total_tokens":1.5}})", "", 0,
         ""},
        {"top level array", 200, "[1,2]", "", 0, ""},
        {"token count past 32 bits", 200,
         R"({"choices":[{"message":{"content":"x"}}],"usage":{"total_tokens":8589934592}})", "x", 4294967295u, ""},
        {"content with Unicode blanks", 200, "{\"choices\":[{\"message\":{\"content\":\"\\u3000答\\u00a0\"}}]}", "答",
         0, ""},
    };
    for (const auto& c : cases) {
        server.push(FakeReply(c.status, c.body));
        auto r = call(endpoint());
        ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
        EXPECT_EQ(r->text, c.text) << c.name;
        EXPECT_EQ(r->tokens, c.tokens) << c.name;
        EXPECT_EQ(r->finish_reason, c.finish) << c.name;
    }
}

TEST_F(Provider, ErrorMemberAndUndecodableBodiesFail) {
    struct Case {
        unsigned status;
        std::string body;
        std::string message;
    };
    // An error member fails even beside a usable answer, and even when it is null. Its JSON is
    // dumped compact with members in byte order, so code comes before message. Bodies that are not
    // JSON fail while decoding, before error is looked for.
    const Case cases[] = {
        {401, R"({"error":{"message":"余额不足","code":"1113"}})", R"(模型报错: {"code":"1113","message":"余额不足"})"},
        {200, R"({"choices":[{"message":{"content":"有答案"}}],"error":null})", "模型报错: null"},
        {200, R"({"error":"quota"})", R"(模型报错: "quota")"},
        {200, "<html>bad gateway</html>", "HTTP 响应正文不是有效的 JSON"},
        {200, "", "HTTP 响应正文不是有效的 JSON"},
    };
    for (const auto& c : cases) {
        server.push(FakeReply(c.status, c.body));
        auto r = call(endpoint());
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().top(), c.message) << c.body;
    }
}

TEST_F(Provider, ReadsANineMegabyteAnswer) {
    const std::string text(9 * 1024 * 1024, 'a');
    // The 9 MiB body arrives in chunks, and the content must come back at its full length.
    server.push(FakeReply(200, R"({"choices":[{"message":{"content":")" + text + R"("}}]})").in_chunks());
    auto r = call(endpoint());
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->text.size(), text.size());
}

TEST_F(Provider, MissingKeyFailsWithoutTraffic) {
    EndpointCfg ep = endpoint();
    ep.api_key_env = "KAVO_TEST_PROVIDER_KEY_UNSET";
    ::unsetenv("KAVO_TEST_PROVIDER_KEY_UNSET");
    auto r = call(ep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "未设置环境变量 KAVO_TEST_PROVIDER_KEY_UNSET");

    // Names that cannot name a variable: getenv would read KAVO_TEST_PROVIDER_KEY itself, or
    // the tail of its value after "=".
    ::setenv(kKeyVar, "secret=tail", 1);
    for (const std::string& name : {std::string(kKeyVar) + "=secret", std::string(kKeyVar) + std::string(1, '\0'),
                                   std::string()}) {
        ep.api_key_env = name;
        auto r3 = call(ep);
        ASSERT_FALSE(r3) << name;
        EXPECT_EQ(r3.error().top(), "未设置环境变量 " + name);
    }

    ::setenv(kKeyVar, "bad\xff", 1);
    auto r2 = call(endpoint());
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().top(), "未设置环境变量 KAVO_TEST_PROVIDER_KEY");
    // No case in this test reached the server.
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(Provider, TransportErrorsPassUnchanged) {
    // The fake server drops the connection before replying, and the client's read error is
    // returned as is.
    server.push(FakeReply(200, "{}").closing(FakeReply::Close::before_reply));
    auto r = call(endpoint());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "HTTP 响应读取失败");

    // An address that does not parse fails in the client, with the client's own message.
    auto bad = call(EndpointCfg{"not a url", "m", kKeyVar});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().top(), "HTTP 请求地址无效");
}

}  // namespace
