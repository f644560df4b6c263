#pragma once
// The one error value of the daemon: a human-readable message plus the causes that led to it,
// outermost first. Library exceptions are turned into these at the call site.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kavo_core {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { msgs_.push_back(std::move(message)); }

    // Pushes a new outermost message; the old ones become its causes.
    Error& with_context(std::string message) &;
    Error&& with_context(std::string message) &&;

    // The outermost message only.
    const std::string& top() const;
    // Every message, outermost first.
    const std::vector<std::string>& messages() const { return msgs_; }
    // Causes only (everything below the outermost message).
    std::vector<std::string> causes() const;
    // "msg: cause: cause" on one line.
    std::string chain() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> msgs_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "No such file or directory (os error 2)": the system's text for an errno value.
std::string os_error_text(int err);

}  // namespace kavo_core
