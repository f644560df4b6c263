#pragma once
// One chat-completions exchange with one model endpoint.
#include <cstdint>
#include <string>

#include "kavo_brain/config.hpp"
#include "kavo_core/http_client.hpp"
#include "kavo_core/traits.hpp"

namespace kavo_brain::provider {

struct ChatAnswer {
    std::string text;  // trimmed; empty when the answer carried none
    std::uint32_t tokens = 0;
    std::string finish_reason;
};

// {"max_tokens":N,"messages":[{"content":PROMPT,"role":"user"}],"model":MODEL}, compact.
std::string request_body(const EndpointCfg& ep, const std::string& prompt, std::uint32_t max_tokens);

// Reads an endpoint's answer, whatever its HTTP status: the body must be JSON; a member
// `error` fails with "模型报错: " and its compact JSON; otherwise the first choice's message
// content (trimmed), its finish reason and the usage's total tokens, each when present.
kavo_core::Result<ChatAnswer> read_response(const kavo_core::http::Response& res);

// Sends the prompt as one user message to `base_url` + "/chat/completions" with the bearer
// key from the variable named by `api_key_env`, and reads the answer whatever the HTTP
// status. Every call uses a client of its own; `http` only exists so tests can shorten the
// client's limits or trust a test CA.
kavo_core::traits::Task<ChatAnswer> chat(EndpointCfg ep, std::string prompt, std::uint32_t max_tokens,
                                         kavo_core::http::Settings http = {});

}  // namespace kavo_brain::provider
