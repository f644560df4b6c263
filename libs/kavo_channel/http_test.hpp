/*
 * TestServer starts the real server on a system-chosen port with a pool of four io_context threads
 * and keeps it running until its Bell rings. It records what the default responder was given, and
 * the InMsg events from the bus, for the tests to read. The free functions build chat bodies and
 * header lists, and compare a table of cases with the answers.
 */
#pragma once
// The fixture of the HTTP API tests: a server on 127.0.0.1 with its own threads, and the
// helpers that build requests and check answers.
#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavo_core/bell.hpp"
#include "kavo_core/log.hpp"
#include "kavo_testing/layers.hpp"
#include "kavo_testing/raw_http.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace kavo_channel::http_fixtures {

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
using kavo_core::Bell;

// Seven sections, each a heading followed by one line; the broken-soul test removes one to make
// the file incomplete.
inline const char* kSoul =
    "# 测试\n## 身份\n甲\n## 目的\n乙\n## 价值观顺位\n丙\n## 铁律\n丁\n## 性格\n戊\n## 自主意识\n己\n## 自主循环\n庚\n";
inline const std::string kChat = "/v1/chat/completions";

// A server on 127.0.0.1 run by its own threads, with a responder that answers "答:" and the
// text and remembers every text it was given.
class TestServer {
public:
    // `layers` fills the state's shared objects (the real gates and pipeline then answer
    // when no responder is given).
    explicit TestServer(std::optional<std::string> key, Limits limits = {}, Responder respond = {},
                        kavo_testing::Layers* layers = nullptr)
        : guard_(io_.get_executor()), stop_(io_.get_executor()) {
        // Written before the server opens, because the state holds the file's path.
        dir.write("SOUL.md", kSoul);
        // The receiver is kept so `in_msgs` can drain what the server publishes.
        auto [bus, rx] = EventBus::create();
        receiver.emplace(std::move(rx));
        // The five shared objects stay null unless `layers` supplies them.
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
            // Records under `mu_`, because four threads run the context and calls may overlap.
            respond = [this](const AppState&, std::string text) -> asio::awaitable<std::string> {
                {
                    std::lock_guard lk(mu_);
                    texts_.push_back(text);
                }
                co_return "答:" + text;
            };
        }
        // The threads start first: the blocking `.get()` below needs them to run the `open`
        // coroutine.
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
        // Port 0 lets the system pick a free port, which `port()` then reports.
        auto opened = asio::co_spawn(io_, Server::open("127.0.0.1:0", std::move(st), std::move(respond), limits),
                                     asio::use_future)
                          .get();
        if (!opened) throw std::runtime_error(opened.error().chain());
        server = *opened;
        // Runs until the bell rings; the result waits in `ran_` for `stopped`.
        ran_ = asio::co_spawn(io_, server->run(wait_stop()), asio::use_future);
    }

    // Rings the bell and waits up to 10 s for `run`. It then drops the server and the work guard
    // and stops the context, so `io_.run` returns in every thread before the join.
    ~TestServer() {
        stop();
        stopped(10s);
        server.reset();
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port() const { return server->port(); }
    void stop() { stop_.ring(); }
    // True once `run` has returned success.
    bool stopped(std::chrono::milliseconds within) {
        // Caches the result, since a future can be read only once. Also false when `run` returned
        // an error or did not finish within `within`.
        if (!result_) {
            if (ran_.wait_for(within) != std::future_status::ready) return false;
            result_ = ran_.get();
        }
        return result_->has_value();
    }
    std::vector<std::string> texts() {
        // Returns a copy taken under the lock.
        std::lock_guard lk(mu_);
        return texts_;
    }
    // The `InMsg` events queued so far.
    std::vector<Event::InMsg> in_msgs() {
        std::vector<Event::InMsg> out;
        // Drains the queue: events read here are gone, so the next call sees only later ones.
        // Events of other kinds are dropped.
        while (auto e = receiver->try_next())
            if (auto* m = std::get_if<Event::InMsg>(&e->v)) out.push_back(*m);
        return out;
    }

    kavo_testing::TempDir dir;
    std::optional<kavo_core::events::Receiver> receiver;
    std::shared_ptr<Server> server;

private:
    asio::awaitable<void> wait_stop() { co_await stop_.wait(); }

    asio::io_context io_;
    // Keeps `io_.run` from returning while the server has no work; reset in the destructor.
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    Bell stop_;
    std::vector<std::thread> threads_;
    std::future<kavo_core::Result<void>> ran_;
    std::optional<kavo_core::Result<void>> result_;
    std::mutex mu_;
    std::vector<std::string> texts_;
};

inline std::string body_of(const std::string& text) {
    return nlohmann::json({{"messages", {{{"role", "user"}, {"content", text}}}}}).dump();
}

inline Headers json_with(std::string authorization) {
    return {{"Content-Type", "application/json"}, {"Authorization", std::move(authorization)}};
}

inline std::size_t open_descriptors() {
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

inline void check(std::uint16_t port, const Case& c) {
    RawResponse r = kavo_testing::http_exchange(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A missing content type is compared as empty.
    const std::string* ct = r.header("content-type");
    EXPECT_EQ(ct ? *ct : "", c.content_type) << c.name;
    // For 400 and 422 only the start of the body must match, since those messages go on with
    // parser details.
    if (c.status == 400 || c.status == 422)
        EXPECT_EQ(r.body.rfind(c.answer, 0), 0u) << c.name << ": " << r.body;
    else
        EXPECT_EQ(r.body, c.answer) << c.name;
}

inline const char* kText = "text/plain; charset=utf-8";

}  // namespace kavo_channel::http_fixtures
