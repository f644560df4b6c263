#pragma once
// The threads that run the daemon's asynchronous runtime.

namespace boost::asio {
class io_context;
}

namespace kavo_core::runtime {

// Runs `io` on the calling thread until it runs out of work or is stopped. An exception that
// escapes a completion handler ends that handler only: it is logged at ERROR with its text,
// and the thread goes straight back to running the context, so one fault never ends the
// process.
void run_worker(boost::asio::io_context& io);

}  // namespace kavo_core::runtime
