#pragma once
// Strands on the runtime's executor. Included only by files that use Asio themselves.
//
// A strand over the type-erased `any_io_executor` is too large for the small-object space of
// `any_io_executor`, so an executor holding one lives on the heap, shared: every handler that
// tracks work on it (each read, write and wait) makes a new heap copy. A strand over the
// io_context's own executor type fits, and copies of it only count a reference.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kavo_core::net {

// The executor under a strand, or `ex` itself when it is none.
inline boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    return ex;
}

inline bool on_strand(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    return ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<asio::any_io_executor>>();
}

// A new strand beside `ex` (on the executor under it, when `ex` is a strand itself).
inline boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    asio::any_io_executor base = base_executor(ex);
    if (const auto* io = base.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(base);
}

}  // namespace kavo_core::net
