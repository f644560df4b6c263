/*
 * Tests chat_post end to end against a local server that handles one connection. RequestBytes
 * compares the exact bytes sent and checks that a JSON reader gets the original text back.
 * ResponseTable runs scripted responses through the answer extraction. The last test covers the
 * read timeout, a refused connection, the size limit and an address without a port. Each server's
 * thread shares its recorded request and the got_/done_ flags with the test through a mutex and a
 * condition variable.
 */
#include "tui/chat.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tui/net.hpp"
#include "tui/term.hpp"

namespace kavo_tui {
namespace {

// A TCP server on 127.0.0.1 for one connection: it reads one request (head and
// Content-Length bytes of body), records the bytes, sends the scripted answer and closes;
// with `hold` it sends nothing and keeps the connection open until the test ends.
class OneShotServer {
public:
    // sin_port stays zero, so the system picks a free port, which getsockname reads back. The
    // thread starts last, after port_ and the listener are set.
    explicit OneShotServer(std::string answer, bool hold = false) : answer_(std::move(answer)), hold_(hold) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        listener_ = Fd(s);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // done_ releases a serve that is holding a connection. Shutting the listener down lets a serve
    // still waiting in accept return, so join can finish even when no client came.
    ~OneShotServer() {
        {
            std::lock_guard l(m_);
            done_ = true;
        }
        cv_.notify_all();
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string received() {
        std::unique_lock l(m_);
        // Waits at most 5 seconds; if no request arrived by then, the result is empty.
        cv_.wait_for(l, std::chrono::seconds(5), [&] { return got_; });
        return request_;
    }

private:
    void serve() {
        Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c.get() < 0) return;
        std::string req;
        char buf[4096];
        for (;;) {
            const auto head = req.find("\r\n\r\n");
            if (head != std::string::npos) {
                const auto cl = req.find("Content-Length: ");
                // 16 is the length of "Content-Length: "; stoul reads the digits and stops at the
                // CR. Without the header, no body is expected.
                const std::size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
                // The server stops reading once the head and body are in, because the client keeps
                // its side open while it waits for the answer.
                if (req.size() >= head + 4 + want) break;
            }
            const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
            // If the client closes or recv fails, whatever has arrived is recorded as the request.
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard l(m_);
            request_ = req;
            got_ = true;
        }
        cv_.notify_all();
        // A holding server never answers, so the client's recv waits until its read limit expires.
        if (hold_) {
            std::unique_lock l(m_);
            cv_.wait(l, [&] { return done_; });
            return;
        }
        (void)write_all(c.get(), answer_);
    }

    std::string answer_;
    bool hold_;
    Fd listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string request_;
    bool got_ = false, done_ = false;
};

// Wraps a body in a 200 response whose Content-Length matches the body's byte count.
std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ChatPost, RequestBytes) {
    struct Case {
        const char* name;
        std::string key, text;
        std::string length, content;  // as they must appear on the wire
        std::string delivered;        // what the daemon's JSON reader gets back
    };
    const Case cases[] = {
        {"quote and backslash", "k-1", "say \"hi\" \\ ok", "74", R"(say \"hi\" \\ ok)", "say \"hi\" \\ ok"},
        {"CR LF arrives as LF", "k", "a\r\nb", "62", R"(a\nb)", "a\nb"},
        {"tab", "k", "a\tb", "62", R"(a\tb)", "a\tb"},
        {"length in bytes", "k", "你好", "64", "你好", "你好"},
        {"empty key", "", "x", "59", "x", "x"},
    };
    for (const auto& c : cases) {
        // A fresh server for each case, since each one serves a single connection.
        OneShotServer server(ok(R"({"choices":[{"message":{"content":"ok"}}]})"));
        const auto r = chat_post(server.address(), c.key, c.text);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, "ok");
        const std::string body = R"({"model":"kavo","messages":[{"role":"user","content":")" + c.content + R"("}]})";
        const std::string req = server.received();
        EXPECT_EQ(req, "POST /v1/chat/completions HTTP/1.1\r\nHost: " + server.address() +
                           "\r\nAuthorization: Bearer " + c.key +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + c.length +
                           "\r\nConnection: close\r\n\r\n" + body)
            << c.name;
        // With exceptions off, a parse error gives a discarded value instead of throwing.
        const auto doc = nlohmann::json::parse(req.substr(req.find("\r\n\r\n") + 4), nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << c.name;
        EXPECT_EQ(doc["messages"][0]["content"], c.delivered) << c.name;
    }
}

TEST(ChatPost, ResponseTable) {
    struct Case {
        const char* name;
        std::string response;
        std::string answer;  // or the error
        bool error_prefix = false;  // the error only has to start with `answer`
    };
    // 200 levels is above the 128-level limit, so this input is refused before any parsing.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const Case cases[] = {
        {"usual answer with its tag", ok(R"({"choices":[{"message":{"role":"assistant","content":"好\n\n[本次由 manager 档 m 作答]"}}]})"),
         "好\n\n[本次由 manager 档 m 作答]"},
        {"status and headers are not looked at", "HTTP/1.1 500 Oops\r\nX: y\r\n\r\n  {\"choices\":[{\"message\":{\"content\":\"\"}}]}\n", ""},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2b\r\n{\"choices\":[{\"message\":{\"content\":\"x\"}}]}\r\n0\r\n\r\n",
         "JSON: ", true},
        {"plain-text refusal", "HTTP/1.1 401 Unauthorized\r\ncontent-length: 12\r\n\r\nunauthorized", "JSON: ", true},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", "响应无 body"},
        {"nothing at all", "", "响应无 body"},
        {"no body after the head", "HTTP/1.1 204 No Content\r\n\r\n", "JSON: ", true},
        {"content is a number", ok(R"({"choices":[{"message":{"content":5}}]})"), "响应无 content"},
        {"choices empty", ok(R"({"choices":[]})"), "响应无 content"},
        {"error object", ok(R"({"error":{"message":"bad"}})"), "响应无 content"},
        {"message not an object", ok(R"({"choices":[{"message":"x"}]})"), "响应无 content"},
        {"not an object", ok(R"([1,2])"), "响应无 content"},
        {"invalid UTF-8 replaced", ok("{\"choices\":[{\"message\":{\"content\":\"a\xff\"}}]}"), "a\xef\xbf\xbd"},
        {"deep nesting refused", ok(deep), "JSON: nesting deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        OneShotServer server(c.response);
        const auto r = chat_post(server.address(), "k", "hi");
        // got holds either the answer or the error, so one column of the table serves both.
        const std::string got = r ? *r : r.error();
        if (c.error_prefix) {
            EXPECT_FALSE(r) << c.name;
            // The message must continue past the prefix, so the parser's own message has to be
            // present.
            EXPECT_TRUE(got.starts_with(c.answer) && got.size() > c.answer.size()) << c.name << ": " << got;
        } else {
            EXPECT_EQ(got, c.answer) << c.name;
        }
    }
}

TEST(ChatPost, ReadLimitConnectionErrorsAndSize) {
    {
        // The server reads the request but never answers. With a 200 ms read limit the call must
        // fail with the timed-out recv's error; 190 ms leaves room for timer slack.
        OneShotServer silent("", true);
        ChatLimits l;
        l.read = std::chrono::milliseconds(200);
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = chat_post(silent.address(), "k", "hi", l);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Resource temporarily unavailable (os error 11)");
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
    }
    {
        std::string port;
        {
            // The first call is served normally. After the server is destroyed, the test expects a
            // connect to the same port to be refused.
            OneShotServer gone("");
            port = gone.address();
            (void)chat_post(port, "k", "x");
        }
        const auto r = chat_post(port, "k", "hi");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Connection refused (os error 111)");
    }
    {
        // The body alone is over 5000 bytes, above the 4096-byte limit set below.
        OneShotServer big(ok(R"({"choices":[{"message":{"content":")" + std::string(5000, 'x') + "\"}}]}"));
        ChatLimits l;
        l.max_response = 4096;
        const auto r = chat_post(big.address(), "k", "hi", l);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("响应过大")) << r.error();
    }
    // The address has no port, so connect_tcp fails and chat_post passes its error on unchanged.
    EXPECT_EQ(chat_post("127.0.0.1", "k", "x").error(), "invalid socket address");
}

}  // namespace
}  // namespace kavo_tui
