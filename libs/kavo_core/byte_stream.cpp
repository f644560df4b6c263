#include "kavo_core/byte_stream.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kavo_core::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

class Plain final : public ByteStream::Impl {
public:
    explicit Plain(asio::ip::tcp::socket s) : s_(std::move(s)) {}
    asio::ip::tcp::socket& tcp() override { return s_; }
    SSL* native_handle() override { return nullptr; }
    void read_some(BufferList<asio::mutable_buffer> b, ByteStream::ReadHandler h) override {
        s_.async_read_some(b, std::move(h));
    }
    void write_some(BufferList<asio::const_buffer> b, ByteStream::WriteHandler h) override {
        s_.async_write_some(b, std::move(h));
    }
    void handshake(asio::ssl::stream_base::handshake_type, ByteStream::DoneHandler h) override {
        asio::post(s_.get_executor(), [h = std::move(h)]() mutable {
            std::move(h)(boost::system::error_code(asio::error::operation_not_supported));
        });
    }
    void teardown(beast::role_type role, ByteStream::DoneHandler h) override {
        using beast::websocket::async_teardown;
        async_teardown(role, s_, std::move(h));
    }
    void teardown(beast::role_type role, boost::system::error_code& ec) override {
        using beast::websocket::teardown;
        teardown(role, s_, ec);
    }

private:
    asio::ip::tcp::socket s_;
};

class Tls final : public ByteStream::Impl {
public:
    Tls(asio::ip::tcp::socket s, asio::ssl::context& ctx) : s_(std::move(s), ctx) {}
    asio::ip::tcp::socket& tcp() override { return s_.next_layer(); }
    SSL* native_handle() override { return s_.native_handle(); }
    void read_some(BufferList<asio::mutable_buffer> b, ByteStream::ReadHandler h) override {
        s_.async_read_some(b, std::move(h));
    }
    void write_some(BufferList<asio::const_buffer> b, ByteStream::WriteHandler h) override {
        s_.async_write_some(b, std::move(h));
    }
    void handshake(asio::ssl::stream_base::handshake_type type, ByteStream::DoneHandler h) override {
        s_.async_handshake(type, std::move(h));
    }
    void teardown(beast::role_type role, ByteStream::DoneHandler h) override {
        using beast::websocket::async_teardown;
        async_teardown(role, s_, std::move(h));
    }
    void teardown(beast::role_type role, boost::system::error_code& ec) override {
        using beast::websocket::teardown;
        teardown(role, s_, ec);
    }

private:
    asio::ssl::stream<asio::ip::tcp::socket> s_;
};

// The client's end of the connection after the closing handshake. Beast's own teardown waits
// for the server to close TCP first, as RFC 6455 advises, with no limit of its own: a server
// that answers the close frame and keeps its connection open would hold the client there for
// ever. The close frames have been exchanged by then, so the client ends its side at once.
// Under TLS no close_notify goes out: Asio's TLS shutdown waits for the peer's answer to it,
// the very wait to avoid, and the close frame already marks the end of the data.
void close_client_side(asio::ip::tcp::socket& s) {
    boost::system::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    s.close(ignored);
}

}  // namespace

void ByteStream::teardown(beast::role_type role, DoneHandler h) {
    if (role == beast::role_type::server) return impl_->teardown(role, std::move(h));
    close_client_side(impl_->tcp());
    // Completed as an asynchronous operation is: never inside the call that started it, and on
    // the handler's own executor (the connection's strand).
    asio::post(get_executor(), asio::append(std::move(h), boost::system::error_code()));
}

void ByteStream::teardown(beast::role_type role, boost::system::error_code& ec) {
    if (role == beast::role_type::server) return impl_->teardown(role, ec);
    close_client_side(impl_->tcp());
    ec = {};
}

ByteStream ByteStream::plain(asio::ip::tcp::socket tcp) { return ByteStream(std::make_unique<Plain>(std::move(tcp))); }

ByteStream ByteStream::tls(asio::ip::tcp::socket tcp, asio::ssl::context& ctx) {
    return ByteStream(std::make_unique<Tls>(std::move(tcp), ctx));
}

}  // namespace kavo_core::net
