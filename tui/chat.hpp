#pragma once
// One chat exchange with the daemon's HTTP API: a hand-built HTTP/1.1 request over a TCP
// connection, the whole response read until the daemon closes it, and the answer taken out
// of its JSON body.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "tui/result.hpp"

namespace kavo_tui {

struct ChatLimits {
    std::chrono::milliseconds read{120000};  // for one wait for data
    std::chrono::milliseconds write{15000};  // for one wait to send
    std::size_t max_response = 8 * 1024 * 1024;
};

// The answer, or the error text the client shows after "! ".
Result<std::string> chat_post(const std::string& api, const std::string& key, const std::string& text,
                              const ChatLimits& limits = {});

// The text as a JSON string's inside: quote, backslash, line feed and tab escaped, carriage
// return dropped, everything else as it is.
std::string escape_text(std::string_view text);
std::string chat_request(const std::string& api, const std::string& key, const std::string& text);
// The answer in the response bytes (status line and headers are not looked at).
Result<std::string> chat_answer(std::string_view response);

}  // namespace kavo_tui
