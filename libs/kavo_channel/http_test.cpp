#include "kavo_channel/http.hpp"

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavo_core/log.hpp"
#include "kavo_testing/layers.hpp"
#include "kavo_testing/raw_http.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavo_channel::http::AppState;
using kavo_channel::http::Limits;
using kavo_channel::http::Responder;
using kavo_channel::http::Server;
using kavo_core::events::Event;
using kavo_core::events::EventBus;
using kavo_testing::RawConnection;
using kavo_testing::RawResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

const char* kSoul =
    "# 测试\n## 身份\n甲\n## 目的\n乙\n## 价值观顺位\n丙\n## 铁律\n丁\n## 性格\n戊\n## 自主意识\n己\n## 自主循环\n庚\n";
const std::string kChat = "/v1/chat/completions";

// A server on 127.0.0.1 run by its own threads, with a responder that answers "答:" and the
// text and remembers every text it was given.
class TestServer {
public:
    // `layers` fills the state's shared objects (the real gates and pipeline then answer
    // when no responder is given).
    explicit TestServer(std::optional<std::string> key, Limits limits = {}, Responder respond = {},
                        kavo_testing::Layers* layers = nullptr)
        : guard_(io_.get_executor()), stop_(io_, 1) {
        dir.write("SOUL.md", kSoul);
        auto [bus, rx] = EventBus::create();
        receiver.emplace(std::move(rx));
        AppState st{(dir / "SOUL.md").string(), std::move(key), std::move(bus), nullptr, nullptr, nullptr, nullptr,
                    nullptr};
        if (layers) {
            st.brain = layers->brain;
            st.memory = layers->memory;
            st.executor = layers->exec;
            st.care_engine = layers->care;
            st.skill_store = layers->skills;
            if (!respond) respond = kavo_channel::http::answer_owner;
        }
        if (!respond) {
            respond = [this](const AppState&, std::string text) -> asio::awaitable<std::string> {
                {
                    std::lock_guard lk(mu_);
                    texts_.push_back(text);
                }
                co_return "答:" + text;
            };
        }
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
        auto opened = asio::co_spawn(io_, Server::open("127.0.0.1:0", std::move(st), std::move(respond), limits),
                                     asio::use_future)
                          .get();
        if (!opened) throw std::runtime_error(opened.error().chain());
        server = *opened;
        ran_ = asio::co_spawn(io_, server->run(wait_stop()), asio::use_future);
    }

    ~TestServer() {
        stop();
        stopped(10s);
        server.reset();
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port() const { return server->port(); }
    void stop() { stop_.try_send(boost::system::error_code{}); }
    // True once `run` has returned success.
    bool stopped(std::chrono::milliseconds within) {
        if (!result_) {
            if (ran_.wait_for(within) != std::future_status::ready) return false;
            result_ = ran_.get();
        }
        return result_->has_value();
    }
    std::vector<std::string> texts() {
        std::lock_guard lk(mu_);
        return texts_;
    }
    // The `InMsg` events queued so far.
    std::vector<Event::InMsg> in_msgs() {
        std::vector<Event::InMsg> out;
        while (auto e = receiver->try_next())
            if (auto* m = std::get_if<Event::InMsg>(&e->v)) out.push_back(*m);
        return out;
    }

    kavo_testing::TempDir dir;
    std::optional<kavo_core::events::Receiver> receiver;
    std::shared_ptr<Server> server;

private:
    asio::awaitable<void> wait_stop() {
        boost::system::error_code ec;
        co_await stop_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    Bell stop_;
    std::vector<std::thread> threads_;
    std::future<kavo_core::Result<void>> ran_;
    std::optional<kavo_core::Result<void>> result_;
    std::mutex mu_;
    std::vector<std::string> texts_;
};

std::string body_of(const std::string& text) {
    return nlohmann::json({{"messages", {{{"role", "user"}, {"content", text}}}}}).dump();
}

Headers json_with(std::string authorization) {
    return {{"Content-Type", "application/json"}, {"Authorization", std::move(authorization)}};
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

struct Case {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    unsigned status;
    std::string content_type;
    std::string answer;
};

void check(std::uint16_t port, const Case& c) {
    RawResponse r = kavo_testing::http_exchange(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    const std::string* ct = r.header("content-type");
    EXPECT_EQ(ct ? *ct : "", c.content_type) << c.name;
    if (c.status == 400 || c.status == 422)
        EXPECT_EQ(r.body.rfind(c.answer, 0), 0u) << c.name << ": " << r.body;
    else
        EXPECT_EQ(r.body, c.answer) << c.name;
}

const char* kText = "text/plain; charset=utf-8";

TEST(HttpApi, RefusalsWithAKey) {
    TestServer s("k-123");
    const std::string ok_body = body_of("在吗");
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

    auto r = kavo_testing::http_exchange(s.port(), "GET", kChat, {{"Authorization", "k-123"}});
    ASSERT_NE(r.header("allow"), nullptr);
    EXPECT_EQ(*r.header("allow"), "POST");
}

TEST(HttpApi, WithoutAKeyOrWithAnEmptyOneEveryChatRequestIsRefused) {
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
        TestServer s(key);
        const std::string why = key ? "empty key" : "no key";
        for (const auto& [method, headers] : std::vector<std::pair<std::string, Headers>>{
                 {"POST", json_with("")},
                 {"POST", json_with("Bearer ")},
                 {"POST", {{"Content-Type", "application/json"}}},
                 {"GET", {}},
                 {"DELETE", json_with("Bearer x")}}) {
            auto r = kavo_testing::http_exchange(s.port(), method, kChat, headers, method == "POST" ? body_of("x") : "");
            EXPECT_EQ(r.status, 503u) << why << " " << method;
            EXPECT_EQ(r.body, "服务端未配置 API Key, 拒绝服务") << why;
        }
        EXPECT_EQ(kavo_testing::http_exchange(s.port(), "GET", "/health").status, 200u) << why;
        EXPECT_TRUE(s.texts().empty());
        EXPECT_TRUE(s.in_msgs().empty());
    }
}

TEST(HttpApi, KeyFieldWithANonAsciiByteIsRefusedEvenWhenTheKeyHoldsIt) {
    TestServer s("clé");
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
    ASSERT_TRUE(old.send("GET /health HTTP/1.0\r\n\r\n"));
    auto r = old.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("connection"), nullptr);
    EXPECT_TRUE(old.wait_closed(5s));

    RawConnection kept(s.port());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(kept.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        r = kept.read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(*r->header("connection"), "keep-alive");
    }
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
    const std::string body =
        R"({"model":"gpt","stream":true,"messages":[{"role":"system","content":"一"},)"
        R"({"role":"user","content":"二"},{"role":"assistant","content":"三"}]})";
    auto r = kavo_testing::http_exchange(s.port(), "POST", kChat, json_with("Bearer k"), body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"choices":[{"message":{"content":"答:三","role":"assistant"}}]})");
    r = kavo_testing::http_exchange(s.port(), "POST", kChat, json_with("Bearer k"), R"({"messages":[]})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r), "答:");
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"三", ""}));
    auto events = s.in_msgs();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].channel, "http");
    EXPECT_EQ(events[0].actor, "api");
    EXPECT_EQ(events[0].text, "三");
    EXPECT_EQ(events[1].text, "");
}

TEST(HttpApi, ABrokenSoulRefusesChatUntilRepairedWithoutARestart) {
    TestServer s("k");
    kavo_core::log::Capture cap;
    std::string broken = kSoul;
    broken.erase(broken.find("## 性格"), std::string("## 性格\n戊\n").size());
    s.dir.write("SOUL.md", broken);
    for (int i = 0; i < 2; ++i) {
        auto r = kavo_testing::chat_exchange(s.port(), "k", "你好");
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(*r.header("content-type"), "application/json");
        auto j = nlohmann::json::parse(r.body);
        EXPECT_EQ(j.size(), 1u);
        EXPECT_EQ(j["error"].get<std::string>().rfind("灵魂加载失败, 拒绝会话: SOUL.md 七件套不完整, 缺节: ", 0), 0u)
            << r.body;
        EXPECT_NE(r.body.find("## 性格"), std::string::npos);
    }
    EXPECT_EQ(cap.find("SOUL 重读失败, 拒绝会话").size(), 2u);
    EXPECT_EQ(kavo_testing::http_exchange(s.port(), "GET", "/health").status, 200u);
    std::filesystem::remove(s.dir / "SOUL.md");
    EXPECT_EQ(kavo_testing::chat_exchange(s.port(), "k", "你好").status, 500u);
    EXPECT_TRUE(s.in_msgs().empty()) << "a refused request is not announced";
    EXPECT_TRUE(s.texts().empty());

    s.dir.write("SOUL.md", kSoul);
    auto r = kavo_testing::chat_exchange(s.port(), "k", "你好");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r), "答:你好");
    EXPECT_EQ(s.in_msgs().size(), 1u);
}

TEST(HttpApi, BodyLengthLimit) {
    TestServer s("k");
    const std::size_t limit = 2 * 1024 * 1024;
    std::string exact = R"({"messages":[{"role":"u","content":"满"}],"pad":")";
    exact += std::string(limit - exact.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), limit);
    auto r = kavo_testing::http_exchange(s.port(), "POST", kChat, json_with("k"), exact);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r), "答:满");

    const std::string over = exact.substr(0, exact.size() - 2) + "x\"}";
    r = kavo_testing::http_exchange(s.port(), "POST", kChat, json_with("k"), over);
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");

    // The same body in chunks: refused once the chunks pass the limit.
    RawConnection c(s.port());
    std::string req = "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < over.size(); at += 65536) {
        const std::string piece = over.substr(at, 65536);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
        req += len + piece + "\r\n";
    }
    req += "0\r\n\r\n";
    c.send(req);
    auto chunked = c.read();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413u);
    EXPECT_EQ(s.texts().size(), 1u);
}

TEST(HttpApi, ARefusedRequestLeavesTheConnectionUsable) {
    TestServer s("k");
    RawConnection c(s.port());
    const std::string body = body_of("一");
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
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"一"}));
}

TEST(HttpApi, OneInMsgPerAcceptedChatRequest) {
    TestServer s("k");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(kavo_testing::chat_exchange(s.port(), "k", "第" + std::to_string(i)).status, 200u);
    EXPECT_EQ(kavo_testing::chat_exchange(s.port(), "bad", "x").status, 401u);
    EXPECT_EQ(kavo_testing::http_exchange(s.port(), "POST", kChat, json_with("k"), "{}").status, 422u);
    auto events = s.in_msgs();
    ASSERT_EQ(events.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(events[i].text, "第" + std::to_string(i));
}

TEST(HttpApi, ClientsThatStallAreClosed) {
    Limits l;
    l.head = 300ms;
    l.stall = 300ms;
    TestServer s("k", l);

    RawConnection silent(s.port());
    RawConnection half_head(s.port());
    ASSERT_TRUE(half_head.send("GET /health HTTP/1.1\r\nHost: x\r\n"));
    RawConnection half_body(s.port());
    ASSERT_TRUE(half_body.send("POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\n"
                               "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"mess"));
    EXPECT_TRUE(silent.wait_closed(5s));
    EXPECT_TRUE(half_head.wait_closed(5s));
    EXPECT_FALSE(half_body.read(false, 5s)) << "a stalled body gets no answer";

    // A head sent byte by byte is bounded as a whole, however steadily the bytes come.
    RawConnection trickle(s.port());
    const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60, 'p') + "\r\n\r\n";
    bool answered = false;
    for (char ch : head) {
        if (!trickle.send(std::string(1, ch))) break;
        std::this_thread::sleep_for(20ms);
    }
    if (auto r = trickle.read(false, 2s)) answered = true;
    EXPECT_FALSE(answered);

    // A body that keeps coming, however slowly, is read to its end: the limit is per pause.
    const std::string body = body_of("慢");
    RawConnection slow(s.port());
    ASSERT_TRUE(slow.send("POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\nContent-Type: "
                          "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    for (std::size_t i = 0; i < body.size(); i += 4) {
        ASSERT_TRUE(slow.send(body.substr(i, 4)));
        std::this_thread::sleep_for(50ms);
    }
    auto r = slow.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(kavo_testing::chat_reply(*r), "答:慢");
    // After its answer, a kept-alive connection may sit idle only as long as a head may take.
    EXPECT_TRUE(slow.wait_closed(5s));
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"慢"}));
}

TEST(HttpApi, TheStopLetsAnAnswerInProgressFinishAndClosesIdleConnections) {
    asio::io_context bell_io;  // only names an executor; the responder waits on the server's
    Bell release_bell(bell_io, 1);
    std::atomic<bool> entered{false};
    Responder slow = [&](const AppState&, std::string text) -> asio::awaitable<std::string> {
        entered = true;
        boost::system::error_code ec;
        co_await release_bell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        co_return "迟到的答:" + text;
    };
    TestServer s("k", {}, slow);
    auto in_flight = std::async(std::launch::async, [&] { return kavo_testing::chat_exchange(s.port(), "k", "最后一句"); });
    while (!entered) std::this_thread::sleep_for(5ms);

    RawConnection idle(s.port());
    RawConnection kept(s.port());
    ASSERT_TRUE(kept.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(kept.read());
    while (s.server->connections() < 3) std::this_thread::sleep_for(5ms);

    s.stop();
    EXPECT_TRUE(idle.wait_closed(5s));
    EXPECT_TRUE(kept.wait_closed(5s));
    EXPECT_FALSE(s.stopped(200ms)) << "the server waits for the answer in progress";
    EXPECT_THROW(RawConnection late(s.port()), std::runtime_error) << "nothing is accepted after the stop";

    release_bell.try_send(boost::system::error_code{});
    auto r = in_flight.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r), "迟到的答:最后一句");
    EXPECT_TRUE(s.stopped(5s));
}

TEST(HttpApi, ManyConcurrentConnectionsAllGetTheirAnswers) {
    kavo_testing::Layers layers;
    layers.open();
    layers.brain->otherwise(kavo_testing::FakeBrain::Op::chat, kavo_testing::FakeBrain::answer("收到"));
    layers.brain->otherwise(kavo_testing::FakeBrain::Op::distill, kavo_testing::FakeBrain::answer("要旨"));
    TestServer s("k", {}, {}, &layers);
    const std::size_t before = open_descriptors();
    constexpr int kConns = 256;
    constexpr int kRounds = 4;
    {
        std::vector<std::unique_ptr<RawConnection>> conns;
        for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<RawConnection>(s.port()));
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kConns; ++i) {
                std::string req;
                if ((i + round) % 2 == 0) {
                    const std::string body = body_of("问" + std::to_string(i) + "-" + std::to_string(round));
                    req = "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
                } else {
                    req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
                }
                ASSERT_TRUE(conns[i]->send(req));
            }
            for (int i = 0; i < kConns; ++i) {
                auto r = conns[i]->read(false, 60s);
                ASSERT_TRUE(r) << i;
                ASSERT_EQ(r->status, 200u) << i;
                if ((i + round) % 2 == 0)
                    EXPECT_EQ(kavo_testing::chat_reply(*r), "收到") << r->body;
                else
                    EXPECT_EQ(r->body, R"({"soul":"loaded","status":"ok"})");
            }
        }
        EXPECT_EQ(s.server->connections(), static_cast<std::size_t>(kConns));
    }
    for (int i = 0; i < 500 && s.server->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.server->connections(), 0u);
    EXPECT_EQ(open_descriptors(), before);

    // Every question reached the model once, and each became one episode and one InMsg.
    const auto prompts = layers.brain->prompts(kavo_testing::FakeBrain::Op::chat);
    ASSERT_EQ(prompts.size(), static_cast<std::size_t>(kConns * kRounds / 2));
    std::set<std::string> asked;
    for (const auto& p : prompts) {
        const auto at = p.rfind("问");
        ASSERT_NE(at, std::string::npos);
        asked.insert(p.substr(at));
    }
    EXPECT_EQ(asked.size(), prompts.size());
    EXPECT_EQ(s.in_msgs().size(), prompts.size());
    EXPECT_EQ(layers.memory->read_recent(10000).size(), prompts.size());
}

TEST(HttpApi, TheGatesAnswerBeforeThePipelineAndAModelFailureIsAReply) {
    kavo_testing::Layers layers;
    layers.open(R"([[command]]
name = "date"
level = "read"
executable = "/bin/date"
argv = []
description = "日期"
)");
    layers.brain->push(kavo_testing::FakeBrain::Op::chat, kavo_testing::FakeBrain::failure("全部模型档熔断中(欠费/断供), 任务暂停"));
    TestServer s("k", {}, {}, &layers);
    auto r = kavo_testing::chat_exchange(s.port(), "k", "指令清单");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r), "注册指令 1 条:\ndate [read] 日期");
    r = kavo_testing::chat_exchange(s.port(), "k", "惦记清单");
    EXPECT_EQ(kavo_testing::chat_reply(r), "我心里还没有惦记的事。");
    EXPECT_EQ(layers.brain->calls().size(), 0u) << "no model call for a gate answer";

    r = kavo_testing::chat_exchange(s.port(), "k", "今天怎么样");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r), "⚠ 全部模型档熔断中(欠费/断供), 任务暂停");
    EXPECT_EQ(s.in_msgs().size(), 3u);
}

struct BindCase {
    std::string bind;
    std::string error;
};

TEST(HttpApi, BindRules) {
    asio::io_context io;
    auto open = [&](std::string bind) {
        AppState st{"", std::nullopt, EventBus::create().first, nullptr, nullptr, nullptr, nullptr, nullptr};
        auto f = asio::co_spawn(io, Server::open(bind, std::move(st), {}), asio::use_future);
        io.restart();
        io.run();
        return f.get();
    };
    auto first = open("127.0.0.1:0");
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_NE((*first)->port(), 0);
    auto by_name = open("localhost:0");
    ASSERT_TRUE(by_name) << by_name.error().chain();

    const BindCase cases[] = {
        {"127.0.0.1:" + std::to_string((*first)->port()), "Address already in use (os error 98)"},
        {"127.0.0.1", "invalid socket address"},
        {"127.0.0.1:65536", "invalid port value"},
        {"127.0.0.1:http", "invalid port value"},
    };
    for (const auto& c : cases) {
        auto r = open(c.bind);
        ASSERT_FALSE(r) << c.bind;
        EXPECT_EQ(r.error().chain(), c.error) << c.bind;
    }
}

TEST(HttpApi, ShutdownSignalTakesTheFirstInterruptAndAbsorbsTheRest) {
    kavo_core::log::Capture cap;
    asio::io_context io;
    auto done = asio::co_spawn(io, kavo_channel::http::shutdown_signal(), asio::use_future);
    std::thread t([&] { io.run(); });
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(done.wait_for(0ms), std::future_status::ready);
    ::raise(SIGINT);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    t.join();
    EXPECT_EQ(cap.find("收到终止信号, 优雅退出").size(), 1u);
    EXPECT_EQ(cap.find("收到终止信号, 优雅退出")[0].target, "kavo_channel::http");
    // Later interrupts no longer end the process by themselves.
    ::raise(SIGINT);
    ::raise(SIGINT);
    io.restart();
    auto again = asio::co_spawn(io, kavo_channel::http::shutdown_signal(), asio::use_future);
    io.run();
    EXPECT_EQ(again.wait_for(5s), std::future_status::ready);
}

}  // namespace
