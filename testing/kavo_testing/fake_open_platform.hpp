#pragma once
// A fake of the Feishu open platform's REST side, on 127.0.0.1 over plain HTTP, for tests of
// the Feishu client, the long connection and the whole daemon (point the client, or the
// daemon through KAVO_FEISHU_BASE_URL, at base_url()).
//
// It serves three paths, each from a queue of its own that the test fills; when a queue is
// empty the path gives its default answer:
//
//   POST /open-apis/auth/v3/tenant_access_token/internal   token()     default: code 0,
//        "tenant_access_token" "t-<n>" (n counts the token answers from 1), "expire" 7200
//   POST /open-apis/im/v1/messages?receive_id_type=open_id message()   default: code 0
//   POST /callback/ws/endpoint                              endpoint()  default: code 0 with
//        the URL and PingInterval given to set_ws_endpoint(); code 1 while none is given
//
// Any other request gets status 404 with {"code":404}. Answers are FakeReply values, so a
// script may give any status (500 with code 0, say), body, delay or broken connection.
// Every request is recorded; messages() decodes the message requests.
//
//     kavo_testing::FakeOpenPlatform feishu;
//     feishu.set_ws_endpoint(ws.url("service_id=3"), 120);
//     feishu.message().push(FakeReply(200, R"({"code":99991663,"msg":"token expired"})"));
//     ... FeishuClient client(cfg, feishu.base_url()); ...
//     feishu.wait_for_messages(1);
//     auto m = feishu.messages();  // m[0].receive_id, m[0].msg_type, m[0].text, m[0].token
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavo_testing/fake_http_server.hpp"

namespace kavo_testing {

class FakeOpenPlatform {
public:
    inline static const std::string kTokenTarget = "/open-apis/auth/v3/tenant_access_token/internal";
    inline static const std::string kMessageTarget = "/open-apis/im/v1/messages?receive_id_type=open_id";
    inline static const std::string kEndpointTarget = "/callback/ws/endpoint";

    // A queue of scripted answers for one path; safe to fill from any thread.
    class Script {
    public:
        void push(FakeReply reply);
        std::size_t pending() const;

    private:
        friend class FakeOpenPlatform;
        struct Impl;
        std::shared_ptr<Impl> impl_;
        Script();
    };

    // One recorded message request, decoded.
    struct Message {
        std::string receive_id;
        std::string msg_type;  // "text" or "interactive"
        std::string content;   // the content JSON text as sent
        std::string text;      // content → "text" for text messages
        std::string token;     // the bearer token ("Authorization: Bearer …"), empty without one
        std::string body;      // the whole request body
    };

    FakeOpenPlatform();
    ~FakeOpenPlatform();
    FakeOpenPlatform(const FakeOpenPlatform&) = delete;
    FakeOpenPlatform& operator=(const FakeOpenPlatform&) = delete;

    // "http://127.0.0.1:PORT/open-apis"
    std::string base_url() const;

    Script& token();
    Script& message();
    Script& endpoint();

    // What the default endpoint answer carries; a negative or huge interval is sent as given.
    void set_ws_endpoint(std::string url, std::int64_t ping_interval = 120);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& target) const;
    std::size_t token_requests() const { return requests_to(kTokenTarget).size(); }
    std::size_t endpoint_requests() const { return requests_to(kEndpointTarget).size(); }
    std::vector<Message> messages() const;
    // Waits until at least `n` message requests have been recorded; false after `limit`.
    bool wait_for_messages(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Waits until at least `n` connections have ended (FakeHttpServer::wait_for_ended).
    bool wait_for_ended(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavo_testing
