#pragma once
// A completion token for the steps of one exchange on a socket: `resume_here` in place of
// `asio::use_awaitable`.
//
// A read of bytes already there or a write the kernel takes whole completes at once, and the
// runtime then queues the coroutine's resumption like any new piece of work: it wakes an idle
// worker thread to run it, while the thread that started the operation goes idle. On a quiet
// machine each such hand-off costs the wake-up of a sleeping core, several per request. A
// handler that says it continues the current work (as Asio's own composed operations say of
// their inner steps) stays queued on the thread that started it and runs there next, with
// nobody woken. Operations that complete later, through the reactor, are not affected.
#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo_core::net {

template <typename Token>
struct Continuing {
    Token token;
};

// The handler of an operation started with a `Continuing` token.
template <typename Handler>
class ContinuingHandler {
public:
    template <typename H>
    explicit ContinuingHandler(H&& h) : handler_(std::forward<H>(h)) {}

    template <typename... Args>
    void operator()(Args&&... args) {
        std::move(handler_)(std::forward<Args>(args)...);
    }

    const Handler& inner() const noexcept { return handler_; }

    friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }

private:
    Handler handler_;
};

template <typename Token>
constexpr Continuing<std::decay_t<Token>> continuing(Token&& token) {
    return Continuing<std::decay_t<Token>>{std::forward<Token>(token)};
}

inline constexpr Continuing<boost::asio::use_awaitable_t<>> resume_here{};

}  // namespace kavo_core::net

namespace boost::asio {

template <typename Token, typename... Signatures>
struct async_result<kavo_core::net::Continuing<Token>, Signatures...> {
    using return_type = typename async_result<Token, Signatures...>::return_type;

    template <typename Initiation>
    struct Wrapper {
        Initiation initiation;

        template <typename Handler, typename... Args>
        void operator()(Handler&& handler, Args&&... args) {
            std::move(initiation)(kavo_core::net::ContinuingHandler<std::decay_t<Handler>>(std::forward<Handler>(handler)),
                                  std::forward<Args>(args)...);
        }
    };

    template <typename Initiation, typename RawToken, typename... Args>
    static return_type initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
        Token inner = token.token;
        return async_initiate<Token, Signatures...>(Wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                                                    inner, std::forward<Args>(args)...);
    }
};

// The handler's executor, allocator and cancellation slot are those of the handler it wraps,
// so the coroutine still resumes on its own strand and can still be cancelled.
template <template <typename, typename> class Associator, typename Handler, typename Default>
struct associator<Associator, kavo_core::net::ContinuingHandler<Handler>, Default> : Associator<Handler, Default> {
    static typename Associator<Handler, Default>::type get(const kavo_core::net::ContinuingHandler<Handler>& h) noexcept {
        return Associator<Handler, Default>::get(h.inner());
    }

    static auto get(const kavo_core::net::ContinuingHandler<Handler>& h, const Default& d) noexcept
        -> decltype(Associator<Handler, Default>::get(h.inner(), d)) {
        return Associator<Handler, Default>::get(h.inner(), d);
    }
};

}  // namespace boost::asio
