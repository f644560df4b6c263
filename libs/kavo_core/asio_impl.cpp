// The out-of-line parts of Asio and its TLS layer, compiled once here instead of inline in
// every file that includes them (kavo_core defines BOOST_ASIO_SEPARATE_COMPILATION for every
// target that links it).
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>

#include "kavo_core/asio_fwd.hpp"

static_assert(std::is_same_v<kavo_core::Awaitable<int>, boost::asio::awaitable<int>>,
              "kavo_core::Awaitable must name Asio's default awaitable");
