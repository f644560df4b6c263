/*
 * Talks to the Feishu open platform through JSON POSTs. It fetches and caches the tenant access
 * token, sends text messages and approval cards with that token, and asks for the long
 * connection's endpoint. Each send goes through post_message, which first gets a token from
 * tenant_access_token and then posts with a Bearer header. Every answer is decoded as JSON and
 * passes only when its code is the integer 0. The token cache is a pair of token and expiry
 * instant, guarded by cache_lock_, and is read and written in two short locked sections. The
 * helpers in the unnamed namespace build request bodies and pick members out of answers of any
 * shape.
 */
#include "kavo_channel/feishu_client.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/awaitable.hpp>

#include "kavo_core/budget.hpp"
#include "kavo_core/log.hpp"

namespace kavo_channel::feishu {

namespace http = kavo_core::http;
using kavo_core::Result;
using kavo_core::json::Json;
using Instant = std::chrono::steady_clock::time_point;

namespace {

constexpr const char* kTarget = "kavo_channel::feishu";
// The fallback when the token answer has no usable integer expire; token_lifetime turns it into
// 7140 seconds.
constexpr std::int64_t kDefaultExpire = 7200;

// A member of an object answer; null for a missing member and for answers of other kinds.
const Json& member_or_null(const Json& answer, const char* key) {
    // It is a function-local static so the reference handed back stays valid for the caller.
    static const Json null_value;
    if (!answer.is_object()) return null_value;
    const auto it = answer.find(key);
    return it == answer.end() ? null_value : *it;
}

bool code_is_zero(const Json& answer) {
    const Json& code = member_or_null(answer, "code");
    // Unsigned and signed integers are checked separately, since a JSON integer may be held as
    // either. 0.0, "0" and a missing code are not success.
    if (code.is_number_unsigned()) return code.get<std::uint64_t>() == 0;
    return code.is_number_integer() && code.get<std::int64_t>() == 0;
}

// "code=… msg=…" with both members written as JSON (null when missing).
std::string code_msg(const Json& answer) {
    // A missing member is written as null, so a failure text always has both parts.
    return "code=" + kavo_core::json::dump(member_or_null(answer, "code")) +
           " msg=" + kavo_core::json::dump(member_or_null(answer, "msg"));
}

// An integer member that fits a signed 64-bit value.
std::optional<std::int64_t> int64_member(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // An unsigned value above the signed maximum, such as 18446744073709551615, gives nothing
        // instead of turning into a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    // Fractions, strings and every other kind fall through to nullopt, so the caller uses its
    // default.
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

Instant add_clamped(Instant now, std::chrono::seconds d) {
    using Dur = Instant::duration;
    // The room left before the clock's maximum, in whole seconds. An expire near the signed
    // maximum would overflow now + d, so anything at or beyond the room sets the expiry to
    // Instant::max(), and the token is then kept for good.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now);
    if (d >= room) return Instant::max();
    return now + std::chrono::duration_cast<Dur>(d);
}

std::string message_body(std::string_view open_id, std::string content, const char* msg_type) {
    // Content is already JSON text, so it is escaped once more here as a string member. The tests
    // expect the members in the order content, msg_type, receive_id.
    Json body = Json::object();
    body["content"] = std::move(content);
    body["msg_type"] = msg_type;
    body["receive_id"] = std::string(open_id);
    return kavo_core::json::dump(body);
}

http::Settings open_platform_settings(http::Settings s) {
    // Lowers the HTTP client's body limit to kMaxAnswerBytes but never raises it, so a smaller
    // limit given in the seams still holds.
    s.body_limit = std::min(s.body_limit, kMaxAnswerBytes);
    return s;
}

// Transport errors pass through unchanged, and a body that is not JSON becomes decode_json's
// error.
Task<Json> post_json_answer(const http::Client& client, std::string url, std::string body, http::Headers headers) {
    auto res = co_await client.post_json(std::move(url), std::move(body), std::move(headers));
    if (!res) co_return std::unexpected(std::move(res.error()));
    co_return http::decode_json(*res);
}

}  // namespace

std::chrono::seconds token_lifetime(std::int64_t expire) {
    // Leaves 60 seconds of margin before the platform's expiry, with 60 seconds as the floor. 7200
    // gives 7140 and 121 gives 61, while 120 and anything lower (0, -5) give 60.
    return std::chrono::seconds(expire > 120 ? expire - 60 : 60);
}

std::string text_content(std::string_view text) {
    Json c = Json::object();
    // The text goes in as a string member, so quotes, newlines and control bytes are escaped by
    // the JSON writer.
    c["text"] = std::string(text);
    return kavo_core::json::dump(c);
}

std::string card_content(std::string_view approval_id, std::string_view body, std::string_view command) {
    // The id is copied once because it is used in the title and in both button values.
    const std::string id(approval_id);
    auto plain = [](std::string content) { return Json{{"content", std::move(content)}, {"tag", "plain_text"}}; };
    // The two buttons carry the same value object except for approved, so the owner's choice comes
    // back together with the approval id.
    auto button = [&](bool approved) {
        return Json{{"tag", "button"},
                    {"text", plain(approved ? "✅ 批准" : "⛔ 拒绝")},
                    {"type", approved ? "primary" : "danger"},
                    {"value", Json{{"approved", approved}, {"id", id}, {"kavo", "confirm"}}}};
    };
    Json card = Json::object();
    card["config"] = Json{{"wide_screen_mode", true}};
    Json elements = Json::array();
    // The body is lark_md, so its markdown is rendered; the command element below is not.
    elements.push_back(Json{{"tag", "div"}, {"text", Json{{"content", std::string(body)}, {"tag", "lark_md"}}}});
    // The command comes from the proposal: as markdown, its arguments could set what the
    // owner reads in bold, hide it in a link or draw a line that looks like the card's own.
    if (!command.empty()) elements.push_back(Json{{"tag", "div"}, {"text", plain(std::string(command))}});
    // Approve comes before refuse in the action row.
    elements.push_back(Json{{"actions", Json::array({button(true), button(false)})}, {"tag", "action"}});
    card["elements"] = std::move(elements);
    card["header"] = Json{{"template", "red"}, {"title", plain("🔔 KAVO 审批 " + id)}};
    return kavo_core::json::dump(card);
}

// http_ is built from seams_.http. This works because seams_ is declared before http_, and members
// are initialised in the order they are declared.
FeishuClient::FeishuClient(FeishuCfg cfg, std::string base_url, ClientSeams seams)
    : cfg_(std::move(cfg)),
      base_url_(std::move(base_url)),
      seams_(std::move(seams)),
      http_(open_platform_settings(seams_.http)) {}

Task<std::string> FeishuClient::tenant_access_token() {
    const kavo_core::json::Settle settle;  // ends after the answer's tree
    {
        auto guard = co_await cache_lock_.lock();
        // A cached token is used only while now is strictly before its expiry; at the expiry
        // instant itself a new one is fetched.
        if (cache_ && seams_.now() < cache_->second) co_return cache_->first;
    }

    Result<std::string> secret;
    {
        // Asked for by pushes and replies that no connection slot counts: the file's
        // descriptor is the budget's.
        auto need = kavo_core::file_work("飞书凭据文件");
        // Waits for one descriptor from the shared budget before the file is opened. If none can
        // be had, the call fails with that context added and no request is made.
        auto reading = co_await kavo_core::descriptor_budget().take_for(1, std::move(need));
        if (!reading) co_return kavo_core::fail(reading.error().with_context("读取飞书密钥文件失败"));
        // The descriptor is held only for this block, that is, while the file is read.
        secret = cfg_.read_secret();
    }
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    Json req = Json::object();
    req["app_id"] = cfg_.app_id;
    req["app_secret"] = std::move(*secret);
    std::string body = kavo_core::json::dump(req);

    auto answer = co_await post_json_answer(http_, base_url_ + kTokenPath, std::move(body), http::Headers{});
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The code is judged before the token is looked at, so a failed answer fails even when it
    // carries a token member.
    if (!code_is_zero(*answer)) co_return kavo_core::fail("获取 token 失败: " + code_msg(*answer));

    const Json& token = member_or_null(*answer, "tenant_access_token");
    if (!token.is_string()) co_return kavo_core::fail("响应缺 tenant_access_token");
    // A missing, non-integer or out-of-range expire falls back to 7200.
    const std::int64_t expire = int64_member(member_or_null(*answer, "expire")).value_or(kDefaultExpire);
    // The expiry is counted from when the answer arrived, not from when the request went out.
    const Instant expiry = add_clamped(seams_.now(), token_lifetime(expire));
    std::string value = token.get<std::string>();
    {
        auto guard = co_await cache_lock_.lock();
        // Overwrites whatever another caller stored in the meantime; the answer stored last wins.
        cache_ = std::make_pair(value, expiry);
    }
    co_return value;
}

Task<Json> FeishuClient::post_message(std::string body) {
    auto token = co_await tenant_access_token();
    if (!token) co_return std::unexpected(std::move(token.error()));
    // An empty token still yields the header "Bearer ".
    http::Headers auth{{"Authorization", "Bearer " + *token}};
    co_return co_await post_json_answer(http_, base_url_ + kMessagePath, std::move(body), std::move(auth));
}

Task<void> FeishuClient::send_text(std::string open_id, std::string text) {
    const kavo_core::json::Settle settle;  // ends after the answer's tree
    auto answer = co_await post_message(message_body(open_id, text_content(text), "text"));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!code_is_zero(*answer)) co_return kavo_core::fail("飞书发送失败: " + code_msg(*answer));
    // Only the open_id is logged, not the text or the token.
    kavo_core::log::info(kTarget, "飞书出站消息已送达", {{"receive_id", open_id}});
    co_return Result<void>{};
}

Task<void> FeishuClient::send_approval_card(std::string open_id, std::string approval_id, std::string body,
                                            std::string command) {
    const kavo_core::json::Settle settle;  // ends after the answer's tree
    std::string content = card_content(approval_id, body, command);
    auto answer = co_await post_message(message_body(open_id, std::move(content), "interactive"));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!code_is_zero(*answer)) co_return kavo_core::fail("飞书卡片发送失败: " + code_msg(*answer));
    // Unlike send_text, a card that went through logs nothing.
    co_return Result<void>{};
}

Task<WsEndpoint> FeishuClient::fetch_ws_endpoint() {
    const kavo_core::json::Settle settle;  // ends after the answer's tree
    // The secret is read here without taking from the descriptor budget, and the token cache is
    // not touched.
    auto secret = cfg_.read_secret();
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    // The members happen to be in byte order, which is the order the platform expects.
    Json req = Json::object();
    req["AppID"] = cfg_.app_id;
    req["AppSecret"] = std::move(*secret);
    req["ClientAssertion"] = "";
    std::string body = kavo_core::json::dump(req);

    // Every "/open-apis" of the base address goes, in one pass from the left.
    static constexpr std::string_view kApis = "/open-apis";
    std::string base;
    for (std::size_t pos = 0; pos < base_url_.size();) {
        if (std::string_view(base_url_).substr(pos, kApis.size()) == kApis) {
            pos += kApis.size();
        } else {
            base += base_url_[pos++];
        }
    }

    // This request sets locale and its own Content-Type, and carries no Authorization.
    http::Headers headers{{"locale", "zh"}, {"Content-Type", "application/json"}};
    auto answer = co_await post_json_answer(http_, base + "/callback/ws/endpoint", std::move(body), std::move(headers));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!code_is_zero(*answer))
        co_return kavo_core::fail("长连接握手失败: " + code_msg(*answer) +
                                  " (检查: 应用是否已发布/事件订阅方式是否为长连接)");
    const Json& data = member_or_null(*answer, "data");
    const Json& url = member_or_null(data, "URL");
    if (!url.is_string()) co_return kavo_core::fail("握手响应缺 URL");
    WsEndpoint out;
    out.url = url.get<std::string>();
    // A missing ClientConfig, or a PingInterval that is not an integer or not in the signed range,
    // gives 120. Negative values pass through as sent.
    out.ping_interval = int64_member(member_or_null(member_or_null(data, "ClientConfig"), "PingInterval")).value_or(120);
    co_return out;
}

}  // namespace kavo_channel::feishu
