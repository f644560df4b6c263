/*
 * Fakes an open platform on top of FakeHttpServer: a router dispatches each request by its exact
 * target to the token, message or connection-endpoint handler, and any other target gets a 404.
 * Each handler first takes a reply from its own Script queue and otherwise builds a default
 * answer. Impl's mutex guards the endpoint settings and the token counter, while each Script has a
 * lock of its own. The readers filter the server's recorded requests, and messages() decodes the
 * JSON of message sends.
 */
#include "kavo_testing/fake_open_platform.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

namespace kavo_testing {

using Json = nlohmann::json;

// Has a lock of its own because take() runs on the server's thread while tests push from theirs.
struct FakeOpenPlatform::Script::Impl {
    mutable std::mutex mu;
    std::deque<FakeReply> replies;

    std::optional<FakeReply> take() {
        std::lock_guard lock(mu);
        if (replies.empty()) return std::nullopt;
        FakeReply r = std::move(replies.front());
        replies.pop_front();
        return r;
    }
};

FakeOpenPlatform::Script::Script() : impl_(std::make_shared<Impl>()) {}

void FakeOpenPlatform::Script::push(FakeReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->replies.push_back(std::move(reply));
}

std::size_t FakeOpenPlatform::Script::pending() const {
    std::lock_guard lock(impl_->mu);
    return impl_->replies.size();
}

struct FakeOpenPlatform::Impl {
    Script token, message, endpoint;
    std::mutex mu;
    std::string ws_url;
    // Returned as ClientConfig.PingInterval once set_ws_endpoint() has set has_ws.
    std::int64_t ping_interval = 120;
    bool has_ws = false;
    // Numbers the default tokens, so successive fetches yield "t-1", "t-2" and so on, and tests
    // can tell a refreshed token from the first.
    int tokens_given = 0;
    // Last: its thread calls route() until the server is gone.
    FakeHttpServer server;

    FakeReply route(const RecordedRequest& req) {
        // Targets match exactly, so a target that carries a query string falls through to the 404.
        if (req.target == kTokenTarget) {
            if (auto r = token.impl_->take()) return std::move(*r);
            std::lock_guard lock(mu);
            const Json body{{"code", 0}, {"expire", 7200}, {"tenant_access_token", "t-" + std::to_string(++tokens_given)}};
            return FakeReply(200, body.dump());
        }
        if (req.target == kMessageTarget) {
            if (auto r = message.impl_->take()) return std::move(*r);
            return FakeReply(200, R"({"code":0,"data":{},"msg":"success"})");
        }
        if (req.target == kEndpointTarget) {
            if (auto r = endpoint.impl_->take()) return std::move(*r);
            std::lock_guard lock(mu);
            // Until set_ws_endpoint() is called the endpoint answers with a nonzero code instead
            // of a URL.
            if (!has_ws) return FakeReply(200, R"({"code":1,"msg":"fake: no endpoint set"})");
            const Json body{{"code", 0},
                            {"data", {{"ClientConfig", {{"PingInterval", ping_interval}}}, {"URL", ws_url}}},
                            {"msg", "ok"}};
            return FakeReply(200, body.dump());
        }
        return FakeReply(404, R"({"code":404})");
    }
};

// The router uses a raw Impl pointer; `server` is Impl's last member, so it is destroyed first and
// joins its thread before the fields route() reads are gone.
FakeOpenPlatform::FakeOpenPlatform() : impl_(std::make_unique<Impl>()) {
    impl_->server.set_router([impl = impl_.get()](const RecordedRequest& r) { return impl->route(r); });
}

FakeOpenPlatform::~FakeOpenPlatform() = default;

std::string FakeOpenPlatform::base_url() const { return impl_->server.base_url() + "/open-apis"; }

FakeOpenPlatform::Script& FakeOpenPlatform::token() { return impl_->token; }
FakeOpenPlatform::Script& FakeOpenPlatform::message() { return impl_->message; }
FakeOpenPlatform::Script& FakeOpenPlatform::endpoint() { return impl_->endpoint; }

void FakeOpenPlatform::set_ws_endpoint(std::string url, std::int64_t ping_interval) {
    std::lock_guard lock(impl_->mu);
    impl_->ws_url = std::move(url);
    impl_->ping_interval = ping_interval;
    impl_->has_ws = true;
}

std::vector<RecordedRequest> FakeOpenPlatform::requests() const { return impl_->server.requests(); }

// Filters a snapshot of all recorded requests by exact target, in arrival order.
std::vector<RecordedRequest> FakeOpenPlatform::requests_to(const std::string& target) const {
    std::vector<RecordedRequest> out;
    for (auto& r : impl_->server.requests())
        if (r.target == target) out.push_back(std::move(r));
    return out;
}

std::vector<FakeOpenPlatform::Message> FakeOpenPlatform::messages() const {
    std::vector<Message> out;
    for (const auto& r : requests_to(kMessageTarget)) {
        Message m;
        m.body = r.body;
        // The token is whatever follows the "Bearer " prefix, 7 bytes long; other Authorization
        // values leave it empty.
        if (const std::string* auth = r.header("Authorization"); auth && auth->rfind("Bearer ", 0) == 0)
            m.token = auth->substr(7);
        // Parsing without exceptions: invalid JSON yields a discarded value, so the object checks
        // fail and the fields keep their defaults.
        const Json body = Json::parse(r.body, nullptr, false);
        if (body.is_object()) {
            if (auto it = body.find("receive_id"); it != body.end() && it->is_string()) m.receive_id = *it;
            if (auto it = body.find("msg_type"); it != body.end() && it->is_string()) m.msg_type = *it;
            if (auto it = body.find("content"); it != body.end() && it->is_string()) m.content = *it;
        }
        // `content` is itself a JSON string; its "text" member becomes m.text, and an empty or
        // non-object content leaves text empty.
        const Json content = Json::parse(m.content, nullptr, false);
        if (content.is_object())
            if (auto it = content.find("text"); it != content.end() && it->is_string()) m.text = *it;
        out.push_back(std::move(m));
    }
    return out;
}

// Polls every 5 ms, since the server's wait can only count all requests, not those to one target.
bool FakeOpenPlatform::wait_for_messages(std::size_t n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (requests_to(kMessageTarget).size() >= n) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool FakeOpenPlatform::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    return impl_->server.wait_for_requests(n, limit);
}

bool FakeOpenPlatform::wait_for_ended(std::size_t n, std::chrono::milliseconds limit) const {
    return impl_->server.wait_for_ended(n, limit);
}

}  // namespace kavo_testing
