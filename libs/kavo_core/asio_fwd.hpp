#pragma once
// The Asio names that our headers mention, without Asio itself. A header that only declares
// coroutines needs no more; the files that define, start or await them include the Asio
// headers they use.
namespace boost::asio {
class any_io_executor;
class io_context;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace kavo_core {

// A coroutine on Asio's default executor: the very type boost::asio::awaitable<T> names.
template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace kavo_core
