/*
 * Runs FeishuClient against a fake open platform that records every request and answers from
 * queued replies. The fixture writes a secret file with white space around it into a temporary
 * directory. It builds a client whose clock reads the fixture's now field, and the tests move that
 * field to drive the token cache. Each test runs coroutines to the end with run_async and then
 * checks the recorded requests, the exact request bodies and the captured log.
 */
#include "kavo_channel/feishu_client.hpp"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "kavo_core/log.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/fake_open_platform.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

using kavo_channel::FeishuCfg;
using kavo_channel::FeishuClient;
using kavo_channel::feishu::ClientSeams;
using kavo_testing::FakeOpenPlatform;
using kavo_testing::FakeReply;
using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

class Client : public ::testing::Test {
protected:
    kavo_testing::TempDir dir;
    FakeOpenPlatform feishu;
    // A fixed start far from the clock's epoch; tests add to it to age the cached token.
    Instant now = Instant(1000h);
    // Held by shared_ptr, because the client's coroutines must run on a client kept alive by such
    // a share.
    std::shared_ptr<FeishuClient> client;

    void SetUp() override {
        // The leading space and the trailing newline check that the secret is trimmed before it is
        // sent.
        dir.write("feishu.secret", " s3cret\n");
        client = make_client();
    }

    FeishuCfg cfg() const {
        FeishuCfg c;
        c.app_id = "cli_test";
        c.app_secret_file = (dir / "feishu.secret").string();
        c.mode = "ws";
        c.receive = true;
        c.allow_user_open_ids = {"ou_owner"};
        return c;
    }

    std::shared_ptr<FeishuClient> make_client() {
        ClientSeams seams;
        // The clock reads the fixture's field on every call, so changing now between calls moves
        // the client's time. The fixture must therefore outlive the client.
        seams.now = [this] { return now; };
        return std::make_shared<FeishuClient>(cfg(), feishu.base_url(), seams);
    }

    // Each helper runs one coroutine to the end and returns its result.
    kavo_core::Result<std::string> token() { return kavo_testing::run_async(client->tenant_access_token()); }
    kavo_core::Result<void> send(std::string text, std::string to = "ou_owner") {
        return kavo_testing::run_async(client->send_text(std::move(to), std::move(text)));
    }
    kavo_core::Result<void> card(std::string id, std::string body) {
        return kavo_testing::run_async(client->send_approval_card("ou_owner", std::move(id), std::move(body)));
    }
};

TEST_F(Client, TwoSendsMakeOneTokenRequestAndTheExactRequests) {
    kavo_core::log::Capture cap;
    // Two sends to different open_ids share the one token fetched by the first.
    ASSERT_TRUE(send("one"));
    ASSERT_TRUE(send("two", "ou_other"));

    const auto tokens = feishu.requests_to(FakeOpenPlatform::kTokenTarget);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].method, "POST");
    EXPECT_EQ(tokens[0].body, R"({"app_id":"cli_test","app_secret":"s3cret"})");
    ASSERT_NE(tokens[0].header("Content-Type"), nullptr);
    EXPECT_EQ(*tokens[0].header("Content-Type"), "application/json");
    // The token request carries no Authorization header.
    EXPECT_EQ(tokens[0].header("Authorization"), nullptr);

    const auto msgs = feishu.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].body, R"({"content":"{\"text\":\"one\"}","msg_type":"text","receive_id":"ou_owner"})");
    EXPECT_EQ(msgs[0].token, "t-1");
    EXPECT_EQ(msgs[1].receive_id, "ou_other");
    // Both messages carry the same token, the one granted first.
    EXPECT_EQ(msgs[1].token, "t-1");
    const auto reqs = feishu.requests_to(FakeOpenPlatform::kMessageTarget);
    EXPECT_EQ(*reqs[0].header("Content-Type"), "application/json");

    const auto sent = cap.find("飞书出站消息已送达");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].level, kavo_core::log::Level::info);
    EXPECT_EQ(sent[1].target, "kavo_channel::feishu");
    EXPECT_EQ(*sent[1].field("receive_id"), "ou_other");
    // No captured record, once formatted, contains the secret.
    for (const auto& r : cap.records()) EXPECT_EQ(kavo_core::log::format(r).find("s3cret"), std::string::npos);
}

TEST_F(Client, TheExpireMemberDecidesHowLongTheTokenIsCached) {
    struct Case {
        const char* expire;  // the member as JSON text, or nullptr when absent
        std::chrono::seconds cached;
    };
    // Each case gives the expire member and how long the token stays cached. Strings, fractions
    // and numbers past the signed range fall back to the default 7200, which caches for 7140 s.
    const Case cases[] = {
        {"7200", 7140s}, {"121", 61s}, {"120", 60s},    {"30", 60s},       {"0", 60s},
        {"-5", 60s},     {nullptr, 7140s}, {"\"7200\"", 7140s}, {"7200.5", 7140s},
        {"18446744073709551615", 7140s},  // beyond the signed range
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new client for each case starts with an empty cache.
        client = make_client();
        const std::string tok = "tok-" + std::to_string(++n);
        std::string body = R"({"code":0,"tenant_access_token":")" + tok + "\"";
        if (c.expire) body += std::string(R"(,"expire":)") + c.expire;
        feishu.token().push(FakeReply(200, body + "}"));
        const Instant t0 = now;
        auto first = token();
        ASSERT_TRUE(first) << first.error().chain();
        EXPECT_EQ(*first, tok);
        const auto before = feishu.token_requests();

        // One millisecond before the lifetime ends, the cached token is still served and no
        // request is made.
        now = t0 + c.cached - 1ms;
        EXPECT_EQ(*token(), tok) << (c.expire ? c.expire : "absent");
        EXPECT_EQ(feishu.token_requests(), before) << "still cached: " << (c.expire ? c.expire : "absent");

        // At exactly t0 plus the lifetime the cache is stale, so a new token is fetched.
        now = t0 + c.cached;
        auto renewed = token();
        ASSERT_TRUE(renewed);
        EXPECT_NE(*renewed, tok) << "expired: " << (c.expire ? c.expire : "absent");
        EXPECT_EQ(feishu.token_requests(), before + 1);
        // Moves the clock well past this case, so the next one starts from a later t0.
        now += 24h;
    }
}

TEST_F(Client, AnExpireBeyondTheClockKeepsTheTokenWithoutOverflow) {
    // An expire equal to the signed maximum would overflow the clock, so the expiry is set to the
    // clock's maximum instead.
    feishu.token().push(FakeReply(200, R"({"code":0,"expire":9223372036854775807,"tenant_access_token":"forever"})"));
    ASSERT_EQ(*token(), "forever");
    // A hundred years later the same token is still served, with no second request.
    now += 24h * 365 * 100;
    EXPECT_EQ(*token(), "forever");
    EXPECT_EQ(feishu.token_requests(), 1u);
}

TEST_F(Client, TokenAnswersThatAreNotSuccess) {
    struct Case {
        unsigned status;
        std::string body;
        std::string error;
    };
    // code must be the integer 0. 0.0, "0", null, a missing code and answers that are not objects
    // all fail, and an answer that is not JSON fails in decoding before code is read, whatever the
    // status.
    const Case cases[] = {
        {200, R"({"code":0.0,"msg":"x","tenant_access_token":"t"})", R"(获取 token 失败: code=0.0 msg="x")"},
        {200, R"({"code":"0","tenant_access_token":"t"})", R"(获取 token 失败: code="0" msg=null)"},
        {200, R"({"tenant_access_token":"t"})", "获取 token 失败: code=null msg=null"},
        {200, R"({"code":null,"msg":null})", "获取 token 失败: code=null msg=null"},
        {200, R"({"code":10003,"msg":"invalid param 无效"})", R"(获取 token 失败: code=10003 msg="invalid param 无效")"},
        {200, R"([0,"t"])", "获取 token 失败: code=null msg=null"},
        {200, "0", "获取 token 失败: code=null msg=null"},
        {200, R"({"code":0,"expire":7200})", "响应缺 tenant_access_token"},
        {200, R"({"code":0,"tenant_access_token":7})", "响应缺 tenant_access_token"},
        {500, "<html>oops</html>", "HTTP 响应正文不是有效的 JSON"},
    };
    for (const auto& c : cases) {
        feishu.token().push(FakeReply(c.status, c.body));
        // Every case goes through send, so a failed token also stops the message.
        auto r = send("hi");
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().top(), c.error) << c.body;
    }
    EXPECT_TRUE(feishu.messages().empty()) << "nothing is sent without a token";
    // One token request per case shows that no failed answer was cached.
    EXPECT_EQ(feishu.token_requests(), std::size(cases)) << "no failed answer fills the cache";
}

TEST_F(Client, AnEmptyTokenTextIsAToken) {
    feishu.token().push(FakeReply(200, R"({"code":0,"tenant_access_token":""})"));
    ASSERT_TRUE(send("x"));
    const auto reqs = feishu.requests_to(FakeOpenPlatform::kMessageTarget);
    ASSERT_EQ(reqs.size(), 1u);
    // An empty token string is cached and used as it is.
    EXPECT_EQ(*reqs[0].header("Authorization"), "Bearer ");
}

TEST_F(Client, MessageAnswersAreJudgedByCodeAlone) {
    struct Case {
        unsigned status;
        std::string body;
        std::string text_error;  // empty: success
        std::string card_error;
    };
    // The HTTP status is ignored: a 500 with code 0 succeeds, while a 502 whose body is not JSON
    // fails in decoding.
    const Case cases[] = {
        {500, R"({"code":0})", "", ""},
        {200, R"({"code":0,"msg":"success","data":{"message_id":"om_1"}})", "", ""},
        {200, R"({"code":230001,"msg":"bad receive_id"})", R"(飞书发送失败: code=230001 msg="bad receive_id")",
         R"(飞书卡片发送失败: code=230001 msg="bad receive_id")"},
        {200, R"({"code":"0"})", R"(飞书发送失败: code="0" msg=null)", R"(飞书卡片发送失败: code="0" msg=null)"},
        {200, "[]", "飞书发送失败: code=null msg=null", "飞书卡片发送失败: code=null msg=null"},
        {200, "42", "飞书发送失败: code=null msg=null", "飞书卡片发送失败: code=null msg=null"},
        {502, "bad gateway", "HTTP 响应正文不是有效的 JSON", "HTTP 响应正文不是有效的 JSON"},
    };
    for (const auto& c : cases) {
        kavo_core::log::Capture cap;
        // A reply is queued for each of the two sends, text and card.
        feishu.message().push(FakeReply(c.status, c.body));
        auto t = send("x");
        EXPECT_EQ(t ? "" : t.error().top(), c.text_error) << c.body;
        EXPECT_EQ(cap.contains("飞书出站消息已送达"), c.text_error.empty()) << c.body;
        feishu.message().push(FakeReply(c.status, c.body));
        cap.clear();
        auto k = card("APPR-1", "r");
        EXPECT_EQ(k ? "" : k.error().top(), c.card_error) << c.body;
        EXPECT_TRUE(cap.records().empty()) << "a card send logs nothing: " << c.body;
    }
}

TEST_F(Client, ATextReachesThePlatformEscapedOnceInTheContentAndOnceInTheBody) {
    // Quotes, a newline, a tab, a backslash and a control byte, to check escaping at both levels.
    const std::string text = "他说 \"好\"\n第二行\t\\ \x01 ";
    ASSERT_TRUE(send(text));
    const auto msgs = feishu.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text, text);
    // Escaped once inside content, and again when content becomes a string member of the body.
    EXPECT_EQ(msgs[0].body,
              R"({"content":"{\"text\":\"他说 \\\"好\\\"\\n第二行\\t\\\\ \\u0001 \"}","msg_type":"text","receive_id":"ou_owner"})");
    ASSERT_TRUE(send(""));
    EXPECT_EQ(feishu.messages()[1].content, R"({"text":""})") << "an empty text is sent like any other";
}

TEST_F(Client, TheApprovalCardIsWrittenByteForByte) {
    // The body's markdown is sent unchanged inside the lark_md element.
    ASSERT_TRUE(card("APPR-1700000000000", "执行 **reboot**\n原因: \"维护\""));
    const auto msgs = feishu.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].msg_type, "interactive");
    const std::string expected =
        R"({"config":{"wide_screen_mode":true},"elements":[{"tag":"div","text":{"content":"执行 **reboot**\n原因: \"维护\"","tag":"lark_md"}},)"
        R"({"actions":[{"tag":"button","text":{"content":"✅ 批准","tag":"plain_text"},"type":"primary","value":{"approved":true,"id":"APPR-1700000000000","kavo":"confirm"}},)"
        R"({"tag":"button","text":{"content":"⛔ 拒绝","tag":"plain_text"},"type":"danger","value":{"approved":false,"id":"APPR-1700000000000","kavo":"confirm"}}],"tag":"action"}],)"
        R"("header":{"template":"red","title":{"content":"🔔 KAVO 审批 APPR-1700000000000","tag":"plain_text"}}})";
    EXPECT_EQ(msgs[0].content, expected);
    std::size_t count = 0;
    // Counts every occurrence of the id in the expected card.
    for (auto p = expected.find("APPR-1700000000000"); p != std::string::npos; p = expected.find("APPR-1700000000000", p + 1))
        ++count;
    EXPECT_EQ(count, 3u) << "the title and both button values";
}

TEST_F(Client, TheCommandOfAnApprovalCardIsPlainTextBetweenTheBodyAndTheButtons) {
    // A command holding markdown and a link, which must arrive unchanged as the plain_text element
    // between the body and the buttons.
    const std::string command = R"(将执行: /bin/rm ["**x** [a](https://example.invalid)\n"])";
    ASSERT_TRUE(kavo_testing::run_async(client->send_approval_card("ou_owner", "APPR-2", "写类需确认: rm", command)));
    const auto msgs = feishu.messages();
    ASSERT_EQ(msgs.size(), 1u);
    const std::string expected =
        R"({"config":{"wide_screen_mode":true},"elements":[{"tag":"div","text":{"content":"写类需确认: rm","tag":"lark_md"}},)"
        R"({"tag":"div","text":{"content":"将执行: /bin/rm [\"**x** [a](https://example.invalid)\\n\"]","tag":"plain_text"}},)"
        R"({"actions":[{"tag":"button","text":{"content":"✅ 批准","tag":"plain_text"},"type":"primary","value":{"approved":true,"id":"APPR-2","kavo":"confirm"}},)"
        R"({"tag":"button","text":{"content":"⛔ 拒绝","tag":"plain_text"},"type":"danger","value":{"approved":false,"id":"APPR-2","kavo":"confirm"}}],"tag":"action"}],)"
        R"("header":{"template":"red","title":{"content":"🔔 KAVO 审批 APPR-2","tag":"plain_text"}}})";
    EXPECT_EQ(msgs[0].content, expected);
}

TEST_F(Client, TheSecretFileIsReadOnlyWhenTheCacheIsStale) {
    ASSERT_TRUE(send("warm"));
    // The file is removed after a token is cached.
    std::filesystem::remove(dir / "feishu.secret");
    // A valid cached token: the missing file is never noticed.
    ASSERT_TRUE(send("cached"));
    EXPECT_EQ(feishu.token_requests(), 1u);

    // 7140 s is the lifetime for the default expire, so the cache is now stale and the secret must
    // be read.
    now += 7140s;
    auto r = send("expired");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top().rfind("读取飞书密钥文件失败 " + (dir / "feishu.secret").string() + ": ", 0), 0u)
        << r.error().top();
    // The read fails before any token request is sent.
    EXPECT_EQ(feishu.token_requests(), 1u) << "no token request without a secret";
    // Only the two earlier messages reached the platform.
    EXPECT_EQ(feishu.messages().size(), 2u);

    // A file of white space alone trims to an empty secret, which is refused.
    dir.write("feishu.secret", " \n\t");
    auto empty = card("APPR-1", "x");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().top(), "飞书密钥文件为空");
}

TEST_F(Client, TransportFailuresAreTheHttpClientsErrors) {
    // The fake closes the connection before replying, so the client's read fails.
    feishu.message().push(FakeReply(200, "{}").closing(FakeReply::Close::before_reply));
    auto r = send("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "HTTP 响应读取失败");

    // Nothing listens on the port of a closed fake.
    std::string dead_base;
    {
        FakeOpenPlatform gone;
        // The fake is destroyed at the end of this block, leaving an address with nothing
        // listening on it.
        dead_base = gone.base_url();
    }
    // Built without seams, so it uses the real clock and the default HTTP settings.
    auto lonely = std::make_shared<FeishuClient>(cfg(), dead_base);
    auto t = kavo_testing::run_async(lonely->tenant_access_token());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().top(), "HTTP 连接失败");
}

TEST_F(Client, AnswersBeyondOneMebibyteAreRefusedUnread) {
    // Well-formed answers that would succeed: only their size stops them.
    auto padded = [](std::string head, std::size_t size) {
        // Pads the string member so the whole answer is exactly size bytes: the head, then the
        // padding, then the closing quote and brace.
        head += std::string(size - head.size() - 2, 'x') + "\"}";
        return head;
    };
    const std::size_t limit = kavo_channel::feishu::kMaxAnswerBytes;
    const std::string granted = R"({"code":0,"expire":7200,"tenant_access_token":"t-big","pad":")";
    const std::string sent = R"({"code":0,"msg":")";
    const std::string endpoint = R"({"code":0,"data":{"URL":"ws://h"},"msg":")";
    const std::string cause = "正文超过 1048576 字节的上限";

    // One byte over the limit is refused before the token is read.
    feishu.token().push(FakeReply(200, padded(granted, limit + 1)));
    auto t = token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().top(), "HTTP 响应过大");
    EXPECT_NE(t.error().chain().find(cause), std::string::npos) << t.error().chain();

    // An answer of exactly the limit, sent in chunks, is read in full and its token is cached.
    feishu.token().push(FakeReply(200, padded(granted, limit)).in_chunks());  // at the limit: read
    t = token();
    ASSERT_TRUE(t) << t.error().chain();
    EXPECT_EQ(*t, "t-big");

    // The platform took the message, but its answer is too large, so the send still fails.
    feishu.message().push(FakeReply(200, padded(sent, limit + 1)).in_chunks());  // sent, not announced
    auto m = send("x");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().top(), "HTTP 响应过大") << m.error().chain();
    // The two requests are the refused one and the one at the limit; the message itself used the
    // cached token.
    EXPECT_EQ(feishu.token_requests(), 2u) << "the cached token served the message";

    // The endpoint answer is eight times the limit and is refused with the same cause.
    feishu.endpoint().push(FakeReply(200, padded(endpoint, 8 * limit)));
    auto ep = kavo_testing::run_async(client->fetch_ws_endpoint());
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().top(), "HTTP 响应过大");
    EXPECT_NE(ep.error().chain().find(cause), std::string::npos) << ep.error().chain();
}

TEST_F(Client, TheEndpointHandshake) {
    // The fake's endpoint answer carries this URL and a ping interval of 90.
    feishu.set_ws_endpoint("ws://127.0.0.1:1/ws?device_id=1&service_id=33", 90);
    auto ep = kavo_testing::run_async(client->fetch_ws_endpoint());
    ASSERT_TRUE(ep) << ep.error().chain();
    EXPECT_EQ(ep->url, "ws://127.0.0.1:1/ws?device_id=1&service_id=33");
    EXPECT_EQ(ep->ping_interval, 90);
    const auto reqs = feishu.requests_to(FakeOpenPlatform::kEndpointTarget);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, R"({"AppID":"cli_test","AppSecret":"s3cret","ClientAssertion":""})");
    ASSERT_NE(reqs[0].header("locale"), nullptr);
    EXPECT_EQ(*reqs[0].header("locale"), "zh");
    EXPECT_EQ(*reqs[0].header("Content-Type"), "application/json");
    // The handshake sends the secret itself and never asks for a token.
    EXPECT_EQ(feishu.token_requests(), 0u) << "the handshake needs no tenant token";
}

TEST_F(Client, EndpointAnswersTable) {
    struct Case {
        unsigned status;
        std::string body;
        std::string error;  // empty: success with the interval below
        std::int64_t interval = 0;
    };
    const std::string hint = " (检查: 应用是否已发布/事件订阅方式是否为长连接)";
    auto ok = [](std::string ping) {
        return R"({"code":0,"data":{"URL":"ws://h/x","ClientConfig":{"PingInterval":)" + ping + "}}}";
    };
    // A missing URL, or one that is not a string, fails, and code is judged as for tokens.
    // PingInterval counts only as an integer within the signed range; otherwise it is 120, and
    // negative values pass through.
    const Case cases[] = {
        {200, R"({"code":0,"data":{}})", "握手响应缺 URL"},
        {200, R"({"code":0,"data":{"URL":7}})", "握手响应缺 URL"},
        {200, R"({"code":0,"data":"ws://h"})", "握手响应缺 URL"},
        {200, R"({"code":1,"msg":"x"})", R"(长连接握手失败: code=1 msg="x")" + hint},
        {200, R"({})", "长连接握手失败: code=null msg=null" + hint},
        {200, R"({"code":0.0,"data":{"URL":"ws://h"}})", "长连接握手失败: code=0.0 msg=null" + hint},
        {500, R"({"code":0,"data":{"URL":"ws://h"}})", "", 120},
        {200, ok("5"), "", 5},
        {200, ok("-3"), "", -3},
        {200, ok("12.5"), "", 120},
        {200, ok("\"30\""), "", 120},
        {200, ok("9223372036854775807"), "", 9223372036854775807},
        {200, ok("9223372036854775808"), "", 120},
        {200, R"({"code":0,"data":{"URL":"ws://h","ClientConfig":7}})", "", 120},
        {200, "not json", "HTTP 响应正文不是有效的 JSON"},
    };
    for (const auto& c : cases) {
        feishu.endpoint().push(FakeReply(c.status, c.body));
        auto ep = kavo_testing::run_async(client->fetch_ws_endpoint());
        if (c.error.empty()) {
            ASSERT_TRUE(ep) << c.body << ": " << ep.error().chain();
            EXPECT_EQ(ep->ping_interval, c.interval) << c.body;
        } else {
            ASSERT_FALSE(ep) << c.body;
            EXPECT_EQ(ep.error().top(), c.error) << c.body;
        }
    }
}

TEST_F(Client, TheHandshakeAddressDropsEveryOpenApisPart) {
    // A base without "/open-apis" is used as it stands.
    const std::string root = feishu.base_url().substr(0, feishu.base_url().size() - std::string("/open-apis").size());
    // Three bases (the usual one, a doubled /open-apis and none at all) must all reach the same
    // endpoint.
    for (const std::string& base : {root + "/open-apis", root + "/open-apis/open-apis", root}) {
        auto c = std::make_shared<FeishuClient>(cfg(), base);
        feishu.endpoint().push(FakeReply(200, R"({"code":0,"data":{"URL":"ws://h"}})"));
        ASSERT_TRUE(kavo_testing::run_async(c->fetch_ws_endpoint())) << base;
    }
    EXPECT_EQ(feishu.endpoint_requests(), 3u);
}

TEST_F(Client, AMissingSecretStopsTheHandshakeBeforeAnyRequest) {
    std::filesystem::remove(dir / "feishu.secret");
    auto ep = kavo_testing::run_async(client->fetch_ws_endpoint());
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().top().rfind("读取飞书密钥文件失败 ", 0), 0u);
    // No request of any kind reaches the fake.
    EXPECT_TRUE(feishu.requests().empty());
}

}  // namespace
