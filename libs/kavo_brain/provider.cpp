#include "kavo_brain/provider.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kavo_core/json.hpp"
#include "kavo_core/text.hpp"

namespace kavo_brain::provider {

namespace json = kavo_core::json;
using json::Json;
using kavo_core::fail;

std::string request_body(const EndpointCfg& ep, const std::string& prompt, std::uint32_t max_tokens) {
    Json message = Json::object();
    message["content"] = prompt;
    message["role"] = "user";
    Json body = Json::object();
    body["max_tokens"] = max_tokens;
    body["messages"] = Json::array({std::move(message)});
    body["model"] = ep.model;
    return json::dump(body);  // members in byte order, as the endpoint's logs expect them
}

namespace {

const Json* first_choice(const Json& v) {
    const Json* choices = json::member(v, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return nullptr;
    return &(*choices)[0];
}

ChatAnswer read_answer(const Json& v) {
    ChatAnswer a;
    if (const Json* choice = first_choice(v)) {
        if (const Json* message = json::member(*choice, "message")) {
            if (auto content = json::string_member(*message, "content"))
                a.text = std::string(kavo_core::text::trim(*content));
        }
        if (auto finish = json::string_member(*choice, "finish_reason")) a.finish_reason = *finish;
    }
    if (const Json* usage = json::member(v, "usage")) {
        if (const Json* total = json::member(*usage, "total_tokens"); total && total->is_number_unsigned()) {
            // Only logged: a count beyond 32 bits is shown as the largest one rather than wrapped.
            const auto n = total->get<std::uint64_t>();
            a.tokens = n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                     : static_cast<std::uint32_t>(n);
        }
    }
    return a;
}

}  // namespace

kavo_core::Result<ChatAnswer> read_response(const kavo_core::http::Response& res) {
    const json::Settle settle;  // ends after the answer's tree
    auto v = kavo_core::http::decode_json(res);
    if (!v) return std::unexpected(std::move(v.error()));
    if (const Json* err = json::member(*v, "error")) return fail("模型报错: " + json::dump(*err));
    return read_answer(*v);
}

kavo_core::traits::Task<ChatAnswer> chat(EndpointCfg ep, std::string prompt, std::uint32_t max_tokens,
                                         kavo_core::http::Settings http) {
    // The key is read anew on every call; it is never logged or kept. A name holding "=" or
    // NUL names no variable: getenv would read another variable (or the tail of its value).
    const bool nameable = !ep.api_key_env.empty() && ep.api_key_env.find_first_of(std::string_view("=\0", 2)) ==
                                                         std::string::npos;
    const char* key = nameable ? std::getenv(ep.api_key_env.c_str()) : nullptr;
    if (!key || !kavo_core::text::is_valid_utf8(key)) co_return fail("未设置环境变量 " + ep.api_key_env);

    // Nothing of one call carries over to the next, connections included: the client is the
    // call's own and keeps no connection for later ("Connection: close" is sent).
    http.idle_limit = std::chrono::milliseconds(0);
    const kavo_core::http::Client client(std::move(http));
    kavo_core::http::Headers headers;
    headers.push_back({"Authorization", std::string("Bearer ") + key});
    auto res = co_await client.post_json(ep.base_url + "/chat/completions", request_body(ep, prompt, max_tokens),
                                         std::move(headers));
    if (!res) co_return std::unexpected(std::move(res.error()));
    co_return read_response(*res);
}

}  // namespace kavo_brain::provider
