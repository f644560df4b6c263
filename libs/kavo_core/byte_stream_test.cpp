/*
 * Exercises a plain ByteStream over a real loopback TCP pair. It checks how BufferList drops empty
 * buffers and caps the count, and that a composed write still delivers every byte when each
 * write_some passes on only part of the sequence. It also checks that an erased handler keeps its
 * executor, its cancellation slot and its continuation answer, and that a plain stream's handshake
 * fails asynchronously. Each test builds its own Pair and runs its single io_context on the test
 * thread until no work is left.
 */
#include "kavo_core/byte_stream.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "kavo_core/continuation.hpp"

namespace {

namespace asio = boost::asio;
using kavo_core::net::BufferList;
using kavo_core::net::ByteStream;
using tcp = asio::ip::tcp;

// A connected pair on 127.0.0.1: the near end as a plain ByteStream, the far end a socket.
struct Pair {
    // Declared before the sockets, so it is built before them and destroyed after them.
    asio::io_context io;
    // Optional because ByteStream has no default constructor; it is filled only once the socket is
    // connected.
    std::optional<ByteStream> near;
    tcp::socket far{io};

    Pair() {
        // Port 0 lets the system pick a free port, read back through local_endpoint.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket s(io);
        // The blocking connect completes through the listen backlog before accept is called.
        s.connect(acceptor.local_endpoint());
        acceptor.accept(far);
        near.emplace(ByteStream::plain(std::move(s)));
    }
};

TEST(ByteStream, BuffersPassedOnAreTheNonEmptyOnesUpToTheLimit) {
    std::vector<std::string> parts;
    std::vector<asio::const_buffer> seq;
    // 40 parts, every odd one empty, so 20 one-letter buffers a through t remain.
    for (int i = 0; i < 40; ++i) parts.push_back(i % 2 ? std::string() : std::string(1, static_cast<char>('a' + i / 2)));
    for (const auto& p : parts) seq.push_back(asio::buffer(p));
    const auto l = BufferList<asio::const_buffer>::of(seq);
    // Of the 20 non-empty buffers only the first 16 are kept, a through p.
    ASSERT_EQ(l.count, BufferList<asio::const_buffer>::kMax);
    std::string got;
    for (const auto& b : l) got.append(static_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(got, "abcdefghijklmnop");
    // Two default-constructed buffers are both empty, so nothing is kept.
    EXPECT_EQ(BufferList<asio::const_buffer>::of(std::array<asio::const_buffer, 2>{}).count, 0u);
}

TEST(ByteStream, AWriteOfMoreBuffersThanItPassesStillDeliversEveryByteInOrder) {
    Pair p;
    std::vector<std::string> parts;
    std::vector<asio::const_buffer> seq;
    std::string want;
    // 50 buffers of 100 to 149 bytes, 6225 bytes in all, far more than the 16 a single write_some
    // passes on. async_write has to resume from wherever each partial write stopped.
    for (int i = 0; i < 50; ++i) parts.push_back(std::string(100 + i, static_cast<char>('A' + i % 26)));
    for (const auto& s : parts) {
        seq.push_back(asio::buffer(s));
        want += s;
    }
    boost::system::error_code wec;
    // Both operations only start here. The run below returns once both handlers have run.
    asio::async_write(*p.near, seq, [&](boost::system::error_code ec, std::size_t) { wec = ec; });
    std::string got(want.size(), '\0');
    boost::system::error_code rec;
    asio::async_read(p.far, asio::buffer(got), [&](boost::system::error_code ec, std::size_t) { rec = ec; });
    p.io.run();
    EXPECT_FALSE(wec) << wec.message();
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(got, want);
}

// No byte is ever written to far, so the read can end only through the cancellation.
TEST(ByteStream, AReadCompletesOnItsHandlersExecutorAndCanBeCancelled) {
    Pair p;
    auto strand = asio::make_strand(p.io);
    asio::cancellation_signal stop;
    char buf[16];
    std::optional<boost::system::error_code> result;
    bool on_strand = false;
    // The executor and slot are bound onto the handler; ErasedHandler must take both from it, or
    // the completion would run off the strand and ignore the signal.
    p.near->async_read_some(asio::buffer(buf),
                            asio::bind_cancellation_slot(
                                stop.slot(), asio::bind_executor(strand, [&](boost::system::error_code ec, std::size_t) {
                                    result = ec;
                                    on_strand = strand.running_in_this_thread();
                                })));
    // Posted so the signal fires after the read has started and connected its slot.
    asio::post(p.io, [&] { stop.emit(asio::cancellation_type::terminal); });
    p.io.run();
    ASSERT_TRUE(result.has_value());
    // Terminal cancellation closes the wait with operation_aborted rather than any data.
    EXPECT_EQ(*result, asio::error::operation_aborted);
    EXPECT_TRUE(on_strand);
}

// Asio asks a handler whether it continues the current work before it decides to wake another
// thread for it; behind the erasure the answer must still be the wrapped handler's.
TEST(ByteStream, AnErasedHandlerStillSaysWhetherItContinuesTheCurrentWork) {
    asio::io_context io;
    auto plain = [](boost::system::error_code, std::size_t) {};
    // io's executor is only the fallback; the lambda has no executor of its own.
    ByteStream::ReadHandler ordinary(plain, io.get_executor());
    // The same lambda wrapped in ContinuingHandler, whose hook always answers true.
    ByteStream::ReadHandler continuing(kavo_core::net::ContinuingHandler<decltype(plain)>(plain), io.get_executor());
    EXPECT_FALSE(boost_asio_handler_cont_helpers::is_continuation(ordinary));
    EXPECT_TRUE(boost_asio_handler_cont_helpers::is_continuation(continuing));
}

TEST(ByteStream, APlainStreamHasNoTlsHandshake) {
    Pair p;
    // Plain's native_handle is null, which is what is_tls checks.
    EXPECT_FALSE(p.near->is_tls());
    std::optional<boost::system::error_code> result;
    p.near->async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) { result = ec; });
    EXPECT_FALSE(result.has_value());  // never called from within the initiating call
    // Plain::handshake posts the error to the socket's executor, so it arrives only once the
    // context runs.
    p.io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, asio::error::operation_not_supported);
}

}  // namespace
