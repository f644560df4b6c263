#pragma once
// The records the client's parts hand each other: a line of the conversation, the status
// snapshot and a registered tool.
#include <cstdint>
#include <string>

namespace kavo_tui {

// One line of the conversation. role: "user", "bot", "sys" or "tool"; text may hold line feeds.
struct Msg {
    std::string role;
    std::string text;
    friend bool operator==(const Msg&, const Msg&) = default;
};

struct Status {
    std::string version;  // the client's own
    std::string cloud;    // latest published version, or why there is none
    std::string manager;  // the daemon's manager model
    std::uint64_t cards = 0;
    std::uint64_t skills = 0;
    bool online = false;
    friend bool operator==(const Status&, const Status&) = default;
};

struct Tool {
    std::string name;
    std::string level;
    std::string description;
    friend bool operator==(const Tool&, const Tool&) = default;
};

inline constexpr const char* kVersion = "0.1.7";

}  // namespace kavo_tui
