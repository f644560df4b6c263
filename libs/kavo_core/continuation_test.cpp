#include "kavo_core/continuation.hpp"

#include <array>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using kavo_core::net::resume_here;
using Socket = asio::local::stream_protocol::socket;

// A runtime of several threads, as the daemon runs one, with a connected socket pair.
struct Runtime {
    asio::io_context io{4};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    Socket near{io}, far{io};

    Runtime() {
        asio::local::connect_pair(near, far);
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
};

// An operation that reports whether its handler says it continues the current work, the
// hint by which the runtime keeps a completion on the thread that started the operation
// instead of waking another.
template <typename Token>
auto probe(bool& continues, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [&continues](auto handler) {
            using boost::asio::asio_handler_is_continuation;
            continues = asio_handler_is_continuation(&handler);
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
        },
        token);
}

TEST(Continuation, TheHandlerSaysItContinuesTheCurrentWork) {
    Runtime rt;
    auto seen = rt.run([]() -> asio::awaitable<std::array<bool, 3>> {
        std::array<bool, 3> out{};
        boost::system::error_code ec;
        co_await probe(out[0], resume_here);
        co_await probe(out[1], asio::redirect_error(resume_here, ec));
        co_await probe(out[2], asio::use_awaitable);
        co_return out;
    }());
    EXPECT_TRUE(seen[0]);
    EXPECT_TRUE(seen[1]) << "through redirect_error";
    EXPECT_FALSE(seen[2]) << "the plain token, for contrast";
}

// Values, errors and exceptions come through as with `use_awaitable`.
TEST(Continuation, ResultsAndErrorsComeThroughUnchanged) {
    Runtime rt;
    const std::string sent = "hello";
    EXPECT_EQ(rt.run([&]() -> asio::awaitable<std::size_t> {
        co_return co_await asio::async_write(rt.near, asio::buffer(sent), resume_here);
    }()),
              sent.size());

    std::array<char, 16> got{};
    EXPECT_EQ(rt.run([&]() -> asio::awaitable<std::size_t> {
        co_return co_await rt.far.async_read_some(asio::buffer(got), resume_here);
    }()),
              sent.size());
    EXPECT_EQ(std::string(got.data(), sent.size()), sent);

    rt.far.close();
    const auto ec = rt.run([&]() -> asio::awaitable<boost::system::error_code> {
        boost::system::error_code e;
        std::array<char, 4> sink;
        co_await rt.near.async_read_some(asio::buffer(sink), asio::redirect_error(resume_here, e));
        co_return e;
    }());
    EXPECT_EQ(ec, asio::error::eof);

    // Without redirect_error the error is thrown (a socket never opened: refused at once).
    Socket unopened(rt.io);
    EXPECT_THROW(rt.run([&]() -> asio::awaitable<void> {
        std::array<char, 4> sink;
        co_await unopened.async_read_some(asio::buffer(sink), resume_here);
    }()),
                 boost::system::system_error);
}

// Reads the byte already sent, then waits for more that never comes: only a cancellation
// ends that second read. (A coroutine of its own: a capturing lambda would be gone before the
// detached coroutine resumes.)
asio::awaitable<void> read_until_cancelled(Socket& far, std::promise<boost::system::error_code>& ended) {
    std::array<char, 1> first;
    co_await asio::async_read(far, asio::buffer(first), resume_here);
    boost::system::error_code e;
    std::array<char, 4> sink;
    co_await far.async_read_some(asio::buffer(sink), asio::redirect_error(resume_here, e));
    ended.set_value(e);
}

// The wrapped handler keeps the coroutine's executor and cancellation slot: it resumes
// inside its strand, and a cancelled wait ends as cancelled.
TEST(Continuation, TheCoroutineKeepsItsStrandAndCanBeCancelled) {
    Runtime rt;
    auto strand = asio::make_strand(rt.io);
    const bool inside = asio::co_spawn(strand,
                                       [&]() -> asio::awaitable<bool> {
                                           const char byte = 'y';
                                           co_await asio::async_write(rt.near, asio::buffer(&byte, 1), resume_here);
                                           co_return strand.running_in_this_thread();
                                       }(),
                                       asio::use_future)
                            .get();
    EXPECT_TRUE(inside);

    asio::cancellation_signal cancel;
    std::promise<boost::system::error_code> ended;
    asio::co_spawn(strand, read_until_cancelled(rt.far, ended),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    auto result = ended.get_future();
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), asio::error::operation_aborted);
}

}  // namespace
