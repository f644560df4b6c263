// The API's answers that need no connection: health, the key check and the chat handler.
#include <array>

#include <boost/asio/awaitable.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "kavo_channel/http.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_soul/soul.hpp"

namespace kavo_channel::http {

namespace asio = boost::asio;

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view s) {
    Digest d{};
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
    return d;
}

}  // namespace

Answer health() { return Answer{200, kJson, R"({"soul":"loaded","status":"ok"})"}; }

std::optional<Answer> auth(const AppState& st, const std::string* authorization) {
    // An empty key would let any client in that sends an empty field: it counts as none.
    if (!st.api_key || st.api_key->empty()) return text_answer(503, "服务端未配置 API Key, 拒绝服务");
    const Answer refused = text_answer(401, "鉴权失败");
    if (!authorization) return refused;
    for (unsigned char c : *authorization)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return refused;
    std::string_view token = *authorization;
    if (token.starts_with("Bearer ")) token.remove_prefix(7);
    // Comparing digests takes the same time whichever bytes match, and does not tell the
    // key's length either.
    const Digest a = sha256(token), b = sha256(*st.api_key);
    if (CRYPTO_memcmp(a.data(), b.data(), a.size()) != 0) return refused;
    return std::nullopt;
}

asio::awaitable<Answer> chat(const AppState& st, ChatReq req, const Responder& respond) {
    if (auto soul = kavo_soul::Soul::load(st.soul_path); !soul) {
        kavo_core::log::error(kTarget, "SOUL 重读失败, 拒绝会话", {{"error", soul.error().top()}});
        kavo_core::json::Json body = kavo_core::json::Json::object();
        body["error"] = "灵魂加载失败, 拒绝会话: " + soul.error().top();
        co_return Answer{500, kJson, kavo_core::json::dump(body)};
    }
    std::string text = req.messages.empty() ? std::string() : std::move(req.messages.back().content);
    (void)st.bus.emit(kavo_core::events::Event::InMsg{"http", "api", text});
    std::string reply = co_await respond(st, std::move(text));
    using kavo_core::json::Json;
    Json message = Json::object();
    message["content"] = std::move(reply);
    message["role"] = "assistant";
    Json choice = Json::object();
    choice["message"] = std::move(message);
    Json body = Json::object();
    body["choices"] = Json::array();
    body["choices"].push_back(std::move(choice));
    co_return Answer{200, kJson, kavo_core::json::dump(body)};
}

}  // namespace kavo_channel::http
