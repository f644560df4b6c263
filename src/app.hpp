#pragma once
// The daemon's main body and the process entry around it.
#include <string>
#include <vector>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/error.hpp"

namespace kavo {

// The asynchronous main body: the admin branch, logging, config.toml, then the start-up.
kavo_core::Awaitable<kavo_core::Result<void>> main_body(std::vector<std::string> args);

// The whole process: runtime, main body, the single "Error: " report. Returns the exit status.
int run_process(int argc, char** argv);

// From here on a write to a closed pipe or socket fails with EPIPE, and a write past the
// file-size limit (RLIMIT_FSIZE) with EFBIG, instead of ending the process. Programs the daemon
// starts get both signals back at their defaults (see kavo_exec::spawn_program).
void ignore_write_signals();

// Raises the soft limit on open descriptors to the hard one (many service managers start a
// program at 1024); the HTTP API's connection bound is taken from the limit in effect.
void raise_descriptor_limit();

// "Error: msg" followed by each cause on a line of its own.
std::string error_report(const kavo_core::Error& e);

}  // namespace kavo
