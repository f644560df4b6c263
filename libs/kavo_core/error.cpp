/*
 * Keeps an error's messages in one vector, outermost at index 0; with_context inserts at the
 * front, so top, causes and chain read from the latest context down to the first message.
 */
#include "kavo_core/error.hpp"

#include <cstring>

namespace kavo_core {

Error& Error::with_context(std::string message) & {
    msgs_.insert(msgs_.begin(), std::move(message));
    return *this;
}

Error&& Error::with_context(std::string message) && {
    msgs_.insert(msgs_.begin(), std::move(message));
    return std::move(*this);
}

const std::string& Error::top() const {
    // With no messages, as after default construction, top returns this static empty string rather
    // than calling front() on an empty vector.
    static const std::string empty;
    return msgs_.empty() ? empty : msgs_.front();
}

std::vector<std::string> Error::causes() const {
    if (msgs_.size() <= 1) return {};
    return {msgs_.begin() + 1, msgs_.end()};
}

std::string Error::chain() const {
    std::string out;
    for (std::size_t i = 0; i < msgs_.size(); ++i) {
        if (i) out += ": ";
        out += msgs_[i];
    }
    return out;
}

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return std::string(s) + " (os error " + std::to_string(err) + ")";
}

}  // namespace kavo_core
