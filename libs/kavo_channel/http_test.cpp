/*
 * Drives a live TestServer through raw sockets and checks what comes back: failed accepts when
 * descriptors run out and their rate-limited warning, a flood of connections from peers without
 * the key, key checks and the order of refusals, keep-alive by version, HEAD, body limits, faults
 * in the responder and a broken soul file. Each test builds its own server, so recorded texts and
 * queued events start empty. `in_msgs()` drains the queue, so a second call sees only newer
 * events. OutOfDescriptors and ConnectionFlood are scoped helpers whose destructors undo what
 * their constructors set up.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "kavo_channel/http.hpp"
#include "kavo_channel/http_conn.hpp"
#include "kavo_channel/http_test.hpp"

namespace {

using namespace kavo_channel::http_fixtures;

TEST(HttpApi, AcceptFailuresAreWarnedOfAtMostOncePerTenSecondsWithTheirCount) {
    using namespace std::chrono_literals;
    // A made-up instant one hour past the clock's epoch. The test feeds times to `failed` itself
    // and never reads the real clock.
    const auto t0 = std::chrono::steady_clock::time_point(1h);
    kavo_channel::http::AcceptFailures failures;
    std::vector<std::pair<long, std::uint64_t>> warned;  // (ms after t0, failed tries reported)
    auto fail_at = [&](std::chrono::milliseconds at) {
        // `failed` returns a count only when a warning is due. The count covers every failure
        // since the previous warning, this one included.
        if (const auto n = failures.failed(t0 + at)) warned.emplace_back(at.count(), *n);
    };
    // Failures at 0, 100, …, 25000 ms make 251 tries. The first warns with 1. The next warnings
    // fall at 10000 and 20000 ms, each reporting the 100 tries since the one before.
    for (auto at = 0ms; at <= 25000ms; at += 100ms) fail_at(at);  // the loop's pace, for 25 s
    // The 50 tries from 20100 to 25000 ms plus this one make 51 unreported. The try at 30000 ms
    // comes 10 s after the 20000 ms warning and reports 52.
    fail_at(29000ms);  // after a pause, still within 10 s of the last WARN
    fail_at(30000ms);
    // A lone failure a minute later starts a fresh count of 1.
    fail_at(90000ms);
    const std::vector<std::pair<long, std::uint64_t>> expected = {
        {0, 1}, {10000, 100}, {20000, 100}, {30000, 52}, {90000, 1}};
    EXPECT_EQ(warned, expected);
}

// The process may open no more descriptors while it lives, but one.
class OutOfDescriptors {
public:
    // Finds the highest open descriptor number in /proc/self/fd; the '.' and '..' entries parse as
    // 0. It lowers the soft limit to that number plus two, fills every free number below the limit
    // with copies of descriptor 0, then closes the last copy. The plus two guarantees that at
    // least highest + 1 is free for a filler even when there are no gaps below. Nothing is checked
    // for errors: if `dup` fails at once, no filler is made and none is freed.
    OutOfDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // Starts at 2, so the limit never falls below the three standard descriptors plus one.
        int highest = 2;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (const dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
            ::closedir(d);
        }
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest) + 2;
        ::setrlimit(RLIMIT_NOFILE, &low);
        // `dup(0)` takes the lowest free number each time, so this loop also fills any gaps below
        // `highest`. It stops when the lowered limit makes `dup` fail.
        for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
        if (!fillers_.empty()) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    // Closes the fillers, then restores the limit read in the constructor.
    ~OutOfDescriptors() {
        for (const int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    // Every descriptor the constructor took and still holds.
    std::vector<int> fillers_;
};

TEST(HttpApi, AnAcceptThatFailsIsTriedAgainAndWarnedOfOnce) {
    // Created before the server, so the server's accept warnings are captured.
    kavo_core::log::Capture cap;
    TestServer s("k");
    // Optional, so the connection can be opened inside the scarce scope and still be used after
    // it, once descriptors are free.
    std::optional<RawConnection> c;
    {
        // While this lives, the client's socket takes the only free number, so the server's accept
        // of that connection fails with EMFILE (os error 24).
        OutOfDescriptors scarce;
        // Takes the last descriptor; the server has none to accept it with. A sanitizer's
        // runtime may hold that one for a moment (it reads /proc files of its own), so the
        // socket is tried again a few times.
        for (int tries = 0; !c; ++tries) {
            try {
                // A `std::runtime_error` from opening the connection is taken as a missing
                // descriptor and retried after 10 ms.
                c.emplace(s.port());
            } catch (const std::runtime_error&) {
                // After 51 attempts, about half a second, the failure is passed on and fails the
                // test.
                if (tries == 50) throw;
                std::this_thread::sleep_for(10ms);
            }
        }
        // About fifteen failed accepts, all within the first ten seconds, so only the first may
        // warn, and it reports n = 1.
        std::this_thread::sleep_for(1500ms);  // a try every 100 ms
    }
    // The scope has ended: the fillers are closed and the limit restored. The server's next try
    // accepts the pending connection, and this request is answered on it.
    c->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto r = c->read();
    ASSERT_TRUE(r) << "accepted once descriptors were free again";
    EXPECT_EQ(r->status, 200u);
    const auto warns = cap.find("HTTP 接受连接失败, 稍后再试");
    // Exactly one warning, despite about fifteen failures.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, kavo_core::log::Level::warn);
    EXPECT_EQ(*warns[0].field("error"), "Too many open files (os error 24)");
    EXPECT_EQ(*warns[0].field("n"), "1");
}

// A peer without the key that opens connections to 127.0.0.1 at a steady rate, each sending
// `sent` (nothing, or part of a head) at once and held until the server closes it; it stops by
// itself after `total` connections or when it goes.
class ConnectionFlood {
public:
    // `thread_` is declared last, so every other member is initialized before `run` starts on the
    // new thread. The constructor returns while the flood goes on.
    ConnectionFlood(std::uint16_t port, std::string sent, int per_second, int total)
        : port_(port), sent_(std::move(sent)), per_second_(per_second), total_(total), thread_([this] { run(); }) {}
    // Asks `run` to stop at its next round, then waits. `run` closes every connection it still
    // holds before returning.
    ~ConnectionFlood() {
        over_ = true;
        thread_.join();
    }
    // Counts every attempt that got a socket, including ones whose connect failed. It is atomic
    // because the test thread reads it while `run` writes it.
    int opened() const { return opened_; }
    // Connections that the server has closed by now.
    int closed() const { return closed_; }

private:
    void run() {
        const auto start = std::chrono::steady_clock::now();
        std::vector<pollfd> held;
        while (!over_ && opened_ < total_) {
            // Connections due by now at `per_second_`, plus one so the first opens at once, capped
            // at `total_`. Example: at 100 a second and 250 ms in, 250 × 100 / 1000 + 1 = 26 are
            // due.
            const auto due = std::min<long>(
                total_, (std::chrono::steady_clock::now() - start) / 1ms * per_second_ / 1000 + 1);
            for (; opened_ < due; ++opened_) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // No descriptor: this round ends without counting, and the same connection is due
                // again next round.
                if (fd < 0) break;
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port_);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ::close(fd);
                    continue;
                }
                // Non-blocking and without SIGPIPE, so a full buffer or a closed peer never stalls
                // or kills the flood thread. The result is not checked.
                if (!sent_.empty()) ::send(fd, sent_.data(), sent_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                // Only POLLIN is asked for, but poll reports hangups and errors in `revents`
                // regardless.
                held.push_back(pollfd{fd, POLLIN, 0});
            }
            // A connection the server closed reads its end (or a reset).
            if (::poll(held.data(), held.size(), 0) > 0) {
                std::erase_if(held, [this](const pollfd& p) {
                    if (p.revents == 0) return false;
                    char b[64];
                    // Bytes read mean the server sent something but has not closed, so the
                    // connection stays held. End of stream (0) or an error (-1) counts as closed.
                    if (::recv(p.fd, b, sizeof b, MSG_DONTWAIT) > 0) return false;
                    ::close(p.fd);
                    ++closed_;
                    return true;
                });
            }
            // Paces the loop. The due count is recomputed each round from elapsed time, so a slow
            // round is made up in the next.
            std::this_thread::sleep_for(2ms);
        }
        // Connections still open when the flood ends are closed here and are not counted as closed
        // by the server.
        for (const auto& p : held) ::close(p.fd);
    }

    std::uint16_t port_;
    std::string sent_;
    int per_second_;
    int total_;
    // Set by the destructor and checked once a round.
    std::atomic<bool> over_{false};
    std::atomic<int> opened_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

// Peers without the key that open connections faster than the slots would turn over if each
// kept its youth (2 × slots a second), sending nothing or part of a head and holding them, do
// not keep the owner out: a request sent at once on a fresh connection every 2 s is answered
// within 2 s, however many came before it.
TEST(HttpApi, AFloodOfConnectionsWithoutTheKeyDoesNotKeepTheOwnerOut) {
    constexpr int kSlots = 16;
    constexpr int kRate = 100;  // a second, three times 2 × slots
    const struct {
        const char* name;
        std::string sent;
    } floods[] = {
        {"nothing sent", ""},
        {"half heads", "GET /health HTTP/1.1\r\nHo"},
    };
    const std::string body = body_of("主人");
    const std::string owners = "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body;
    for (const auto& kind : floods) {
        SCOPED_TRACE(kind.name);
        Limits l;
        l.connections = kSlots;
        TestServer s("k", l);
        const auto start = std::chrono::steady_clock::now();
        // 900 connections at 100 a second, about nine seconds of flood, outlasting the owner
        // request at 8 s.
        ConnectionFlood flood(s.port(), kind.sent, kRate, kRate * 9);
        for (int i = 1; i <= 4; ++i) {
            // Owner requests at 2, 4, 6 and 8 s, measured from `start`, so a slow answer does not
            // shift the later ones.
            std::this_thread::sleep_until(start + i * 2s);
            const auto asked = std::chrono::steady_clock::now();
            // A fresh connection each time, competing with the flood for the 16 slots.
            RawConnection owner(s.port());
            ASSERT_TRUE(owner.send(owners));
            // The generous 10 s read limit tells a late answer, caught by the 2 s check, from no
            // answer at all.
            const auto r = owner.read(false, 10s);
            const auto waited = std::chrono::steady_clock::now() - asked;
            ASSERT_TRUE(r) << "request " << i;
            EXPECT_EQ(kavo_testing::chat_reply(*r), "答:主人");
            EXPECT_LT(waited, 2s) << "request " << i << " after " << flood.opened() << " peers";
        }
        const auto lasted = std::chrono::steady_clock::now() - start;
        // The flood was what it was meant to be: more than 2 × slots a second, passing through
        // the slots (a connection that sends nothing comes in a second late).
        EXPECT_GT(flood.opened(), 2 * kSlots * (lasted / 1s)) << "opened";
        EXPECT_GT(flood.closed(), 2 * kSlots * (lasted / 1s - 1)) << "closed by the server";
        // Only the four owner requests reached the responder; nothing the flood sent did.
        EXPECT_EQ(s.texts().size(), 4u);
    }
}

TEST(HttpApi, RefusalsWithAKey) {
    TestServer s("k-123");
    const std::string ok_body = body_of("在吗");
    // The cases show the order of checks on the chat path. The key comes first (a GET with a wrong
    // key is 401, with the right one 405), then the content type (415), then the body (400, 422).
    // The key is accepted bare or after exactly 'Bearer ' with one space. Two key fields, one of
    // them wrong, are refused. `check` compares 400 and 422 bodies by prefix only.
    const Case cases[] = {
        {"no key field", "POST", kChat, {{"Content-Type", "application/json"}}, ok_body, 401, kText, "鉴权失败"},
        {"lower-case prefix", "POST", kChat, json_with("bearer k-123"), ok_body, 401, kText, "鉴权失败"},
        {"two spaces", "POST", kChat, json_with("Bearer  k-123"), ok_body, 401, kText, "鉴权失败"},
        {"wrong key", "POST", kChat, json_with("Bearer k-124"), ok_body, 401, kText, "鉴权失败"},
        {"key prefix only", "POST", kChat, json_with("Bearer k-12"), ok_body, 401, kText, "鉴权失败"},
        {"wrong then right field", "POST", kChat,
         {{"Content-Type", "application/json"}, {"Authorization", "Bearer nope"}, {"authorization", "Bearer k-123"}},
         ok_body, 401, kText, "鉴权失败"},
        {"not JSON content type", "POST", kChat, {{"Content-Type", "text/plain"}, {"Authorization", "k-123"}}, ok_body,
         415, kText, "Expected request with `Content-Type: application/json`"},
        {"no content type", "POST", kChat, {{"Authorization", "k-123"}}, ok_body, 415, kText,
         "Expected request with `Content-Type: application/json`"},
        {"not JSON", "POST", kChat, json_with("k-123"), "{\"messages\":", 400, kText,
         "Failed to parse the request body as JSON: "},
        {"message without content", "POST", kChat, json_with("Bearer k-123"), R"({"messages":[{"role":"user"}]})", 422,
         kText, "Failed to deserialize the JSON body into the target type: messages[0]: missing field `content`"},
        {"no messages", "POST", kChat, json_with("Bearer k-123"), R"({"prompt":"x"})", 422, kText,
         "Failed to deserialize the JSON body into the target type: missing field `messages`"},
        {"GET chat, right key", "GET", kChat, {{"Authorization", "Bearer k-123"}}, "", 405, "", ""},
        {"GET chat, wrong key", "GET", kChat, {{"Authorization", "Bearer x"}}, "", 401, kText, "鉴权失败"},
        {"POST health", "POST", "/health", {}, "", 405, "", ""},
        {"GET /", "GET", "/", {}, "", 404, "", ""},
        {"chat path with a slash", "POST", kChat + "/", json_with("k-123"), ok_body, 404, "", ""},
        {"health with a query", "GET", "/health?x=1", {}, "", 200, "application/json",
         R"({"soul":"loaded","status":"ok"})"},
        {"problem+json is JSON", "POST", kChat, {{"Content-Type", "application/problem+json"}, {"Authorization", "k-123"}},
         ok_body, 200, "application/json", R"({"choices":[{"message":{"content":"答:在吗","role":"assistant"}}]})"},
    };
    for (const auto& c : cases) check(s.port(), c);

    // A bare right key is enough to reach the method check, and its 405 names the allowed method.
    auto r = kavo_testing::http_exchange(s.port(), "GET", kChat, {{"Authorization", "k-123"}});
    ASSERT_NE(r.header("allow"), nullptr);
    EXPECT_EQ(*r.header("allow"), "POST");
}

TEST(HttpApi, WithoutAKeyOrWithAnEmptyOneEveryChatRequestIsRefused) {
    // An absent key and an empty one both put the server into the refusing state.
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
        TestServer s(key);
        const std::string why = key ? "empty key" : "no key";
        for (const auto& [method, headers] : std::vector<std::pair<std::string, Headers>>{
                 {"POST", json_with("")},
                 {"POST", json_with("Bearer ")},
                 {"POST", {{"Content-Type", "application/json"}}},
                 {"GET", {}},
                 {"DELETE", json_with("Bearer x")}}) {
            // Every method and every form of key field, right or wrong, gets the same 503. A body
            // is sent only with POST.
            auto r = kavo_testing::http_exchange(s.port(), method, kChat, headers, method == "POST" ? body_of("x") : "");
            EXPECT_EQ(r.status, 503u) << why << " " << method;
            EXPECT_EQ(r.body, "服务端未配置 API Key, 拒绝服务") << why;
        }
        // Health needs no key and stays up.
        EXPECT_EQ(kavo_testing::http_exchange(s.port(), "GET", "/health").status, 200u) << why;
        // A refused request neither reaches the responder nor puts an event on the bus.
        EXPECT_TRUE(s.texts().empty());
        EXPECT_TRUE(s.in_msgs().empty());
    }
}

TEST(HttpApi, KeyFieldWithANonAsciiByteIsRefusedEvenWhenTheKeyHoldsIt) {
    TestServer s("clé");
    // The key holds a non-ASCII byte. A field that matches it, after 'Bearer ' or bare, is still
    // refused.
    auto r = kavo_testing::http_exchange(s.port(), "POST", kChat, json_with("Bearer clé"), body_of("x"));
    EXPECT_EQ(r.status, 401u);
    r = kavo_testing::http_exchange(s.port(), "POST", kChat, json_with("clé"), body_of("x"));
    EXPECT_EQ(r.status, 401u);
    EXPECT_TRUE(s.texts().empty());
}

TEST(HttpApi, HeadOnHealthSendsTheHeadOnly) {
    TestServer s(std::nullopt);
    RawConnection c(s.port());
    ASSERT_TRUE(c.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    // 31 is the length of the health body `{"soul":"loaded","status":"ok"}` that a GET carries.
    EXPECT_EQ(*head->header("content-length"), "31");
    EXPECT_EQ(*head->header("content-type"), "application/json");
    // Had a body followed the head, it would now be read as the next answer.
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto get = c.read();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body, R"({"soul":"loaded","status":"ok"})");
}

TEST(HttpApi, KeepAliveFollowsTheRequestsVersion) {
    TestServer s(std::nullopt);
    RawConnection old(s.port());
    // An HTTP/1.0 request without keep-alive gets no Connection header, and the server closes
    // after answering.
    ASSERT_TRUE(old.send("GET /health HTTP/1.0\r\n\r\n"));
    auto r = old.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("connection"), nullptr);
    EXPECT_TRUE(old.wait_closed(5s));

    RawConnection kept(s.port());
    for (int i = 0; i < 2; ++i) {
        // When keep-alive is asked for, the answer echoes it, and the connection serves a second
        // request.
        ASSERT_TRUE(kept.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        r = kept.read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(*r->header("connection"), "keep-alive");
    }
    // An HTTP/1.1 request that asks to close is answered with Connection: close, here a 404 with
    // an empty body, and then the connection ends.
    ASSERT_TRUE(kept.send("GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    r = kept.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404u);
    EXPECT_EQ(*r->header("connection"), "close");
    EXPECT_EQ(*r->header("content-length"), "0");
    EXPECT_TRUE(kept.wait_closed(5s));
}

TEST(HttpApi, TheOwnersTextIsTheLastMessageWhateverElseTheRequestCarries) {
    TestServer s("k");
    // Only the last message's content is taken, whatever its role. 'model', 'stream' and the
    // earlier messages do not change the plain JSON answer.
    const std::string body =
        R"({"model":"gpt","stream":true,"messages":[{"role":"system","content":"一"},)"
        R"({"role":"user","content":"二"},{"role":"assistant","content":"三"}]})";
    auto r = kavo_testing::http_exchange(s.port(), "POST", kChat, json_with("Bearer k"), body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"choices":[{"message":{"content":"答:三","role":"assistant"}}]})");
    // An empty message list is accepted and gives an empty text.
    r = kavo_testing::http_exchange(s.port(), "POST", kChat, json_with("Bearer k"), R"({"messages":[]})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r), "答:");
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"三", ""}));
    auto events = s.in_msgs();
    ASSERT_EQ(events.size(), 2u);
    // Each accepted request is announced on the bus with channel 'http' and actor 'api'.
    EXPECT_EQ(events[0].channel, "http");
    EXPECT_EQ(events[0].actor, "api");
    EXPECT_EQ(events[0].text, "三");
    EXPECT_EQ(events[1].text, "");
}

// Memory that runs out on a request's road (or another fault there) is the client's 500 with
// the cause and an ERROR line; that connection closes (where its request ended is no longer
// known) and the server goes on serving.
TEST(HttpApi, AFaultOnTheRequestsRoadIsA500AndTheServerGoesOn) {
    struct Case {
        const char* name;
        void (*raise)();
        const char* error;
    };
    const Case cases[] = {
        {"memory ran out", [] { throw std::bad_alloc(); }, "内部错误: std::bad_alloc"},
        {"another fault", [] { throw std::runtime_error("坏了"); }, "内部错误: 坏了"},
    };
    for (const auto& c : cases) {
        std::atomic<int> asked{0};
        // `asked` and `c` are declared before `s`, so they outlive the server whose responder
        // refers to them. Only the first call throws; the request below on a fresh connection is
        // answered normally.
        TestServer s("k", {}, [&](const AppState&, std::string text) -> asio::awaitable<std::string> {
            if (asked++ == 0) c.raise();
            co_return "答:" + text;
        });
        // Created after the server in each round, so only this case's lines are captured.
        kavo_core::log::Capture cap;
        RawConnection conn(s.port());
        const std::string body = body_of("你好");
        ASSERT_TRUE(conn.send("POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body))
            << c.name;
        auto r = conn.read();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, 500u) << c.name;
        EXPECT_EQ(*r->header("content-type"), "application/json") << c.name;
        ASSERT_NE(r->header("connection"), nullptr) << c.name;
        EXPECT_EQ(*r->header("connection"), "close") << c.name;
        // The error is the fixed prefix followed by the exception's `what()`.
        EXPECT_EQ(nlohmann::json::parse(r->body), nlohmann::json({{"error", c.error}})) << c.name << ": " << r->body;
        EXPECT_TRUE(conn.wait_closed(5s)) << c.name;
        const auto again = kavo_testing::chat_exchange(s.port(), "k", "你好");
        EXPECT_EQ(again.status, 200u) << c.name;
        EXPECT_EQ(kavo_testing::chat_reply(again), "答:你好") << c.name;
        const auto logged = cap.find("HTTP 请求处理异常");
        ASSERT_EQ(logged.size(), 1u) << c.name;
        EXPECT_EQ(logged[0].level, kavo_core::log::Level::error);
        // The log line carries the bare `what()`, without the prefix the client sees.
        EXPECT_EQ(*logged[0].field("error"), std::string(c.error).substr(std::string("内部错误: ").size()));
        // The fault is handled per request; no connection-level error is logged.
        EXPECT_TRUE(cap.find("HTTP 连接处理异常").empty()) << c.name;
    }
}

TEST(HttpApi, ABrokenSoulRefusesChatUntilRepairedWithoutARestart) {
    TestServer s("k");
    kavo_core::log::Capture cap;
    std::string broken = kSoul;
    // Cuts the whole 性格 section, its heading and its one line, from a copy of the soul, leaving
    // six of the seven sections.
    broken.erase(broken.find("## 性格"), std::string("## 性格\n戊\n").size());
    // Replaced while the server runs. Each chat request reads the file again.
    s.dir.write("SOUL.md", broken);
    // Twice, to show the refusal repeats, with one log line per refusal.
    for (int i = 0; i < 2; ++i) {
        auto r = kavo_testing::chat_exchange(s.port(), "k", "你好");
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(*r.header("content-type"), "application/json");
        auto j = nlohmann::json::parse(r.body);
        EXPECT_EQ(j.size(), 1u);
        EXPECT_EQ(j["error"].get<std::string>().rfind("灵魂加载失败, 拒绝会话: SOUL.md 七件套不完整, 缺节: ", 0), 0u)
            << r.body;
        // The message names the missing section.
        EXPECT_NE(r.body.find("## 性格"), std::string::npos);
    }
    EXPECT_EQ(cap.find("SOUL 重读失败, 拒绝会话").size(), 2u);
    EXPECT_EQ(kavo_testing::http_exchange(s.port(), "GET", "/health").status, 200u);
    // A missing file is refused the same way.
    std::filesystem::remove(s.dir / "SOUL.md");
    EXPECT_EQ(kavo_testing::chat_exchange(s.port(), "k", "你好").status, 500u);
    EXPECT_TRUE(s.in_msgs().empty()) << "a refused request is not announced";
    EXPECT_TRUE(s.texts().empty());

    // Restoring the file restores chat without a restart, and the accepted request is announced.
    s.dir.write("SOUL.md", kSoul);
    auto r = kavo_testing::chat_exchange(s.port(), "k", "你好");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r), "答:你好");
    EXPECT_EQ(s.in_msgs().size(), 1u);
}

TEST(HttpApi, BodyLengthLimit) {
    TestServer s("k");
    // 2 MiB, 2097152 bytes.
    const std::size_t limit = 2 * 1024 * 1024;
    std::string exact = R"({"messages":[{"role":"u","content":"满"}],"pad":")";
    // Pads with 'x', leaving room for the closing quote and brace, so the body is exactly the
    // limit.
    exact += std::string(limit - exact.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), limit);
    auto r = kavo_testing::http_exchange(s.port(), "POST", kChat, json_with("k"), exact);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r), "答:满");

    // One more 'x' makes the body 2097153 bytes, one over the limit.
    const std::string over = exact.substr(0, exact.size() - 2) + "x\"}";
    r = kavo_testing::http_exchange(s.port(), "POST", kChat, json_with("k"), over);
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");

    // The same body in chunks: refused once the chunks pass the limit.
    RawConnection c(s.port());
    std::string req = "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n";
    // Splits the over-long body into 64 KiB chunks, 32 full ones and one of a single byte, each
    // headed by its length in hex.
    for (std::size_t at = 0; at < over.size(); at += 65536) {
        const std::string piece = over.substr(at, 65536);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
        req += len + piece + "\r\n";
    }
    // The zero-length chunk ends the body.
    req += "0\r\n\r\n";
    c.send(req);
    auto chunked = c.read();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413u);
    // Only the body of exactly the limit reached the responder.
    EXPECT_EQ(s.texts().size(), 1u);
}

TEST(HttpApi, ARefusedRequestLeavesTheConnectionUsable) {
    TestServer s("k");
    RawConnection c(s.port());
    const std::string body = body_of("一");
    // Each refused request carries a body the server must consume; otherwise the next request on
    // the same connection would not parse.
    const std::string requests[] = {
        "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: no\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\nContent-Type: application/json\r\n"
                          "Content-Length: 3\r\n\r\n{x}",
        "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
    };
    const unsigned want[] = {404, 401, 400, 200};
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(c.send(requests[i]));
        auto r = c.read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, want[i]) << i;
    }
    // Only the fourth request reached the responder.
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"一"}));
}

// A client that asks to be told before it sends its body gets the interim answer, then the
// real one on the same connection.
TEST(HttpApi, AClientThatExpectsContinueIsToldToSendItsBody) {
    TestServer s("k");
    RawConnection c(s.port());
    const std::string body = body_of("一");
    // Sends the head alone, ending with the blank line. The body is held back until the interim
    // answer arrives.
    ASSERT_TRUE(c.send("POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\nContent-Type: application/json\r\n"
                       "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    auto interim = c.read_interim();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    // The interim 100 carries no headers.
    EXPECT_TRUE(interim->headers.empty());
    ASSERT_TRUE(c.send(body));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(*r), "答:一");
}

// A head the server cannot read is refused with an empty answer that closes the connection.
TEST(HttpApi, AnUnreadableHeadIsRefusedAndTheConnectionEnds) {
    TestServer s("k");
    // Two cases: a request line that is not HTTP gets 400, and a head with a single 70 KiB header
    // gets 431.
    const struct {
        std::string head;
        unsigned status;
    } cases[] = {
        {"NONSENSE\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 431},
    };
    for (const auto& k : cases) {
        RawConnection c(s.port());
        ASSERT_TRUE(c.send(k.head)) << k.status;
        auto r = c.read();
        ASSERT_TRUE(r) << k.status;
        EXPECT_EQ(r->status, k.status);
        ASSERT_NE(r->header("Content-Length"), nullptr);
        EXPECT_EQ(*r->header("Content-Length"), "0");
        ASSERT_NE(r->header("Connection"), nullptr);
        EXPECT_EQ(*r->header("Connection"), "close");
        EXPECT_EQ(r->body, "");
        EXPECT_TRUE(c.wait_closed(5s)) << k.status;
    }
}

TEST(HttpApi, OneInMsgPerAcceptedChatRequest) {
    TestServer s("k");
    // Five accepted requests, then a 401 and a 422 that must add no events.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(kavo_testing::chat_exchange(s.port(), "k", "第" + std::to_string(i)).status, 200u);
    EXPECT_EQ(kavo_testing::chat_exchange(s.port(), "bad", "x").status, 401u);
    EXPECT_EQ(kavo_testing::http_exchange(s.port(), "POST", kChat, json_with("k"), "{}").status, 422u);
    auto events = s.in_msgs();
    ASSERT_EQ(events.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(events[i].text, "第" + std::to_string(i));
}

}  // namespace
