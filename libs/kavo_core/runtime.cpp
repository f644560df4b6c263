#include "kavo_core/runtime.hpp"

#include <exception>
#include <string>

#include <boost/asio/io_context.hpp>

#include "kavo_core/log.hpp"

namespace kavo_core::runtime {

void run_worker(boost::asio::io_context& io) {
    for (;;) {
        std::string what;
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "未知异常";
        }
        // A context left by an exception needs no restart: run() simply goes on.
        try {
            log::error("kavo", "工作线程捕获未处理的异常, 继续运行", {{"error", what}});
        } catch (...) {
            // Not even a log line could be written (memory ran out): keep running anyway.
        }
    }
}

}  // namespace kavo_core::runtime
