#pragma once
#include <expected>
#include <string>

namespace kavo_tui {

// Failures of the client carry one text: the system's description of an I/O error, or one
// of the client's own messages.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace kavo_tui
