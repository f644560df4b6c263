#pragma once
// The one speaker of the Feishu open platform's REST interface: the tenant access token
// (cached), text messages, the interactive approval card and the long connection's endpoint
// handshake. Built once at start and shared by std::shared_ptr with everything that writes
// to Feishu; coroutines of it must run on a client kept alive by such a share.
//
// Every answer is judged by its "code" member alone (an integer 0 is success), whatever the
// HTTP status; nothing is retried. Requests go through the project's HTTP(S) client with its
// connect and total limits, and no answer longer than kMaxAnswerBytes is read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kavo_channel/feishu_cfg.hpp"
#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/async_mutex.hpp"
#include "kavo_core/http_client.hpp"
#include "kavo_core/traits.hpp"

namespace kavo_channel::feishu {

using kavo_core::traits::Task;

// The open platform's address; the daemon's start-up may replace it from KAVO_FEISHU_BASE_URL.
inline constexpr const char* kDefaultBaseUrl = "https://open.feishu.cn/open-apis";
inline constexpr const char* kTokenPath = "/auth/v3/tenant_access_token/internal";
inline constexpr const char* kMessagePath = "/im/v1/messages?receive_id_type=open_id";
// The longest open-platform answer read. They are a few hundred bytes; the HTTP client's own
// bound is made for model answers, and parsing a JSON answer takes many times its size.
inline constexpr std::uint64_t kMaxAnswerBytes = 1024 * 1024;

// What tests replace: the monotonic clock of the token cache and the HTTP client's settings.
struct ClientSeams {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    kavo_core::http::Settings http;
};

// The long connection's address and the platform's ping interval (seconds, as sent).
struct WsEndpoint {
    std::string url;
    std::int64_t ping_interval = 120;
};

class FeishuClient {
public:
    // Keeps its own copy of the configuration; opens no connection and cannot fail.
    explicit FeishuClient(FeishuCfg cfg, std::string base_url = kDefaultBaseUrl, ClientSeams seams = {});
    FeishuClient(const FeishuClient&) = delete;
    FeishuClient& operator=(const FeishuClient&) = delete;

    // A cached token while it lasts, else a fresh one (the secret file is read anew first).
    // The cache lock is never held while the secret is read or a request is under way, so
    // callers that find the cache stale at once each fetch a token of their own.
    Task<std::string> tenant_access_token();

    // A text message to one open_id; INFO "飞书出站消息已送达" on success.
    Task<void> send_text(std::string open_id, std::string text);

    // The approval card for `approval_id` with `body` as its text and the approve and refuse
    // buttons, to one open_id. A `command` that is not empty (what will run) stands between
    // them as plain text, which the card shows as it is.
    Task<void> send_approval_card(std::string open_id, std::string approval_id, std::string body,
                                  std::string command = {});

    // The long connection's endpoint handshake; reads the secret anew and ignores the token cache.
    Task<WsEndpoint> fetch_ws_endpoint();

    const FeishuCfg& cfg() const { return cfg_; }
    const std::string& base_url() const { return base_url_; }
    const kavo_core::http::Settings& http_settings() const { return http_.settings(); }

private:
    // POSTs a message body with the tenant token; the answer's (code, msg) when it decodes.
    Task<kavo_core::json::Json> post_message(std::string body);

    const FeishuCfg cfg_;
    const std::string base_url_;
    const ClientSeams seams_;
    const kavo_core::http::Client http_;

    kavo_core::AsyncMutex cache_lock_;
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> cache_;  // under cache_lock_
};

// The JSON text that travels as the "content" of a text message and of the approval card.
std::string text_content(std::string_view text);
std::string card_content(std::string_view approval_id, std::string_view body, std::string_view command = {});

// How long a token with this "expire" (seconds) stays in the cache.
std::chrono::seconds token_lifetime(std::int64_t expire);

}  // namespace kavo_channel::feishu

namespace kavo_channel {
using feishu::FeishuClient;
}
