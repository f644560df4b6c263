#pragma once
// A TCP connection, plain or under TLS, behind one type: the layer under Beast's WebSocket
// stream (the long connection, the fake WebSocket server) and under Beast's HTTP reads (the
// HTTP client, the fake HTTP server). Beast's code is then compiled once for both kinds of
// connection instead of once per stream type (a WebSocket instantiation cost about 40
// CPU-seconds and 870 MiB of compiler memory). The reads, writes, TLS handshake and teardown
// of the two kinds are compiled once, in byte_stream.cpp.
//
// Included only by the source files that read or write through it (it brings in Asio's socket
// and the parts of Beast that name stream roles).
#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

typedef struct ssl_st SSL;

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kavo_core::net {

// Up to N buffers of a sequence, the empty ones left out. A read or write of part of a
// sequence is still a valid read_some or write_some; Beast's WebSocket and HTTP code pass
// two or three.
template <class Buffer>
struct BufferList {
    static constexpr std::size_t kMax = 16;
    using value_type = Buffer;
    using const_iterator = const Buffer*;

    std::array<Buffer, kMax> items{};
    std::size_t count = 0;

    template <class Sequence>
    static BufferList of(const Sequence& seq) {
        BufferList l;
        for (auto it = boost::asio::buffer_sequence_begin(seq), end = boost::asio::buffer_sequence_end(seq);
             it != end && l.count < kMax; ++it) {
            Buffer b(*it);
            if (b.size() != 0) l.items[l.count++] = b;
        }
        return l;
    }
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
};

// A completion handler of any type with the given signature. Its executor and cancellation
// slot are those of the handler it holds, the executor as an I/O executor (Asio's own
// any_completion_handler offers one that cannot post, which Beast's teardown does); the
// handler's memory is freed before it is called, as Asio does. A handler that continues the
// current work (see continuation.hpp) still says so, or every read would wake another thread.
template <class Signature>
class ErasedHandler;

template <class... Args>
class ErasedHandler<void(Args...)> {
    struct Base {
        virtual ~Base() = default;
        virtual void call(std::unique_ptr<Base> self, Args... args) = 0;
    };
    template <class H>
    struct Holder final : Base {
        explicit Holder(H&& h) : handler(std::move(h)) {}
        void call(std::unique_ptr<Base> self, Args... args) override {
            H h(std::move(handler));
            self.reset();
            std::move(h)(std::move(args)...);
        }
        H handler;
    };

public:
    using executor_type = boost::asio::any_io_executor;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    template <class H>
    ErasedHandler(H h, const executor_type& fallback)
        : ex_(boost::asio::get_associated_executor(h, fallback)),
          slot_(boost::asio::get_associated_cancellation_slot(h)),
          continuing_(boost_asio_handler_cont_helpers::is_continuation(h)),
          p_(std::make_unique<Holder<H>>(std::move(h))) {}
    ErasedHandler(ErasedHandler&&) noexcept = default;
    ErasedHandler& operator=(ErasedHandler&&) noexcept = default;

    executor_type get_executor() const noexcept { return ex_; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

    void operator()(Args... args) {
        Base* b = p_.get();
        b->call(std::move(p_), std::move(args)...);
    }

private:
    executor_type ex_;
    cancellation_slot_type slot_;
    bool continuing_;
    std::unique_ptr<Base> p_;

    friend bool asio_handler_is_continuation(ErasedHandler* h) { return h->continuing_; }
};

class ByteStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using ReadHandler = ErasedHandler<void(boost::system::error_code, std::size_t)>;
    using WriteHandler = ReadHandler;
    using DoneHandler = ErasedHandler<void(boost::system::error_code)>;

    class Impl {
    public:
        virtual ~Impl() = default;
        virtual boost::asio::ip::tcp::socket& tcp() = 0;
        virtual SSL* native_handle() = 0;
        virtual void read_some(BufferList<boost::asio::mutable_buffer> b, ReadHandler h) = 0;
        virtual void write_some(BufferList<boost::asio::const_buffer> b, WriteHandler h) = 0;
        virtual void handshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler h) = 0;
        // The server side's teardown (the client's needs no more than the TCP connection).
        virtual void teardown(boost::beast::role_type role, DoneHandler h) = 0;
        virtual void teardown(boost::beast::role_type role, boost::system::error_code& ec) = 0;
    };

    // A plain connection.
    static ByteStream plain(boost::asio::ip::tcp::socket tcp);
    // A TLS connection over `tcp` with the context's settings; its handshake is still to do.
    static ByteStream tls(boost::asio::ip::tcp::socket tcp, boost::asio::ssl::context& ctx);

    executor_type get_executor() { return impl_->tcp().get_executor(); }
    // The TCP connection underneath, for connecting and closing.
    boost::asio::ip::tcp::socket& tcp() { return impl_->tcp(); }
    // The OpenSSL connection of a TLS stream (host name checks, verify result); null when plain.
    SSL* native_handle() { return impl_->native_handle(); }
    bool is_tls() { return native_handle() != nullptr; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Impl* impl, BufferList<boost::asio::mutable_buffer> b) {
                impl->read_some(b, ReadHandler(std::move(handler), impl->tcp().get_executor()));
            },
            token, impl_.get(), BufferList<boost::asio::mutable_buffer>::of(buffers));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Impl* impl, BufferList<boost::asio::const_buffer> b) {
                impl->write_some(b, WriteHandler(std::move(handler), impl->tcp().get_executor()));
            },
            token, impl_.get(), BufferList<boost::asio::const_buffer>::of(buffers));
    }

    // The TLS handshake of a TLS stream, in either role; fails at once on a plain one.
    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [type](auto handler, Impl* impl) {
                impl->handshake(type, DoneHandler(std::move(handler), impl->tcp().get_executor()));
            },
            token,
            impl_.get());
    }

    // Beast's WebSocket tears the connection down through these after the closing handshake.
    // A server does it as Beast does for a TCP socket or a TLS stream (TLS shutdown first when
    // there is TLS, then TCP, waiting for the client's end); a client closes its end at once
    // instead of waiting for the server's (byte_stream.cpp).
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, ByteStream& s, Handler&& handler) {
        s.teardown(role, DoneHandler(std::forward<Handler>(handler), s.get_executor()));
    }
    friend void teardown(boost::beast::role_type role, ByteStream& s, boost::system::error_code& ec) {
        s.teardown(role, ec);
    }
    friend void beast_close_socket(ByteStream& s) {
        boost::system::error_code ec;
        s.impl_->tcp().close(ec);
    }

    explicit ByteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    void teardown(boost::beast::role_type role, DoneHandler h);
    void teardown(boost::beast::role_type role, boost::system::error_code& ec);

    std::unique_ptr<Impl> impl_;
};

}  // namespace kavo_core::net
