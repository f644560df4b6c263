#pragma once
// The threads that run the daemon's asynchronous runtime, and every other thread it starts.
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "kavo_core/error.hpp"

namespace boost::asio {
class io_context;
}

namespace kavo_core::runtime {

// The stack of every thread the process starts. Coroutine frames live on the heap, so a
// thread's stack holds only the handler being run: about 32 KiB at most in chats, commands,
// card filing and the loop's reports, and about 114 KiB when TOML or JSON nested to the
// depth bound is read and written (runtime_test measures it). Unoptimised and instrumented
// frames (a Debug build, the sanitizers) take several times as much.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
inline constexpr std::size_t kThreadStack = 2048 * 1024;
#else
inline constexpr std::size_t kThreadStack = 512 * 1024;
#endif

// Keeps the address space the process reserves near what it uses, so that it runs under an
// address-space limit (a shell's `ulimit -v`, a service manager's `LimitAS`): one allocator
// arena for all threads (each further arena reserves 64 MiB, one per busy thread by default),
// and kThreadStack for every thread started from now on, Asio's own included (the default is
// the 8 MiB of the stack limit each). Called once at the start, before any thread.
void reserve_little();

// Runs `io` on the calling thread until it runs out of work or is stopped. An exception that
// escapes a completion handler ends that handler only: it is logged at ERROR with its text,
// and the thread goes straight back to running the context, so one fault never ends the
// process.
void run_worker(boost::asio::io_context& io);

// Starts the thread on which Asio resolves names for `io` (one per context, for its whole
// life). Left to the first resolve, a thread the system refuses would end the coroutine that
// resolves without a word: the failure leaves Asio's start of the operation, which the
// coroutine does not await. Started here, its failure is the caller's error.
Result<void> start_resolver_thread(boost::asio::io_context& io);

// Starts a thread that runs `body`. An exception that escapes `body` is logged at ERROR and
// ends the thread only. When the system refuses a thread (too many for the user, no memory
// for its stack), the error says so with the system's reason.
Result<std::thread> start_thread(std::function<void()> body);

// A few threads of their own that run one io_context, for work that may block (a slow disk
// must not stall the runtime's workers). They are started when work first asks for them,
// and again while none runs: a thread the system refused once is asked for at the next
// piece of work, which meanwhile fails rather than wait.
class Threads {
public:
    explicit Threads(unsigned count);
    // Lets the work already posted finish, then joins the threads.
    ~Threads();
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    // The context to post to, once at least one of the threads runs; otherwise why none
    // could be started.
    Result<boost::asio::io_context*> ready();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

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
