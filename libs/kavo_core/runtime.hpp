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

// Makes the allocator hand every large block (128 KiB and more) back to the system when it is
// freed, for the whole process; called once at the start, before any thread. By default glibc
// raises that threshold to the size of the largest block freed so far (up to 32 MiB), after
// which megabyte prompts and bodies are carved from the per-thread arenas and stay there when
// freed: with one arena per busy worker, chats with large prompts took the daemon's resident
// memory up by hundreds of megabytes that it never used again.
void return_large_blocks();

// Hands the free pages of every arena back to the system. For after a large transient peak
// of small blocks (a big JSON document read and dropped): freed in the middle of an arena,
// they stay resident otherwise.
void release_free_memory();

}  // namespace kavo_core::runtime
