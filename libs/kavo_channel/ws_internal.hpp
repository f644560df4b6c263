#pragma once
// Shared by the long connection's source files only (it brings Asio in).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kavo_channel::ws::detail {

inline constexpr const char* kTarget = "kavo_channel::ws";

// The executor under a strand: detached tasks go there, so that they run on the runtime's
// threads beside the connection instead of taking turns with it.
inline boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    return ex;
}

inline bool on_strand(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    return ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>();
}

}  // namespace kavo_channel::ws::detail
