#include "kavo_core/bell.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo_core {

namespace asio = boost::asio;

struct Bell::Impl {
    explicit Impl(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Bell::Bell(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
Bell::~Bell() = default;

void Bell::ring() {
    // A full channel already holds a ring: the waiter will look again either way. A waiting
    // receive is completed by a post, never inline.
    impl_->channel.try_send(boost::system::error_code{});
}

asio::awaitable<boost::system::error_code> Bell::wait() {
    boost::system::error_code ec;
    co_await impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    // Once a receive has been cancelled, this Asio's channel refuses every send until the
    // next receive begins: a ring before the next wait would be lost. Start it afresh; a
    // ring that came during the cancel found nobody waiting, and every waiter looks at its
    // own state before it waits again.
    if (ec) impl_->channel.reset();
    co_return ec;
}

}  // namespace kavo_core
