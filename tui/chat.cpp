/*
 * Sends one chat message to the daemon and returns its answer. chat_post connects with
 * connect_tcp, sets the receive and send timeouts, writes the request that chat_request builds
 * (the text passes through escape_text), reads until the peer closes, and hands the bytes to
 * chat_answer. chat_answer skips the status line and headers and checks the body's nesting depth
 * before nlohmann's parser sees it. It then walks choices[0].message.content and fails with an
 * error text at the first step that is missing or has the wrong type.
 */
#include "tui/chat.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "tui/net.hpp"
#include "tui/text.hpp"

namespace kavo_tui {

// Dropping carriage returns makes a CR LF pair arrive as one line feed: "a\r\nb" becomes the four
// bytes a, backslash, n, b.
std::string escape_text(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (const char c : t) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': break;
            default:
                // The input line holds no other control character; should one come, it is
                // still sent as valid JSON.
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xF];
                    out += hex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string chat_request(const std::string& api, const std::string& key, const std::string& t) {
    // Only the text is escaped; the fixed parts of the body add 58 bytes, so "x" gives a body of
    // 59 bytes.
    const std::string body = R"({"model":"kavo","messages":[{"role":"user","content":")" + escape_text(t) + R"("}]})";
    // Content-Length counts bytes, not characters, so "你好" adds 6. Connection: close makes the
    // daemon end the stream, and chat_post treats that end as the end of the response.
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: " + api + "\r\nAuthorization: Bearer " + key +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

namespace {

constexpr int kMaxDepth = 128;

// The deepest nesting of arrays and objects in a JSON text, strings skipped; the reader
// recurses per level when it frees a value, so deep input is refused before parsing.
int json_depth(std::string_view s) {
    int depth = 0, most = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (in_string) {
            // Skipping the byte after a backslash keeps an escaped quote from ending the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // "[[{}]]" reaches depth 3; only the deepest point matters, not how many brackets
            // there are.
            most = std::max(most, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return most;
}

Result<void> set_timeout(int fd, int option, std::chrono::milliseconds d) {
    timeval tv{};
    // For 1500 ms: tv_sec 1, tv_usec 500000.
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    // These options bound each blocking send or recv, not the whole exchange. A recv that waits
    // past the limit fails, and chat_post returns that error's text.
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(text::os_error_text(errno));
    return {};
}

}  // namespace

Result<std::string> chat_answer(std::string_view response) {
    // Invalid bytes are replaced first, so a stray byte such as 0xff comes back as U+FFFD instead
    // of making the parse fail.
    const std::string decoded = text::lossy_utf8(response);
    const auto split = decoded.find("\r\n\r\n");
    if (split == std::string::npos) return fail("响应无 body");
    // The body starts after the first blank line. Chunked framing is not removed, so a chunked
    // body fails to parse.
    const std::string_view body = text::trim(std::string_view(decoded).substr(split + 4));
    // Checked before parsing, so input nested deeper than 128 levels never reaches the parser.
    if (json_depth(body) > kMaxDepth)
        return fail("JSON: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    nlohmann::json doc;
    try {
        // An empty body (as after a 204 response) or plain text makes parse throw, and the
        // parser's message follows "JSON: ".
        doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("JSON: ") + e.what());
    }
    if (!doc.is_object()) return fail("响应无 content");
    const auto choices = doc.find("choices");
    if (choices == doc.end() || !choices->is_array() || choices->empty()) return fail("响应无 content");
    // Only the first choice is read; any others are ignored.
    const auto& first = (*choices)[0];
    if (!first.is_object()) return fail("响应无 content");
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return fail("响应无 content");
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return fail("响应无 content");
    return content->get<std::string>();
}

Result<std::string> chat_post(const std::string& api, const std::string& key, const std::string& t,
                              const ChatLimits& limits) {
    auto fd = connect_tcp(api);
    if (!fd) return fail(fd.error());
    Fd sock(*fd);
    if (auto r = set_timeout(sock.get(), SO_RCVTIMEO, limits.read); !r) return fail(r.error());
    if (auto r = set_timeout(sock.get(), SO_SNDTIMEO, limits.write); !r) return fail(r.error());

    const std::string request = chat_request(api, key, t);
    std::string_view left = request;
    while (!left.empty()) {
        // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of SIGPIPE.
        // send may write only part of the buffer, so the loop drops what was sent and retries
        // after EINTR.
        const ssize_t n = ::send(sock.get(), left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(text::os_error_text(errno));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }

    std::string response;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(text::os_error_text(errno));
        }
        // recv returns 0 when the daemon closes, which ends the response.
        if (n == 0) break;
        // The check comes before the append, so the buffer never grows past max_response. The MiB
        // figure uses integer division: the default gives 8, and a 4096-byte limit shows 0.
        if (response.size() + static_cast<std::size_t>(n) > limits.max_response)
            return fail("响应过大(超过 " + std::to_string(limits.max_response / (1024 * 1024)) + " MiB)");
        response.append(buf, static_cast<std::size_t>(n));
    }
    return chat_answer(response);
}

}  // namespace kavo_tui
