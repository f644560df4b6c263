#include "kavo_core/bell.hpp"

#include <atomic>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo_core {

namespace asio = boost::asio;

namespace {

// Marks a runtime that is being torn down. Its services shut down in the reverse order of
// their registration, and this one registers after the channels' service: it learns of the
// teardown before that service abandons its waiters. Once the channels' service is down, a
// channel still believes it has a waiter and a send dereferences nothing; and the tasks the
// teardown destroys give back what they held (units of a budget), ringing bells as they go.
class Teardown : public asio::execution_context::service {
public:
    using key_type = Teardown;
    static inline asio::execution_context::id id;
    explicit Teardown(asio::execution_context& ctx) : service(ctx) {}
    void shutdown() override { down.store(true, std::memory_order_release); }
    std::atomic<bool> down{false};
};

}  // namespace

struct Bell::Impl {
    explicit Impl(const asio::any_io_executor& ex)
        : channel(ex, 1), teardown(asio::use_service<Teardown>(asio::query(ex, asio::execution::context))) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    Teardown& teardown;  // registered after the channel's service, see above
};

Bell::Bell(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
Bell::~Bell() = default;

void Bell::ring() {
    // Nobody will wait again on a runtime that is going away, and its channels are unusable.
    if (impl_->teardown.down.load(std::memory_order_acquire)) return;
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
