#pragma once
// The model router: the tier "manager" first, the tier "fallback" after it, and a circuit
// breaker per tier that skips a tier for five minutes after it showed an account in arrears
// or failed three times in a row. The daemon's one implementation of `Brain`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "kavo_brain/config.hpp"
#include "kavo_core/http_client.hpp"
#include "kavo_core/traits.hpp"

namespace kavo_brain::router {

using kavo_core::traits::Task;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr const char* kManager = "manager";
inline constexpr const char* kFallback = "fallback";
inline constexpr std::chrono::seconds kCooldown{300};
inline constexpr std::uint32_t kMaxAnswerTokens = 4096;
inline constexpr const char* kAllTiersOpen = "全部模型档熔断中(欠费/断供), 任务暂停";

// True when the text holds a marker of an account in arrears or cut off.
bool is_unpayable(std::string_view text);

// Removes answer tags that the model echoed at the end of its answer (each one only when it
// begins past the middle of what is left).
std::string strip_echoed_tags(std::string answer);

// What tests replace: the monotonic clock of the cool-down, and the HTTP client's settings.
struct Seams {
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
    kavo_core::http::Settings http;
};

class Router final : public kavo_core::traits::Brain {
public:
    explicit Router(RouterCfg cfg, Seams seams = {});

    Task<std::string> chat(std::string prompt) override;
    Task<std::string> chat_econ(std::string prompt) override;
    Task<std::string> distill(std::string text) override;
    Task<std::string> review(std::string text) override;

    // One call of one tier: the answer with the answer tag.
    Task<std::string> try_tier(std::string tier, EndpointCfg ep, std::string prompt);

    bool in_cooldown(const std::string& tier);
    void trip(const std::string& tier);
    void note_fail(const std::string& tier);
    void note_ok(const std::string& tier);
    std::uint32_t fail_count(const std::string& tier) const;

    const RouterCfg& cfg() const { return cfg_; }

private:
    struct State {
        std::map<std::string, Instant> cooldown_until;
        std::map<std::string, std::uint32_t> fail_count;
    };

    const RouterCfg cfg_;
    const Seams seams_;
    mutable std::mutex mu_;  // held for one lookup or update, never across a request
    State state_;
};

}  // namespace kavo_brain::router

namespace kavo_brain {
using router::Router;
}
