// The out-of-line parts of Asio, its TLS layer and Beast, compiled once here instead of
// inline in every file that includes them (kavo_core defines the *_SEPARATE_COMPILATION
// macros for everything that links it).
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

#include "kavo_core/asio_fwd.hpp"

static_assert(std::is_same_v<kavo_core::Awaitable<int>, boost::asio::awaitable<int>>,
              "kavo_core::Awaitable must name Asio's default awaitable");
